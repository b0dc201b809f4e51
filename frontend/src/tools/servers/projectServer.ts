// The project folder's tools. Paths are relative to the chat's folder; the core opens them from the
// folder's own descriptor, so a path can never leave it.
import { pathArg, queryArg, type Args } from "./args";
import { projectRead } from "./projectRead";
import { projectEdit, projectWrite } from "./projectWrite";
import { PROJECT_TOOLS } from "./projectTools";
import { errorResult, messageOf, textResult, type McpToolResult } from "./toolResult";
import { JOB_TOOL_NAMES, jobTool } from "./jobTools";
import { fullPath, type ProjectBridge, type ProjectContext } from "./projectFolder";

export { PROJECT_TOOLS };

export { fullPath, type ProjectBridge, type ProjectContext } from "./projectFolder";

export const NO_FOLDER = "У этого чата нет папки проекта — работать с файлами негде. Скажи пользователю, что для этого чат нужно открыть в проекте с папкой.";
const NO_PATH = "Не указан путь к файлу (параметр path).";

// Relative to the folder; an absolute path must point inside it.
export function relativeInside(folder: string, path: string): string | null {
  const root = folder.replace(/\/+$/, "");
  let rel = path.trim();
  if (rel.includes("\u0000")) return null;
  if (rel.startsWith("/")) {
    if (rel !== root && !rel.startsWith(root + "/")) return null;
    rel = rel.slice(root.length);
  }
  const parts: string[] = [];
  for (const segment of rel.split("/")) {
    if (segment === "" || segment === ".") continue;
    if (segment === "..") {
      if (parts.length === 0) return null;
      parts.pop();
    } else parts.push(segment);
  }
  return parts.join("/");
}

/** The file a project call names, relative to the folder, as the handler will resolve it. */
export function projectFileOf(folder: string, args: Args): string | null {
  const raw = pathArg(args);
  if (raw === undefined) return null;
  const rel = relativeInside(folder, raw);
  return rel ? rel : null;
}

const outside = (folder: string) => "Файлы этого проекта живут в " + folder + ". Укажи путь внутри этой папки, относительно неё.";

const NOT_FOUND = /не найден|no such file|ENOENT|не существует/i;

// A missing file is named with what is near it, so the model can correct the path itself.
async function notFound(bridge: ProjectBridge, folder: string, rel: string): Promise<McpToolResult> {
  const slash = rel.lastIndexOf("/");
  const dir = slash < 0 ? "" : rel.slice(0, slash);
  const base = (slash < 0 ? rel : rel.slice(slash + 1)).toLowerCase();
  let similar: string[] = [];
  try {
    const entries = (await bridge.projectListDir?.(folder, dir)) as Array<{ path: string; name?: string; dir?: boolean }> | undefined;
    const stem = base.replace(/\.[^.]*$/, "");
    similar = (entries ?? [])
      .filter((e) => !e.dir)
      .filter((e) => {
        const name = (e.name ?? e.path.slice(e.path.lastIndexOf("/") + 1)).toLowerCase();
        return stem.length > 0 && (name.includes(stem) || base.includes(name.replace(/\.[^.]*$/, "")));
      })
      .slice(0, 5)
      .map((e) => e.path);
  } catch {
    similar = [];
  }
  const hint = similar.length ? "Похожие: " + similar.join(", ") + " — исправь путь и повтори вызов." : "Посмотри, что есть, через project_list_files.";
  return errorResult("Файла " + rel + " нет. " + hint);
}

export async function projectTool(bridge: ProjectBridge, context: ProjectContext, name: string, args: Args): Promise<McpToolResult> {
  const folder = context.folder;
  if (!folder) return errorResult(NO_FOLDER);
  if (JOB_TOOL_NAMES.has(name)) return jobTool(bridge, context.run ?? {}, name, args);
  const raw = pathArg(args);
  if (raw === undefined && name !== "project_list_files" && name !== "project_search" && name !== "project_run_command") return errorResult(NO_PATH);
  const rel = relativeInside(folder, raw ?? "");
  if (rel === null) return errorResult(outside(folder));
  if (rel === "" && (name === "project_write_file" || name === "project_edit_file" || name === "project_make_dir")) return errorResult(NO_PATH);
  try {
    switch (name) {
      case "project_list_files":
        return await listFiles(bridge, folder, rel);
      case "project_read_file":
        return await projectRead(bridge, context, folder, rel, args);
      case "project_search":
        return await search(bridge, folder, rel, args);
      case "project_write_file":
        return await projectWrite(bridge, context, folder, rel, args);
      case "project_edit_file":
        return await projectEdit(bridge, context, folder, rel, args);
      case "project_make_dir": {
        if (!bridge.projectMakeDir) return errorResult("not_built: project_make_dir");
        const made = (await bridge.projectMakeDir(folder, rel)) as { full?: string } | undefined;
        return textResult("Создана папка: " + (made?.full ?? fullPath(folder, rel)));
      }
      default:
        return errorResult("Неизвестный инструмент " + name + ".");
    }
  } catch (error) {
    // a kernel write that may have changed the file is not a clean failure
    if ((error as { effectUnknown?: boolean } | null)?.effectUnknown === true) throw error;
    const message = messageOf(error);
    if (rel && name !== "project_make_dir" && NOT_FOUND.test(message)) return notFound(bridge, folder, rel);
    return errorResult(message);
  }
}

async function listFiles(bridge: ProjectBridge, folder: string, rel: string): Promise<McpToolResult> {
  if (!bridge.projectListDir) return errorResult("not_built: project_list_dir");
  const entries = (await bridge.projectListDir(folder, rel)) as Array<{ path: string; dir: boolean; size: number | null }>;
  if (!Array.isArray(entries) || entries.length === 0) return textResult("Папка пуста.");
  return textResult(entries.map((e) => (e.dir ? e.path + "/" : e.path + "  (" + (e.size ?? 0) + " Б)")).join("\n"));
}

async function search(bridge: ProjectBridge, folder: string, rel: string, args: Args): Promise<McpToolResult> {
  const query = queryArg(args);
  if (!query) return errorResult("Не указан текст для поиска (параметр query).");
  if (!bridge.projectSearch) return errorResult("not_built: project_search");
  const found = (await bridge.projectSearch(folder, query, rel || null)) as { matches?: Array<{ path: string; line: number | null; text: string }>; limited?: boolean } | undefined;
  const matches = found?.matches ?? [];
  if (matches.length === 0) return textResult("Ничего не найдено по «" + query + "».");
  const lines = matches.map((m) => (m.line === null ? m.path : m.path + ":" + m.line) + "  " + m.text);
  if (found?.limited) lines.push("…(показаны первые 200 совпадений)");
  return textResult(lines.join("\n"));
}
