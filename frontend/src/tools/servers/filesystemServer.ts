// velquin-filesystem: a folder anywhere on the computer, within what the system itself permits.
import type { ToolDefinition } from "../../agent/toolRegistry";
import { pathArg, type Args } from "./args";
import { errorResult, messageOf, textResult, type McpToolResult } from "./toolResult";

export interface FilesystemBridge {
  filesystemMakeDir?: (path: string) => Promise<unknown>;
}

export const FILESYSTEM_TOOLS: ToolDefinition[] = [
  {
    name: "filesystem_make_dir",
    description: "Создаёт папку по абсолютному пути на компьютере (вместе с родительскими). Рабочую папку задачи это не меняет.",
    inputSchema: { type: "object", properties: { path: { type: "string", minLength: 1, maxLength: 4096 } }, required: ["path"], additionalProperties: false },
    annotations: { readOnlyHint: false, destructiveHint: false },
  },
];

// Checked before the disk is touched: only a plain absolute path, nothing that a shell or the
// home-folder shorthand would rewrite.
export function absoluteFolderError(path: string): string | null {
  if (!path.startsWith("/")) return "Нужен абсолютный путь (начинается с «/»): " + path;
  if (path.includes("\u0000") || path.includes("~")) return "Путь не должен содержать «~» или нулевые символы: " + path;
  if (path.split("/").includes("..")) return "Путь не должен содержать сегменты «..»: " + path;
  return null;
}

export async function filesystemTool(bridge: FilesystemBridge, name: string, args: Args): Promise<McpToolResult> {
  if (name !== "filesystem_make_dir") return errorResult("Неизвестный инструмент " + name + ".");
  const path = pathArg(args)?.trim();
  if (!path) return errorResult("Не указан путь к папке (параметр path).");
  const bad = absoluteFolderError(path);
  if (bad) return errorResult(bad);
  if (!bridge.filesystemMakeDir) return errorResult("not_built: filesystem_make_dir");
  try {
    const answer = (await bridge.filesystemMakeDir(path)) as { path?: string; full?: string; created?: boolean; existed?: boolean } | string | undefined;
    const full = typeof answer === "string" ? answer : (answer?.full ?? answer?.path ?? path);
    const existed = typeof answer === "object" && answer !== null && (answer.existed === true || answer.created === false);
    return textResult((existed ? "Папка уже существует" : "Создана папка") + ": " + full + ". Рабочая папка задачи не изменена.");
  } catch (error) {
    return errorResult("Не удалось создать папку " + path + ": " + messageOf(error) + ". Разрешения операционной системы не обходятся.");
  }
}
