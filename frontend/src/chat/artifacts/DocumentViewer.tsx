import { useCallback, useEffect, useRef, useState } from "react";
import { member, errorText } from "../../bridge/bridge";
import { detectPlatform } from "../../platform/environment";
import { shortcutText } from "../../shell/keyboard";
import { readAttachmentFile, saveAttachmentFile } from "../../storage/attachments";
import type { Attachment } from "../../attachments/attachment";
import { sha256Hex } from "../../attachments/attachment";
import { Markdown } from "../messages/Markdown";
import { ReadDocumentView } from "./ReadDocumentView";
import { openWorkbench, pickViewer, reattachRefusal, saveConflict, viewerSize, type ViewerEntry } from "./artifacts";
import "./artifacts.css";

export interface DocumentViewerProps {
  projectPath?: string | null;
  path?: string | null;
  attachment?: Attachment | null;
  account: string | null;
  sourceData?: { name: string; bytes: ArrayBuffer } | null;
  mode: "preview" | "tab";
  onDirtyChange?: (dirty: boolean) => void;
  onOpenTab?: () => void;
}

type Loaded = {
  name: string;
  viewer: ViewerEntry | null;
  bytes?: ArrayBuffer;
  text?: string;
  size: number;
  modified?: unknown;
  sha256?: string | null;
  truncated?: boolean;
  warning?: string;
  label?: string;
};

type State = { phase: "loading" } | { phase: "error"; message: string } | { phase: "ready"; doc: Loaded };

function bytesFromBase64(base64: string): ArrayBuffer {
  const bin = atob(base64);
  const out = new Uint8Array(bin.length);
  for (let i = 0; i < bin.length; i++) out[i] = bin.charCodeAt(i);
  return out.buffer;
}

function decode(bytes: ArrayBuffer): string {
  return new TextDecoder().decode(bytes);
}

function nameOf(path: string): string {
  return path.replace(/\\/g, "/").split("/").pop() ?? path;
}

async function load(p: DocumentViewerProps): Promise<Loaded> {
  if (p.sourceData) {
    const viewer = pickViewer(p.sourceData.name);
    const doc: Loaded = { name: p.sourceData.name, viewer, bytes: p.sourceData.bytes, size: p.sourceData.bytes.byteLength };
    if (viewer?.source === "text") doc.text = decode(p.sourceData.bytes);
    return doc;
  }
  const a = p.attachment;
  if (a) {
    const viewer = pickViewer(a.name);
    const storage = a.storageId;
    // a stored original under the storage id must be there; one under the plain id may be missing
    const file = storage ? await readAttachmentFile(p.account, storage) : a.id ? await readAttachmentFile(p.account, a.id).catch(() => null) : null;
    if (file) return { name: a.name, viewer, bytes: file.bytes, size: file.bytes.byteLength, ...(viewer?.source === "text" ? { text: decode(file.bytes) } : {}) };
    const readBytes = member("projectReadBytes");
    if (a.path && readBytes && /^(\/|[A-Za-z]:[\\/])/.test(a.path) && !a.path.split(/[\\/]/).includes("..")) {
      const slash = Math.max(a.path.lastIndexOf("/"), a.path.lastIndexOf("\\"));
      const answer = (await readBytes(a.path.slice(0, slash) || "/", a.path.slice(slash + 1))) as { base64: string; size: number; modified: unknown };
      const bytes = bytesFromBase64(answer.base64);
      return { name: a.name, viewer, bytes, size: answer.size, modified: answer.modified, ...(viewer?.source === "text" ? { text: decode(bytes) } : {}) };
    }
    if (a.sheetPreview) {
      const text = a.sheetPreview.rows.map((r) => r.join("\t")).join("\n");
      return { name: a.name, viewer: pickViewer("cells.txt"), text, size: a.size, label: "Сохранённые ячейки", warning: "Показаны только ранее сохранённые ячейки. Чтобы открыть всю книгу, выберите её оригинал." };
    }
    return {
      name: a.name,
      viewer: pickViewer("text.txt"),
      text: a.content,
      size: a.size,
      label: "Сохранённый текст",
      warning: a.content ? "Сохранён извлечённый текст. Для просмотра оригинала прикрепите файл заново." : "Оригинал вложения недоступен. Прикрепите файл заново.",
    };
  }
  if (!p.projectPath || !p.path) throw new Error("Локальный файл недоступен.");
  const name = nameOf(p.path);
  const viewer = pickViewer(name);
  if (viewer?.source === "bytes") {
    const readBytes = member("projectReadBytes");
    if (!readBytes) throw new Error("Локальный файл недоступен.");
    const answer = (await readBytes(p.projectPath, p.path)) as { base64: string; size: number; modified: unknown };
    return { name, viewer, bytes: bytesFromBase64(answer.base64), size: answer.size, modified: answer.modified };
  }
  const readFile = member("projectReadFile");
  if (!readFile) throw new Error("Локальный файл недоступен.");
  const answer = (await readFile(p.projectPath, p.path, undefined)) as { content: string; size: number; modified: unknown; truncated: boolean; binary: boolean; sha256?: string | null };
  if (answer.binary) {
    const bytesViewer = pickViewer(name, true);
    const readBytes = member("projectReadBytes");
    if (bytesViewer && readBytes) {
      const b = (await readBytes(p.projectPath, p.path)) as { base64: string; size: number; modified: unknown };
      return { name, viewer: bytesViewer, bytes: bytesFromBase64(b.base64), size: b.size, modified: b.modified };
    }
    return { name, viewer: null, size: answer.size, modified: answer.modified };
  }
  return { name, viewer, text: answer.content, size: answer.size, modified: answer.modified, truncated: answer.truncated, sha256: answer.sha256 ?? null };
}

const isHtml = (path: string) => /\.html?$/i.test(path);

function ImageView({ bytes, name }: { bytes: ArrayBuffer; name: string }) {
  const [url, setUrl] = useState<string | null>(null);
  useEffect(() => {
    const ext = name.split(".").pop()?.toLowerCase() ?? "png";
    const type = ext === "jpg" ? "image/jpeg" : ext === "svg" ? "image/svg+xml" : `image/${ext}`;
    const u = URL.createObjectURL(new Blob([bytes], { type }));
    setUrl(u);
    return () => URL.revokeObjectURL(u);
  }, [bytes, name]);
  return url ? <img className="viewer-image" src={url} alt={name} /> : null;
}

/** Opens a project file or an attachment in the viewer its type asks for; text files can be edited and saved. */
export function DocumentViewer(props: DocumentViewerProps) {
  const { projectPath, path, attachment, account, mode, onDirtyChange } = props;
  const [state, setState] = useState<State>({ phase: "loading" });
  const [text, setText] = useState("");
  const [saving, setSaving] = useState<"idle" | "saving" | "saved" | "conflict">("idle");
  const [saveError, setSaveError] = useState<string | null>(null);
  const [reattach, setReattach] = useState<string | null>(null);
  const [reload, setReload] = useState(0);
  const [partial, setPartial] = useState(false);
  const [pageError, setPageError] = useState<string | null>(null);
  const generation = useRef(0);
  const picker = useRef<HTMLInputElement>(null);

  useEffect(() => {
    const mine = ++generation.current;
    setState({ phase: "loading" });
    setSaving("idle");
    setPartial(false);
    load(props).then(
      (doc) => {
        if (mine !== generation.current) return;
        setState({ phase: "ready", doc });
        setText(doc.text ?? "");
      },
      (error) => mine === generation.current && setState({ phase: "error", message: errorText(error) }),
    );
    // a load is restarted only when what is shown changes
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [projectPath, path, attachment?.id, attachment?.storageId, account, props.sourceData, reload]);

  const doc = state.phase === "ready" ? state.doc : null;
  const editable = !!doc && mode === "tab" && !!doc.viewer?.editable && !doc.truncated && !!projectPath && !!path && !attachment;
  const dirty = editable && text !== (doc?.text ?? "");
  useEffect(() => onDirtyChange?.(dirty), [dirty, onDirtyChange]);

  const write = useCallback(
    async (force: boolean) => {
      if (!doc || !projectPath || !path) return;
      const readFile = member("projectReadFile");
      const writeFile = member("projectWriteFile");
      if (!readFile || !writeFile) return;
      setSaving("saving");
      setSaveError(null);
      try {
        const now = (await readFile(projectPath, path, undefined)) as { content: string; modified: unknown; sha256?: string | null };
        if (!force && saveConflict({ content: doc.text ?? "", modified: doc.modified }, now)) {
          setSaving("conflict");
          return;
        }
        await writeFile(projectPath, path, text, "overwrite", now.sha256 ?? "absent");
        const after = (await readFile(projectPath, path, undefined)) as { content: string; size: number; modified: unknown; sha256?: string | null };
        setState({ phase: "ready", doc: { ...doc, text: after.content, size: after.size, modified: after.modified, sha256: after.sha256 ?? null } });
        setText(after.content);
        setSaving("saved");
      } catch (error) {
        setSaving("idle");
        setSaveError(`Не сохранено: ${errorText(error)}`);
      }
    },
    [doc, path, projectPath, text],
  );

  const chooseOriginal = async (file: File) => {
    if (!attachment) return;
    setReattach("Подключаю…");
    try {
      const bytes = await file.arrayBuffer();
      const refusal = reattachRefusal({ name: file.name, size: file.size, sha256: await sha256Hex(bytes) }, attachment);
      if (refusal) {
        setReattach(refusal);
        return;
      }
      await saveAttachmentFile(account, attachment.storageId || attachment.id, { bytes, name: file.name, mimeType: file.type || attachment.mimeType });
      setReattach(null);
      setReload((n) => n + 1);
    } catch {
      setReattach("Не удалось подключить оригинал.");
    }
  };

  const download = () => {
    if (!doc) return;
    const blob = doc.bytes ? new Blob([doc.bytes]) : new Blob([text], { type: "text/plain" });
    const url = URL.createObjectURL(blob);
    const a = document.createElement("a");
    a.href = url;
    a.download = doc.name;
    a.click();
    setTimeout(() => URL.revokeObjectURL(url), 1000);
  };

  // the page is served by the core's own local page server, never from a file: address
  const openInBrowser = async () => {
    setPageError(null);
    const localUrl = member("browserLocalUrl");
    if (!projectPath || !path) return;
    try {
      if (!localUrl) throw new Error("Локальный файл недоступен.");
      const url = await localUrl(`${projectPath.replace(/[\\/]+$/, "")}/${path}`);
      if (typeof url !== "string" || !/^https?:\/\//i.test(url)) throw new Error("Локальный файл недоступен.");
      openWorkbench({ kind: "browser", url });
    } catch (error) {
      setPageError(errorText(error));
    }
  };

  const showPick = !!attachment && (state.phase === "error" || !!doc?.warning);
  return (
    <div className={`doc-viewer ${mode === "tab" ? "in-tab" : "in-preview"}`} data-testid="document-viewer">
      <div className="viewer-head">
        <span className="viewer-name" data-no-translate>{doc?.name ?? attachment?.name ?? (path ? nameOf(path) : "")}</span>
        {doc ? (
          <span className="viewer-meta muted">
            {doc.label ?? doc.viewer?.label ?? ""} · {viewerSize(doc.size)}
            {doc.truncated || partial ? " · показано начало" : ""}
          </span>
        ) : null}
        <span className="viewer-actions">
          {doc && (doc.bytes || doc.text !== undefined) ? (
            <button type="button" onClick={download}>Скачать</button>
          ) : null}
          {projectPath && path && isHtml(path) ? (
            <button type="button" onClick={() => void openInBrowser()}>Открыть в браузере панели</button>
          ) : null}
          {projectPath && path ? (
            <button type="button" onClick={() => setReload((n) => n + 1)}>Перечитать с диска</button>
          ) : null}
          {mode === "preview" && props.onOpenTab ? (
            <button type="button" onClick={props.onOpenTab}>{doc?.viewer?.editable ? "Открыть в редакторе" : "Открыть во вкладке"}</button>
          ) : null}
          {editable ? (
            <button type="button" disabled={!dirty || saving === "saving"} onClick={() => void write(false)} data-testid="viewer-save">
              {saving === "saving" ? "Сохраняю…" : saving === "saved" && !dirty ? "Сохранено" : (
                <>
                  Сохранить <span data-no-translate>({shortcutText("⌘S", detectPlatform() === "macos")})</span>
                </>
              )}
            </button>
          ) : null}
          {showPick ? (
            <>
              <input ref={picker} type="file" hidden onChange={(e) => { const f = e.currentTarget.files?.[0]; e.currentTarget.value = ""; if (f) void chooseOriginal(f); }} />
              <button type="button" onClick={() => picker.current?.click()}>{reattach === "Подключаю…" ? "Подключаю…" : "Выбрать оригинал"}</button>
            </>
          ) : null}
        </span>
      </div>
      {reattach && reattach !== "Подключаю…" ? <div className="error-text" role="alert">{reattach}</div> : null}
      {saving === "conflict" ? (
        <div className="viewer-conflict" role="alert">
          Файл изменился на диске, пока был открыт.
          <button type="button" onClick={() => void write(true)}>Перезаписать моим</button>
          <button type="button" onClick={() => setReload((n) => n + 1)}>Взять с диска</button>
        </div>
      ) : null}
      {saveError ? <div className="error-text" role="alert">{saveError}</div> : null}
      {pageError ? <div className="error-text" role="alert">{pageError}</div> : null}
      {doc?.warning ? <div className="viewer-warning muted">{doc.warning}</div> : null}
      <div className="viewer-body">
        {state.phase === "loading" ? <div className="muted">Открываю файл…</div> : null}
        {state.phase === "error" ? <div className="error-text" role="alert">Не удалось открыть файл: {state.message}</div> : null}
        {doc ? <ViewerBody doc={doc} text={text} editable={editable} onText={setText} onSave={() => void write(false)} onPartial={setPartial} /> : null}
      </div>
    </div>
  );
}

function ViewerBody({
  doc,
  text,
  editable,
  onText,
  onSave,
  onPartial,
}: {
  doc: Loaded;
  text: string;
  editable: boolean;
  onText: (t: string) => void;
  onSave: () => void;
  onPartial: (partial: boolean) => void;
}) {
  const v = doc.viewer;
  if (v?.id === "image" && doc.bytes) return <ImageView bytes={doc.bytes} name={doc.name} />;
  if ((v?.id === "pdf" || v?.id === "docx" || v?.id === "office" || v?.id === "presentation") && doc.bytes)
    return <ReadDocumentView viewerId={v.id} name={doc.name} bytes={doc.bytes} onPartial={onPartial} />;
  if (v?.id === "markdown" && !editable) return <Markdown text={text} />;
  if (v && v.source === "text") {
    return (
      <textarea
        className="viewer-text"
        value={text}
        readOnly={!editable}
        spellCheck={false}
        data-testid="viewer-text"
        onChange={(e) => onText(e.currentTarget.value)}
        onKeyDown={(e) => {
          if ((e.metaKey || e.ctrlKey) && e.key.toLowerCase() === "s") {
            e.preventDefault();
            onSave();
          }
        }}
      />
    );
  }
  return (
    <div className="muted">
      {"Для этого формата просмотра пока нет. "}
      {doc.bytes ? "Оригинал можно скачать кнопкой вверху." : ""}
    </div>
  );
}
