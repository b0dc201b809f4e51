// project_write_file and project_edit_file. A full overwrite may replace only the version of the
// file this chat (or run) last read whole, so a model never writes over changes it has not seen.
import { CONTENT_KEYS, textArg, utf8Length, type Args } from "./args";
import { fullPath, type ProjectBridge, type ProjectContext } from "./projectFolder";
import { ChatToolState } from "./toolState";
import { errorResult, messageOf, type McpToolResult } from "./toolResult";
import { kernelWrite } from "./projectKernelWrite";

const MAX_CHARS = 32000;
const MAX_BYTES = 32768;
const SMALLER_FLOOR = 400;
const SMALLER_SHARE = 0.3;

export const NO_VERIFIED = "Нет проверенной версии файла для этого чата. Прочитай файл через project_read_file перед полной заменой.";
const EXISTS_ABSENT = /Файл уже существует|Для полной замены существующего файла/;

interface WriteAnswer {
  full?: string;
  bytes?: number;
  sha256?: string | null;
  change?: { added?: number; removed?: number } | null;
  syntax?: { kind?: string; ok?: boolean; line?: number; column?: number; message?: string };
  replaced?: number;
}

export function tooLarge(bytes: number): string {
  return "Слишком большое содержимое за один вызов (" + Math.ceil(bytes / 1024) + " КБ, лимит 32 КБ). Запиши файл частями: первый вызов mode=\"overwrite\", следующие — mode=\"append\".";
}

const READ_HEADER = /^([^\n]+?) \(\d+ байт(?:, sha256=[0-9a-f]{64})?(?:, [^\n)]*)?\)\r?\n(?:\(в начале каждой строки — номер и TAB; это не часть файла\)\r?\n)?\r?\n/;

// A model often pastes the header of its read back into the file; it is not part of the file.
export function stripReadHeader(content: string, names: string[]): string {
  const header = READ_HEADER.exec(content);
  return header && names.includes(header[1]) ? content.slice(header[0].length) : content;
}

function syntaxLine(syntax: WriteAnswer["syntax"]): string | null {
  if (!syntax || syntax.kind !== "json") return null;
  if (syntax.ok) return "Проверка JSON: синтаксис в порядке.";
  return "Проверка JSON: ошибка в строке " + syntax.line + ", столбце " + syntax.column + (syntax.message ? ": " + syntax.message : "") + ".";
}

function changeLine(change: WriteAnswer["change"]): string | null {
  if (!change || typeof change !== "object") return null;
  return "Изменения: +" + (change.added ?? 0) + " −" + (change.removed ?? 0) + " строк.";
}

function written(text: string, answer: WriteAnswer, withChange: boolean): McpToolResult {
  const lines = [text, syntaxLine(answer.syntax), withChange ? changeLine(answer.change) : null].filter((l): l is string => !!l);
  return { content: [{ type: "text", text: lines.join("\n") }], ...(answer.change ? { change: answer.change } : {}) };
}

async function currentLength(bridge: ProjectBridge, folder: string, rel: string): Promise<number | null> {
  try {
    const file = (await bridge.projectReadFile?.(folder, rel)) as { content?: unknown; binary?: boolean } | undefined;
    return file && !file.binary && typeof file.content === "string" ? file.content.length : null;
  } catch {
    return null;
  }
}

export async function projectWrite(bridge: ProjectBridge, context: ProjectContext, folder: string, rel: string, args: Args): Promise<McpToolResult> {
  const raw = textArg(args, ...CONTENT_KEYS);
  if (raw === undefined) return errorResult("Не указано содержимое файла (параметр content).");
  if (!rel) return errorResult("Не указан путь к файлу (параметр path).");
  const mode = args.mode === "append" ? "append" : args.mode === undefined || args.mode === "overwrite" ? "overwrite" : null;
  if (!mode) return errorResult("Неизвестный режим записи: допустимы \"overwrite\" и \"append\".");
  const content = stripReadHeader(raw, [rel, fullPath(folder, rel)]);
  const bytes = utf8Length(content);
  if (bytes > MAX_BYTES || content.length > MAX_CHARS) return errorResult(tooLarge(bytes));
  // inside a kernel run the kernel writes, so that the run's checkpoint can undo it
  if (context.writeFile) return kernelWrite(context, folder, rel, args, { content, raw, mode, bytes });
  if (!bridge.projectWriteFile) return errorResult("not_built: project_write_file");
  const key = ChatToolState.versionKey(context.scope, folder, rel);
  const verified = context.state.fileVersions.get(key);
  const given = typeof args.expected_sha256 === "string" ? args.expected_sha256 : undefined;
  let expected: string | null = null;
  if (mode === "overwrite") {
    if (given !== undefined && given !== "absent" && given !== verified) return errorResult(NO_VERIFIED);
    expected = given === "absent" ? "absent" : (verified ?? "absent");
    if (expected !== "absent" && args.overwrite_smaller !== true) {
      const before = await currentLength(bridge, folder, rel);
      if (before !== null && before >= SMALLER_FLOOR && content.length < SMALLER_SHARE * before) {
        return errorResult(
          "Новое содержимое (" + content.length + " символов) короче 30 % файла (" + before + " символов). Похоже, часть файла потеряна. Если файл действительно нужно так сократить, повтори вызов с overwrite_smaller: true; иначе запиши его целиком.",
        );
      }
    }
  } else if (given !== undefined) {
    expected = given;
  }
  let answer: WriteAnswer;
  try {
    answer = (await bridge.projectWriteFile(folder, rel, content, mode, expected)) as WriteAnswer;
  } catch (error) {
    // without a verified version only a new file may be written; the core refuses an existing one
    if (mode === "overwrite" && expected === "absent" && given !== "absent" && EXISTS_ABSENT.test(messageOf(error))) return errorResult(NO_VERIFIED);
    throw error;
  }
  context.state.projectWriteAt = Date.now();
  if (mode === "overwrite" && typeof answer?.sha256 === "string") context.state.fileVersions.set(key, answer.sha256);
  else context.state.fileVersions.delete(key);
  return written("Сохранено: " + (answer?.full ?? fullPath(folder, rel)) + " (" + (answer?.bytes ?? bytes) + " байт).", answer ?? {}, mode === "append");
}

export async function projectEdit(bridge: ProjectBridge, context: ProjectContext, folder: string, rel: string, args: Args): Promise<McpToolResult> {
  // no other names here: the approval preview matches exactly these
  const oldText = textArg(args, "old_text");
  const newText = textArg(args, "new_text");
  if (!oldText) return errorResult("Не указан текст, который нужно заменить (параметр old_text).");
  if (newText === undefined) return errorResult("Не указан новый текст (параметр new_text).");
  if (newText.length > MAX_CHARS || utf8Length(newText) > MAX_BYTES) return errorResult(tooLarge(utf8Length(newText)));
  if (context.writeFile) return kernelWrite(context, folder, rel, args, null);
  if (!bridge.projectEditFile) return errorResult("not_built: project_edit_file");
  const answer = (await bridge.projectEditFile(folder, rel, oldText, newText, args.replace_all === true)) as WriteAnswer;
  context.state.projectWriteAt = Date.now();
  // the file changed under the verified version; a later overwrite needs a fresh read
  context.state.fileVersions.delete(ChatToolState.versionKey(context.scope, folder, rel));
  return written("Изменено: " + (answer?.full ?? fullPath(folder, rel)) + " (замен: " + (answer?.replaced ?? 1) + ").", answer ?? {}, true);
}
