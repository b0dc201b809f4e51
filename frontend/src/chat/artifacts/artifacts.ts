// What an answer produced, found in its recorded tool executions, and how each file is viewed.
import type { Execution } from "../messages/workStream";
import { toolName } from "../messages/workStream";

export type Artifact =
  | { kind: "file"; id: string; path: string; projectPath: string; title: string }
  | { kind: "note" | "board"; id: string; title: string };

const ARTIFACT_EXTENSIONS = new Set(
  "pdf doc docx odt rtf xls xlsx ods csv tsv ppt pptx odp txt md markdown png jpg jpeg webp gif svg zip".split(" "),
);

function parseJson(text: string | undefined): Record<string, unknown> | null {
  if (!text) return null;
  try {
    const v = JSON.parse(text) as unknown;
    return v && typeof v === "object" && !Array.isArray(v) ? (v as Record<string, unknown>) : null;
  } catch {
    return null;
  }
}

/** Only work that completed cleanly counts. */
export function succeeded(e: Execution): boolean {
  if (e.status !== "completed" || e.interrupted) return false;
  if (typeof e.exitCode === "number" && e.exitCode !== 0) return false;
  const out = parseJson(e.output);
  return !(out && (out.isError || out.error));
}

/** The absolute path and its project folder when the path is one a file artifact may have. */
export function checkArtifactPath(full: string, relative: string | null): { full: string; projectPath: string; path: string } | null {
  const abs = full.replace(/\\/g, "/");
  if (/[\u0000-\u001f\u007f]/.test(abs)) return null;
  if (!(abs.startsWith("/") || /^[A-Za-z]:\//.test(abs))) return null;
  const segments = abs.replace(/^[A-Za-z]:/, "").split("/").slice(1);
  if (segments.some((s) => s === "" || s === "." || s === "..")) return null;
  const ext = abs.slice(abs.lastIndexOf(".") + 1).toLowerCase();
  if (abs.lastIndexOf(".") < abs.lastIndexOf("/") || !ARTIFACT_EXTENSIONS.has(ext)) return null;
  const rel = (relative ?? segments[segments.length - 1]).replace(/\\/g, "/").replace(/^\.\//, "");
  if (!rel || rel.startsWith("/") || rel.split("/").some((s) => s === "" || s === "." || s === "..")) return null;
  if (!abs.endsWith("/" + rel)) return null;
  return { full: abs, projectPath: abs.slice(0, abs.length - rel.length - 1), path: rel };
}

function fileArtifact(full: string, relative: string | null, title?: string): Artifact | null {
  const checked = checkArtifactPath(full, relative);
  if (!checked) return null;
  const name = checked.path.split("/").pop() ?? checked.path;
  return { kind: "file", id: `${checked.projectPath}/${checked.path}`, path: checked.path, projectPath: checked.projectPath, title: title || name };
}

function explicitArtifact(value: unknown): Artifact | null {
  if (!value || typeof value !== "object") return null;
  const a = value as { path?: unknown; full?: unknown; title?: unknown; relative?: unknown; projectPath?: unknown };
  if (typeof a.projectPath === "string" && typeof a.path === "string" && typeof a.full !== "string")
    return fileArtifact(`${a.projectPath.replace(/[\\/]+$/, "")}/${a.path}`, a.path, typeof a.title === "string" ? a.title : undefined);
  const full = typeof a.full === "string" ? a.full : typeof a.path === "string" ? a.path : null;
  if (!full) return null;
  const rel = typeof a.relative === "string" ? a.relative : typeof a.full === "string" && typeof a.path === "string" ? a.path : null;
  return fileArtifact(full, rel, typeof a.title === "string" ? a.title : undefined);
}

function relativeInput(e: Execution): string | null {
  const input = parseJson(e.input);
  const rel = input?.relative ?? input?.path;
  return typeof rel === "string" ? rel : null;
}

const PDF_LINE = /^Создан PDF: (.+\.pdf) \(\d+ стр\.\)\.$/m;
const WRITE_LINE = /^Сохранено: (.+) \(\d+ байт\)\.$/m;
const NOTE_LINE = /^Заметка «(.+)» создана \(id ([^)\s]+)\)\.$/m;
const BOARD_LINE = /^Доска «(.+)» создана: \d+ фигур и \d+ стрелок \(id ([^)\s]+)\)\.$/m;

/** The artifacts of one answer, later ones replacing earlier ones with the same key. */
export function findArtifacts(execs: Execution[]): Artifact[] {
  const found = new Map<string, Artifact>();
  const put = (a: Artifact | null) => {
    if (!a) return;
    found.delete(`${a.kind}:${a.id}`);
    found.set(`${a.kind}:${a.id}`, a);
  };
  for (const e of execs) {
    if (!succeeded(e)) continue;
    const out = parseJson(e.output);
    const explicit = explicitArtifact(e.artifact) ?? explicitArtifact(out?.artifact);
    if (explicit) {
      put(explicit);
      continue;
    }
    const { name } = toolName(e.command);
    const text = e.output ?? "";
    if (name === "document_create") {
      const m = PDF_LINE.exec(text);
      if (m) put(fileArtifact(m[1], relativeInput(e)));
    } else if (name === "project_write_file") {
      const m = WRITE_LINE.exec(text);
      if (m) put(fileArtifact(m[1], relativeInput(e)));
      else if (out && typeof out.full === "string" && typeof out.path === "string" && typeof out.bytes === "number" && out.bytes >= 0)
        put(fileArtifact(out.full, out.path));
    } else if (name === "notes_create") {
      const m = NOTE_LINE.exec(text);
      if (m) put({ kind: "note", id: m[2], title: m[1] });
    } else if (name === "draw_create_diagram") {
      const m = BOARD_LINE.exec(text);
      if (m) put({ kind: "board", id: m[2], title: m[1] });
    }
  }
  return Array.from(found.values());
}

export interface ViewerEntry {
  id: "pdf" | "docx" | "presentation" | "office" | "unsupported" | "image" | "svg" | "markdown" | "code";
  label: string;
  source: "bytes" | "text";
  editable: boolean;
  priority: number;
  extensions?: string[];
}

export const VIEWERS: ViewerEntry[] = [
  { id: "pdf", label: "PDF", source: "bytes", editable: false, priority: 30, extensions: ["pdf"] },
  { id: "docx", label: "Word", source: "bytes", editable: false, priority: 30, extensions: ["docx"] },
  { id: "presentation", label: "PowerPoint", source: "bytes", editable: false, priority: 30, extensions: ["pptx"] },
  { id: "office", label: "Office", source: "bytes", editable: false, priority: 30, extensions: ["xlsx", "xls", "xlsm", "ods", "csv", "tsv"] },
  { id: "unsupported", label: "Файл", source: "bytes", editable: false, priority: 30, extensions: ["doc", "ppt", "odt", "rtf", "odp", "zip", "7z", "rar"] },
  { id: "image", label: "Картинка", source: "bytes", editable: false, priority: 30, extensions: ["png", "jpg", "jpeg", "gif", "webp", "bmp", "ico", "avif"] },
  { id: "svg", label: "SVG", source: "text", editable: true, priority: 25, extensions: ["svg"] },
  { id: "markdown", label: "Markdown", source: "text", editable: true, priority: 20, extensions: ["md", "markdown", "mdx"] },
  { id: "code", label: "Текст", source: "text", editable: true, priority: 0 },
];

export function extensionOf(name: string): string {
  const base = name.replace(/\\/g, "/").split("/").pop() ?? "";
  const dot = base.lastIndexOf(".");
  return dot > 0 ? base.slice(dot + 1).toLowerCase() : "";
}

/** The viewer for a file name: the highest priority that matches; text only for what is not binary. */
export function pickViewer(name: string, binary = false): ViewerEntry | null {
  const ext = extensionOf(name);
  let best: ViewerEntry | null = null;
  for (const v of VIEWERS) {
    const matches = v.extensions ? v.extensions.includes(ext) : !binary;
    if (matches && (!best || v.priority > best.priority)) best = v;
  }
  return best;
}

export type CardKind = { kind: "sheet" | "word" | "slides" | "pdf" | "other"; label: string };

export function cardKind(name: string): CardKind {
  const ext = extensionOf(name);
  if (["xlsx", "xls", "xlsm", "ods", "csv", "tsv"].includes(ext)) return { kind: "sheet", label: "Excel" };
  if (["docx", "doc", "odt", "rtf"].includes(ext)) return { kind: "word", label: "Word" };
  if (["pptx", "ppt", "odp"].includes(ext)) return { kind: "slides", label: "PowerPoint" };
  if (ext === "pdf") return { kind: "pdf", label: "PDF" };
  return { kind: "other", label: ext ? ext.toUpperCase() : "Файл" };
}

export function viewerSize(bytes: number): string {
  if (bytes < 1024) return `${bytes} Б`;
  if (bytes < 1024 * 1024) return `${Math.round(bytes / 1024)} КБ`;
  return `${(bytes / (1024 * 1024)).toFixed(1)} МБ`;
}

export type WorkbenchOpen = { kind: "file"; path: string; projectPath: string } | { kind: "browser"; url: string };

export const WORKBENCH_OPEN_EVENT = "velquin:workbench-open";

export function openWorkbench(detail: WorkbenchOpen): void {
  window.dispatchEvent(new CustomEvent(WORKBENCH_OPEN_EVENT, { detail }));
}

/** Why a chosen file cannot stand in for an attachment's original, or null. */
export function reattachRefusal(
  chosen: { name: string; size: number; sha256: string },
  attachment: { name: string; documentFingerprint?: string },
): string | null {
  if (chosen.size > 16 * 1024 * 1024) return "Оригинал больше 16 MB.";
  if (chosen.name.normalize("NFC") !== attachment.name.normalize("NFC")) return "Выберите оригинал с тем же именем файла.";
  if (attachment.documentFingerprint && chosen.sha256.toLowerCase() !== attachment.documentFingerprint.toLowerCase())
    return "Этот файл отличается от прежнего вложения. Выберите его исходную версию или прикрепите новую версию отдельным сообщением.";
  return null;
}

export interface DiskState {
  content: string;
  modified: unknown;
}

/** Saving an edited file: a conflict when the file changed on disk since it was loaded. */
export function saveConflict(loaded: DiskState, now: DiskState): boolean {
  return now.content !== loaded.content && JSON.stringify(now.modified) !== JSON.stringify(loaded.modified);
}

/** A frame nonce: 16 to 80 letters, digits or "-". */
export function checkNonce(nonce: string): string {
  if (!/^[A-Za-z0-9-]{16,80}$/.test(nonce)) throw new Error("Invalid frame nonce");
  return nonce;
}
