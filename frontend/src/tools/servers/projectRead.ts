// project_read_file: the header the model needs to write the file back, numbered windows, and the
// verified version that a later full overwrite may replace.
import { intArg, utf8Length, type Args } from "./args";
import type { ProjectBridge, ProjectContext } from "./projectFolder";
import { ChatToolState } from "./toolState";
import { errorResult, textResult, type McpToolResult } from "./toolResult";

const MAX_TEXT = 60000;
const MAX_LINES = 2000;

interface FileRead {
  binary?: boolean;
  size?: number;
  sha256?: string | null;
  content?: string;
  truncated?: boolean;
  total_lines?: number;
  start_line?: number;
  end_line?: number | null;
  next_line?: number | null;
}

export function readHeader(rel: string, answer: FileRead): string {
  return rel + " (" + answer.size + " байт" + (answer.sha256 ? ", sha256=" + answer.sha256 : "");
}

export async function projectRead(bridge: ProjectBridge, context: ProjectContext, folder: string, rel: string, args: Args): Promise<McpToolResult> {
  const start = intArg(args, "start_line", "startLine");
  const rawCount = intArg(args, "line_count", "lineCount");
  const count = rawCount === undefined ? undefined : Math.min(Math.max(rawCount, 1), MAX_LINES);
  const ranged = start !== undefined || count !== undefined;
  const range = ranged ? { start: Math.max(start ?? 1, 1), count: count ?? MAX_LINES } : undefined;
  let answer: FileRead | undefined;
  // the kernel reads the call's own arguments, so it serves only a path given plainly
  if (context.readFile && args.path === rel && (start === undefined || start >= 1) && (rawCount === undefined || rawCount === count)) {
    answer = (await context.readFile()) as FileRead;
  } else {
    if (!bridge.projectReadFile) return errorResult("not_built: project_read_file");
    answer = (await bridge.projectReadFile(folder, rel, range)) as FileRead;
  }
  if (!answer || typeof answer !== "object") return errorResult("Файл не прочитан: ядро не дало ответа.");
  if (answer.binary) return errorResult(rel + ": двоичный файл, " + answer.size + " байт — прочитать как текст нельзя.");
  context.state.filesSeen.add(rel);
  const header = readHeader(rel, answer);
  const text = String(answer.content ?? "");
  if (!range) {
    const cut = text.length > MAX_TEXT || answer.truncated === true;
    remember(context, folder, rel, answer, text, cut);
    const body = cut ? text.slice(0, MAX_TEXT) + "\n…(файл длиннее, показано начало)" : text;
    return textResult(header + ", строк: " + (answer.total_lines ?? text.split("\n").length) + ")\n\n" + body);
  }
  const first = answer.start_line ?? range.start;
  const last = answer.end_line ?? first;
  const next = answer.next_line ? ", next_line=" + answer.next_line : "";
  return textResult(
    header + ", строки " + first + "–" + last + " из " + answer.total_lines + next + ")\n(в начале каждой строки — номер и TAB; это не часть файла)\n\n" + text,
  );
}

// Only a whole read counts, and only when the text is exactly the file's bytes: a lossy decoding
// must never pass for the version on disk.
function remember(context: ProjectContext, folder: string, rel: string, answer: FileRead, text: string, cut: boolean): void {
  const key = ChatToolState.versionKey(context.scope, folder, rel);
  if (!cut && typeof answer.sha256 === "string" && /^[0-9a-f]{64}$/.test(answer.sha256) && utf8Length(text) === answer.size) {
    context.state.fileVersions.set(key, answer.sha256);
  } else {
    context.state.fileVersions.delete(key);
  }
}
