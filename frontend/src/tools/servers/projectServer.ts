// The project folder's file tools. Paths are relative to the chat's folder; the core opens them
// from the folder's own descriptor, so a path can never leave it.
import { errorResult, messageOf, textResult, type McpToolResult } from "./toolResult";

export interface ProjectBridge {
  projectListDir?: (path: string, relative: string) => Promise<unknown>;
  projectReadFile?: (path: string, relative: string, range?: { start?: number; count?: number }) => Promise<unknown>;
  projectSearch?: (path: string, query: string, subfolder?: string | null) => Promise<unknown>;
  projectMakeDir?: (path: string, relative: string) => Promise<unknown>;
}

export const PROJECT_TOOLS = [
  { name: "project_list_files", description: "Список файлов и папок проекта.", inputSchema: { type: "object", properties: { path: { type: "string" } } }, annotations: { readOnlyHint: true } },
  {
    name: "project_read_file",
    description: "Читает текстовый файл проекта.",
    inputSchema: { type: "object", properties: { path: { type: "string" }, start_line: { type: "integer", minimum: 1 }, line_count: { type: "integer", minimum: 1, maximum: 2000 } }, required: ["path"] },
    annotations: { readOnlyHint: true },
  },
  { name: "project_search", description: "Ищет строку в файлах проекта.", inputSchema: { type: "object", properties: { query: { type: "string" }, path: { type: "string" } }, required: ["query"] }, annotations: { readOnlyHint: true } },
  { name: "project_make_dir", description: "Создаёт папку в проекте.", inputSchema: { type: "object", properties: { path: { type: "string" } }, required: ["path"] } },
];

const NO_FOLDER = "У этого чата нет папки проекта — работать с файлами негде. Скажи пользователю, что для этого чат нужно открыть в проекте с папкой.";
const NO_PATH = "Не указан путь к файлу (параметр path).";
const MAX_TEXT = 60000;

function pathArg(args: Record<string, unknown>): string | undefined {
  for (const key of ["path", "file", "file_path", "filepath", "filename", "relative"]) if (typeof args[key] === "string") return args[key] as string;
  return undefined;
}

// Relative to the folder; an absolute path must point inside it.
export function relativeInside(folder: string, path: string): string | null {
  const root = folder.replace(/\/+$/, "");
  let rel = path.trim();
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

const outside = (folder: string) => "Файлы этого проекта живут в " + folder + ". Укажи путь внутри этой папки, относительно неё.";

export async function projectTool(bridge: ProjectBridge, folder: string | null | undefined, name: string, args: Record<string, unknown>): Promise<McpToolResult> {
  if (!folder) return errorResult(NO_FOLDER);
  const raw = pathArg(args);
  if (raw === undefined && name !== "project_list_files" && name !== "project_search") return errorResult(NO_PATH);
  const rel = relativeInside(folder, raw ?? "");
  if (rel === null) return errorResult(outside(folder));
  try {
    switch (name) {
      case "project_list_files": {
        const entries = (await bridge.projectListDir?.(folder, rel)) as Array<{ path: string; dir: boolean; size: number | null }> | undefined;
        if (!entries) return errorResult("not_built: project_list_dir");
        if (entries.length === 0) return textResult("Папка пуста.");
        return textResult(entries.map((e) => (e.dir ? e.path + "/" : e.path + "  (" + (e.size ?? 0) + " Б)")).join("\n"));
      }
      case "project_read_file":
        return await readFile(bridge, folder, rel, args);
      case "project_search": {
        const query = [args.query, args.q, args.search, args.text].find((v) => typeof v === "string") as string | undefined;
        if (!query) return errorResult("Не указан текст для поиска (параметр query).");
        const found = (await bridge.projectSearch?.(folder, query, rel || null)) as { matches?: Array<{ path: string; line: number | null; text: string }>; limited?: boolean } | undefined;
        const matches = found?.matches ?? [];
        if (matches.length === 0) return textResult("Ничего не найдено по «" + query + "».");
        const lines = matches.map((m) => (m.line === null ? m.path : m.path + ":" + m.line) + "  " + m.text);
        if (found?.limited) lines.push("…(показаны первые 200 совпадений)");
        return textResult(lines.join("\n"));
      }
      case "project_make_dir":
        await bridge.projectMakeDir?.(folder, rel);
        return textResult("Создана папка: " + folder.replace(/\/+$/, "") + "/" + rel);
      default:
        return errorResult("Неизвестный инструмент " + name + ".");
    }
  } catch (error) {
    return errorResult(messageOf(error));
  }
}

async function readFile(bridge: ProjectBridge, folder: string, rel: string, args: Record<string, unknown>): Promise<McpToolResult> {
  const start = Number.isInteger(args.start_line) ? (args.start_line as number) : undefined;
  const count = Number.isInteger(args.line_count) ? Math.min(args.line_count as number, 2000) : undefined;
  const ranged = start !== undefined || count !== undefined;
  const answer = (await bridge.projectReadFile?.(folder, rel, ranged ? { start: start ?? 1, count: count ?? 2000 } : undefined)) as Record<string, any> | undefined;
  if (!answer) return errorResult("not_built: project_read_file");
  if (answer.binary) return errorResult(rel + ": двоичный файл, " + answer.size + " байт — прочитать как текст нельзя.");
  const header = rel + " (" + answer.size + " байт" + (answer.sha256 ? ", sha256=" + answer.sha256 : "");
  if (!ranged) {
    const text = String(answer.content ?? "");
    const cut = text.length > MAX_TEXT || answer.truncated;
    const body = cut ? text.slice(0, MAX_TEXT) + "\n…(файл длиннее, показано начало)" : text;
    return textResult(header + ", строк: " + (answer.total_lines ?? "?") + ")\n\n" + body);
  }
  // the core numbers the lines and keeps the window within its limits
  const first = answer.start_line ?? start ?? 1;
  const last = answer.end_line ?? first;
  const next = answer.next_line ? ", next_line=" + answer.next_line : "";
  return textResult(
    header + ", строки " + first + "–" + last + " из " + answer.total_lines + next + ")\n(в начале каждой строки — номер и TAB; это не часть файла)\n\n" + String(answer.content ?? ""),
  );
}
