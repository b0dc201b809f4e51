// Writes and edits of a kernel run go through the kernel: it keeps each file's original in the
// run's checkpoint before the file changes, so undoing the run restores it. The kernel reads the
// call's own arguments, so it is used only where they mean what this handler read from them.
import type { Args } from "./args";
import type { ProjectContext } from "./projectFolder";
import { ChatToolState } from "./toolState";
import { errorResult, messageOf, type McpToolResult } from "./toolResult";

interface KernelWriteAnswer {
  path?: string;
  relativePath?: string;
  bytes?: number;
  sha256?: string;
  replacements?: number | null;
  change?: unknown;
}

// What the handler made of a write's arguments; null for an edit.
export interface WriteRequest {
  content: string;
  raw: string;
  mode: "overwrite" | "append";
  bytes: number;
}

// Refusals the kernel made before touching the file; anything else may have changed it.
const CLEAR_CODES = new Set([
  "snapshot_workspace_required", "snapshot_workspace_changed", "snapshot_path_invalid", "snapshot_symlink", "snapshot_file_type",
  "snapshot_file_limit", "snapshot_conflict", "snapshot_tool_not_supported", "snapshot_scope_mismatch", "snapshot_run_restored",
  "snapshot_smaller_write", "snapshot_file_missing", "snapshot_read_required", "snapshot_version_changed", "snapshot_expected_hash_invalid",
  "snapshot_file_exists", "snapshot_edit_not_found", "snapshot_edit_missing", "snapshot_content_too_large", "snapshot_bad_mode",
  "snapshot_range_invalid", "snapshot_edit_ambiguous", "snapshot_storage_limit", "snapshot_disk_space", "snapshot_not_text",
  "snapshot_workspace_unsettled", "work_not_claimed",
]);

const TEXTS: Record<string, string> = {
  snapshot_read_required: "Нет проверенной версии файла для этой задачи. Прочитай файл через project_read_file перед полной заменой.",
  snapshot_version_changed:
    "Файл изменился после чтения или expected_sha256 не совпадает. Файл не записан. Прочитай его заново через project_read_file и используй актуальную версию.",
  snapshot_expected_hash_invalid: "Некорректный expected_sha256: нужен sha256 из project_read_file либо absent для нового файла.",
  snapshot_file_exists: "Файл уже существует; создание с expected_sha256=\"absent\" его не заменяет. Прочитай файл или выбери другое имя.",
  snapshot_edit_not_found: "Точный old_text не найден в актуальном файле. Файл не изменён. Прочитай файл заново и скопируй точный фрагмент.",
  snapshot_edit_ambiguous: "old_text встречается несколько раз. Файл не изменён. Прочитай его и выбери однозначный фрагмент либо явно укажи replace_all.",
  snapshot_smaller_write:
    "Новое содержимое короче 30 % файла. Похоже, часть файла потеряна. Если файл действительно нужно так сократить, повтори вызов с overwrite_smaller: true; иначе запиши его целиком.",
};

const LOWER_CODE = /^(?:Kernel: )?([a-z0-9_]{1,64})$/;

export function kernelWriteCode(error: unknown): string {
  const code = (error as { code?: unknown } | null)?.code;
  if (typeof code === "string" && code) return code;
  return LOWER_CODE.exec(messageOf(error))?.[1] ?? "";
}

/**
 * A refusal whose file effect is clear becomes the model's error text; any other failure is thrown
 * again, marked, so that the call ends as an unknown outcome rather than a clean failure.
 */
export function kernelWriteFailure(error: unknown): McpToolResult {
  const code = kernelWriteCode(error);
  if (!CLEAR_CODES.has(code)) {
    const marked = error instanceof Error ? error : new Error(messageOf(error));
    throw Object.assign(marked, { effectUnknown: true, noEffect: false });
  }
  return errorResult(TEXTS[code] ?? "Файл не записан (" + code + ").");
}

// The kernel resolves the plain relative path itself; the same file, or it is not used.
function plainPath(args: Args, rel: string): boolean {
  const path = args.path;
  if (typeof path !== "string" || path.startsWith("/") || path.startsWith("\\") || /^[A-Za-z]:/.test(path)) return false;
  const parts = path.split(/[\\/]/).filter((p) => p !== "" && p !== ".");
  return !parts.includes("..") && parts.join("/") === rel;
}

export async function kernelWrite(context: ProjectContext, folder: string, rel: string, args: Args, write: WriteRequest | null): Promise<McpToolResult> {
  if (!context.writeFile) return errorResult("not_built: project_write_file");
  if (!plainPath(args, rel)) return errorResult("Укажи в параметре path путь файла относительно папки проекта, без «..», и повтори вызов.");
  if (write && args.content !== write.raw) return errorResult("Передай содержимое файла в параметре content и повтори вызов.");
  if (write && write.content !== write.raw) {
    return errorResult("Содержимое начинается с заголовка из ответа project_read_file — он не часть файла. Убери его из content и повтори вызов.");
  }
  let answer: KernelWriteAnswer;
  try {
    answer = ((await context.writeFile()) ?? {}) as KernelWriteAnswer;
  } catch (error) {
    return kernelWriteFailure(error);
  }
  const key = ChatToolState.versionKey(context.scope, folder, rel);
  context.state.projectWriteAt = Date.now();
  if (write?.mode === "overwrite" && typeof answer.sha256 === "string") context.state.fileVersions.set(key, answer.sha256);
  else context.state.fileVersions.delete(key);
  const full = answer.path ?? folder.replace(/\/+$/, "") + "/" + rel;
  const text = write
    ? "Сохранено: " + full + " (" + (answer.bytes ?? write.bytes) + " байт)."
    : "Изменено: " + full + " (замен: " + (answer.replacements ?? 1) + ").";
  return { content: [{ type: "text", text }], ...(answer.change ? { change: answer.change } : {}) };
}
