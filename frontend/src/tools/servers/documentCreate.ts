// document_create: Markdown rendered to a PDF under a free name in the project folder (or the
// documents folder), then opened beside the chat. An existing file is never replaced.
import { pathArg, textArg, type Args } from "./args";
import type { PdfFonts } from "./markdownPdf";
import { fullPath, relativeInside } from "./projectServer";
import { errorResult, messageOf, textResult, type McpToolResult } from "./toolResult";

export interface DocumentBridge {
  projectWriteBytes?: (path: string, relative: string, base64: string) => Promise<unknown>;
  projectListDir?: (path: string, relative: string) => Promise<unknown>;
  projectReadBytes?: (path: string, relative: string) => Promise<unknown>;
  documentsFolder?: () => Promise<unknown>;
}

export interface DocumentCreateContext {
  bridge: DocumentBridge;
  folder: string | null;
  fonts: () => Promise<PdfFonts>;
  /** Opens the written file beside the chat. */
  open: (path: string, projectPath: string) => void;
}

export const MAX_MARKDOWN = 400000;
const TRIES = 50;
const NOT_FOUND = /не найден|no such file|ENOENT|не существует|not found/i;

/** The file name made from a title or path: characters a file name cannot hold become "-". */
export function pdfBaseName(raw: string): string {
  const name = raw
    .replace(/\.pdf$/i, "")
    .replace(/[/\\:*?"<>|\u0000-\u001f\u007f]/g, "-")
    .replace(/^[.\s]+|[.\s]+$/g, "")
    .slice(0, 120)
    .trim();
  return name || "document";
}

function base64Of(bytes: Uint8Array): string {
  let out = "";
  for (let i = 0; i < bytes.length; i += 0x8000) out += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
  return btoa(out);
}

// Whether a name in the folder is taken: from one listing, else asked name by name.
async function takenCheck(bridge: DocumentBridge, root: string, dir: string): Promise<((name: string) => Promise<boolean>) | string> {
  try {
    const entries = (await bridge.projectListDir?.(root, dir)) as Array<{ path?: string; name?: string }> | undefined;
    if (Array.isArray(entries)) {
      const names = new Set(entries.map((e) => String(e.name ?? e.path?.slice(e.path.lastIndexOf("/") + 1) ?? "").toLowerCase()));
      return async (name) => names.has(name.toLowerCase());
    }
  } catch (error) {
    if (NOT_FOUND.test(messageOf(error))) return async () => false;
  }
  if (!bridge.projectReadBytes) return "Не удалось проверить, свободно ли имя файла.";
  return async (name) => {
    try {
      await bridge.projectReadBytes?.(root, dir ? dir + "/" + name : name);
      return true;
    } catch (error) {
      if (NOT_FOUND.test(messageOf(error))) return false;
      throw error;
    }
  };
}

/** What is wrong with a call's arguments, before anything is rendered or written; null when nothing. */
export function documentCreateRefusal(args: Args): McpToolResult | null {
  if (!pathArg(args)) return errorResult("Не указан путь к файлу (параметр path).");
  const markdown = textArg(args, "markdown", "content", "text");
  if (!markdown?.trim()) return errorResult("Не указан текст документа (параметр markdown).");
  const format = (textArg(args, "format") ?? "pdf").trim().toLowerCase();
  if (format !== "pdf") return errorResult("Формат " + format + " пока не поддерживается — сделай pdf.");
  if (markdown.length > MAX_MARKDOWN) return errorResult("Документ слишком большой: не больше " + MAX_MARKDOWN + " символов Markdown за один вызов.");
  return null;
}

export async function documentCreate(args: Args, context: DocumentCreateContext): Promise<McpToolResult> {
  const refusal = documentCreateRefusal(args);
  if (refusal) return refusal;
  const path = pathArg(args) as string;
  const markdown = textArg(args, "markdown", "content", "text") as string;
  const { bridge } = context;
  if (!bridge.projectWriteBytes) return errorResult("not_built: project_write_bytes");
  try {
    let root = context.folder;
    if (!root) {
      const documents = bridge.documentsFolder ? await bridge.documentsFolder() : null;
      if (typeof documents !== "string" || !documents) return errorResult("Некуда сохранить PDF: у чата нет папки проекта, а папка документов недоступна.");
      root = documents;
    }
    const rel = relativeInside(root, path);
    if (rel === null) return errorResult("Файлы этого проекта живут в " + root + ". Укажи путь внутри этой папки, относительно неё.");
    const slash = rel.lastIndexOf("/");
    const dir = slash < 0 ? "" : rel.slice(0, slash);
    const title = textArg(args, "title")?.trim();
    const base = pdfBaseName(title || (slash < 0 ? rel : rel.slice(slash + 1)) || "document");
    const taken = await takenCheck(bridge, root, dir);
    if (typeof taken === "string") return errorResult(taken);
    let name: string | null = null;
    for (let n = 1; n <= TRIES && name === null; n += 1) {
      const candidate = base + (n === 1 ? "" : "-" + n) + ".pdf";
      if (!(await taken(candidate))) name = candidate;
    }
    if (name === null) return errorResult("Не удалось подобрать свободное имя файла.");
    // the PDF library is loaded only when a PDF is made
    const { markdownPdf, MAX_PAGES, PdfTooLong } = await import("./markdownPdf");
    let pdf: { bytes: Uint8Array; pages: number };
    try {
      pdf = await markdownPdf(markdown, await context.fonts(), title || undefined);
    } catch (error) {
      if (error instanceof PdfTooLong) return errorResult("Документ получился длиннее " + MAX_PAGES + " страниц — раздели его на несколько PDF.");
      throw error;
    }
    const relative = dir ? dir + "/" + name : name;
    const written = (await bridge.projectWriteBytes(root, relative, base64Of(pdf.bytes))) as { full?: unknown } | undefined;
    const full = typeof written?.full === "string" ? written.full : fullPath(root, relative);
    context.open(relative, root);
    const artifact = { kind: "file", full, path: relative, projectPath: root, title: title || name };
    // the first line alone is what the chat takes the file card from
    return textResult("Создан PDF: " + full + " (" + pdf.pages + " стр.).\nОн открыт у пользователя в боковой панели.", {
      artifact, full, path: relative, bytes: pdf.bytes.length, pages: pdf.pages,
    });
  } catch (error) {
    return errorResult(messageOf(error));
  }
}
