// The contents of the workbench tabs that this program's own commands serve.
import { useEffect, useRef, useState, type ReactElement } from "react";
import { errorText, member } from "../../bridge/bridge";
import { DocumentViewer } from "../artifacts/DocumentViewer";
import type { Tab, TabKind, TabParams } from "../../layout/layout";
import { BOTTOM_MENU, sourceTarget, TAB_KINDS } from "../../layout/layout";
import { BrowserTab } from "./BrowserTab";
import { BoardTab, DrawTab, NoteTab, NotesTab } from "./MaterialTabs";
import { SideChat } from "./SideChat";
import type { ChatSource, TabContext } from "./tabContext";
import { TerminalTab } from "./TerminalTab";
import { subscribe } from "./panelEvents";
import { diffLines } from "./diffText";
import { LexTab } from "../lex/LexTabs";
import { EnvironmentTab } from "./EnvironmentTab";
import { Icon } from "../../icons/icons";

export type { ChatSource, TabContext } from "./tabContext";

// Escape sequences of colours and cursor moves have no place in a plain text view.
const ANSI = /\u001b\[[0-9;?]*[ -/]*[@-~]|\u001b\][^\u0007]*\u0007|\u001b[()][0-9A-Za-z]/g;
const OUTPUT_LIMIT = 200_000;

function appendOutput(old: string, data: string): string {
  const next = old + data.replace(ANSI, "").replace(/\r\n/g, "\n").replace(/\r/g, "");
  return next.length > OUTPUT_LIMIT ? next.slice(next.length - OUTPUT_LIMIT) : next;
}

export function TestsTab({ tab, ctx }: { tab: Tab; ctx: TabContext }) {
  const cwd = tab.params.projectPath ?? ctx.projectPath ?? "";
  const [command, setCommand] = useState("npm test");
  const [output, setOutput] = useState("");
  const [status, setStatus] = useState<string | null>(null);
  const [running, setRunning] = useState(false);
  const run = useRef<string>("");
  useEffect(() => {
    const offOut = subscribe("onTestsOutput", (p) => p.id === tab.id && p.run === run.current && setOutput((o) => appendOutput(o, String(p.data ?? ""))));
    const offExit = subscribe("onTestsExit", (p) => {
      if (p.id !== tab.id || p.run !== run.current) return;
      setRunning(false);
      setStatus(p.stopped ? "Остановлено" : p.code === 0 ? "Тесты прошли" : `Код выхода: ${p.code ?? "—"}`);
    });
    return () => {
      offOut();
      offExit();
    };
  }, [tab.id]);
  const start = async () => {
    const runTests = member("testsRun");
    if (!runTests) return setStatus("Тесты доступны только в приложении.");
    if (!cwd) return setStatus("Выберите папку проекта.");
    run.current = `run-${Date.now().toString(36)}`;
    setOutput("");
    setStatus(null);
    setRunning(true);
    try {
      await runTests(tab.id, run.current, cwd, command);
    } catch (e) {
      setRunning(false);
      setStatus(errorText(e));
    }
  };
  return (
    <div className="tab-tests">
      <div className="tab-row">
        <input value={command} onChange={(e) => setCommand(e.currentTarget.value)} aria-label="Команда тестов" data-no-translate />
        {running ? (
          <button type="button" onClick={() => void member("testsStop")?.(tab.id)}>Остановить</button>
        ) : (
          <button type="button" onClick={() => void start()}>Запустить</button>
        )}
      </div>
      {status ? <div className="muted" role="status">{status}</div> : null}
      <pre className="terminal-output">{output}</pre>
    </div>
  );
}

interface ChangedFile {
  path: string;
  status: string;
  additions: number | null;
  deletions: number | null;
}

export function ChangesTab({ tab, ctx }: { tab: Tab; ctx: TabContext }) {
  const folder = tab.params.projectPath ?? ctx.projectPath ?? "";
  const [files, setFiles] = useState<ChangedFile[] | null>(null);
  const [note, setNote] = useState<string | null>(null);
  const [diff, setDiff] = useState<{ file: string; text: string; note?: boolean } | null>(null);
  const [tick, setTick] = useState(0);
  useEffect(() => {
    const changes = member("projectChanges");
    if (!changes || !folder) {
      setNote(folder ? "Изменения доступны только в приложении." : "Выберите папку проекта.");
      return;
    }
    let live = true;
    changes(folder).then(
      (r: { repository?: boolean; files?: ChangedFile[] }) => {
        if (!live) return;
        if (!r?.repository) setNote("Папка не является репозиторием git.");
        else {
          setNote(null);
          setFiles(r.files ?? []);
        }
      },
      (e: unknown) => live && setNote(errorText(e)),
    );
    return () => {
      live = false;
    };
  }, [folder, tick, ctx.visible]);
  const show = async (file: string) => {
    try {
      const r = (await member("projectFileDiff")?.(folder, file)) as { diff?: string; binary?: boolean } | undefined;
      if (r?.binary || !r?.diff) setDiff({ file, text: r?.binary ? "Двоичный файл." : "Различий в тексте нет.", note: true });
      else setDiff({ file, text: r.diff });
    } catch (e) {
      setDiff({ file, text: errorText(e), note: true });
    }
  };
  return (
    <div className="tab-changes">
      <div className="tab-row">
        <button type="button" onClick={() => setTick((n) => n + 1)}>Обновить</button>
      </div>
      {note ? <div className="muted">{note}</div> : null}
      {files && !files.length && !note ? <div className="muted">Изменений нет.</div> : null}
      <ul className="file-list">
        {(files ?? []).map((f) => (
          <li key={f.path}>
            <button type="button" onClick={() => void show(f.path)} data-no-translate>
              <span className="file-status">{f.status}</span> {f.path}
            </button>
            <span className="muted">
              {f.additions === null ? "—" : `+${f.additions}`} {f.deletions === null ? "" : `−${f.deletions}`}
            </span>
          </li>
        ))}
      </ul>
      {diff ? (
        <div className="diff-view">
          <div className="viewer-name" data-no-translate>{diff.file}</div>
          {diff.note ? (
            <div className="muted">{diff.text}</div>
          ) : (
            <pre className="terminal-output git-diff" data-no-translate>
              {diffLines(diff.text).map((l, i) => (
                <span key={i} className={`diff-${l.kind}`}>
                  {l.text + "\n"}
                </span>
              ))}
            </pre>
          )}
        </div>
      ) : null}
    </div>
  );
}

interface DirEntry {
  name: string;
  path: string;
  dir: boolean;
  size: number | null;
}

export function FilesTab({ tab, ctx }: { tab: Tab; ctx: TabContext }) {
  const folder = tab.params.projectPath ?? ctx.projectPath ?? "";
  const [relative, setRelative] = useState("");
  const [entries, setEntries] = useState<DirEntry[]>([]);
  const [note, setNote] = useState<string | null>(null);
  useEffect(() => {
    const list = member("projectListDir");
    if (!list || !folder) {
      setNote(folder ? "Файлы доступны только в приложении." : "Выберите папку проекта.");
      return;
    }
    let live = true;
    list(folder, relative).then(
      (r: DirEntry[] | { entries?: DirEntry[] }) => {
        if (!live) return;
        const items = Array.isArray(r) ? r : r?.entries ?? [];
        setEntries([...items].sort((a, b) => Number(b.dir) - Number(a.dir) || a.name.localeCompare(b.name)));
        setNote(null);
      },
      (e: unknown) => live && setNote(errorText(e)),
    );
    return () => {
      live = false;
    };
  }, [folder, relative]);
  const up = relative.includes("/") ? relative.slice(0, relative.lastIndexOf("/")) : "";
  return (
    <div className="tab-files">
      <div className="tab-row muted" data-no-translate>{relative || folder}</div>
      {note ? <div className="muted">{note}</div> : null}
      <ul className="file-list" data-testid="files-list">
        {relative ? (
          <li>
            <button type="button" onClick={() => setRelative(up)}>..</button>
          </li>
        ) : null}
        {entries.map((e) => (
          <li key={e.path}>
            <button
              type="button"
              data-no-translate
              onClick={() => (e.dir ? setRelative(e.path) : ctx.openMaterial("file", { projectPath: folder, path: e.path }))}
            >
              {e.dir ? <Icon name="folder" size={14} /> : null}
              {e.dir ? " " : ""}
              {e.name}
            </button>
          </li>
        ))}
      </ul>
    </div>
  );
}

export function FileTab({ tab, ctx }: { tab: Tab; ctx: TabContext }) {
  return (
    <DocumentViewer
      projectPath={tab.params.projectPath ?? ctx.projectPath}
      path={tab.params.path ?? null}
      account={ctx.account}
      mode="tab"
      onDirtyChange={(dirty) => ctx.reportDirty(tab.id, dirty)}
    />
  );
}

export function NewTabPage({ tab, ctx }: { tab: Tab; ctx: TabContext }) {
  return (
    <div className="tab-new">
      {BOTTOM_MENU.map((kind) => (
        <button key={kind} type="button" onClick={() => ctx.openMaterial(kind, ctx.projectPath ? { projectPath: ctx.projectPath } : {}, tab.id)}>
          {TAB_KINDS[kind].label}
        </button>
      ))}
    </div>
  );
}

function SourceList({ title, items, ctx }: { title: string; items: ChatSource[]; ctx: TabContext }) {
  if (!items.length) return null;
  return (
    <>
      <div className="viewer-name">{title}</div>
      <ul className="file-list">
        {items.map((s) => (
          <li key={`${s.kind}:${s.ref}`}>
            <button
              type="button"
              data-no-translate
              title={s.ref}
              onClick={() => {
                const target = sourceTarget(s, ctx.projectPath);
                ctx.openMaterial(target.kind, target.params);
              }}
            >
              {s.title}
            </button>
          </li>
        ))}
      </ul>
    </>
  );
}

export function SourcesTab({ ctx }: { tab: Tab; ctx: TabContext }) {
  const sources = ctx.sources ?? [];
  if (!sources.length) return <div className="muted">В этом чате пока нет источников.</div>;
  return (
    <div className="tab-sources" data-testid="sources-tab">
      <SourceList title="Все источники чата" items={sources.filter((s) => !s.found)} ctx={ctx} />
      <SourceList title="Найденные страницы" items={sources.filter((s) => s.found)} ctx={ctx} />
    </div>
  );
}

export function SourceTab({ tab, ctx }: { tab: Tab; ctx: TabContext }) {
  const found = (ctx.sources ?? []).find((s) => s.ref === tab.params.sourceRef);
  if (!found) return <div className="muted">Источник больше не доступен в этом чате.</div>;
  return (
    <div className="tab-source">
      <div className="viewer-name" data-no-translate>{found.title}</div>
      <div className="muted" data-no-translate>{found.ref}</div>
    </div>
  );
}

export function SideChatTab({ tab, ctx }: { tab: Tab; ctx: TabContext }) {
  if (!ctx.sideChat) return <div className="muted" role="status">not_built: {TAB_KINDS.chat.label}</div>;
  return <SideChat tabId={tab.id} account={ctx.account} options={ctx.sideChat} onTitle={ctx.onTitle} />;
}

/** Kinds whose contents another part of the program brings; until then the tab says so. */
export function UnbuiltTab({ tab }: { tab: Tab; ctx: TabContext }) {
  return <div className="muted" role="status">not_built: {TAB_KINDS[tab.kind].label}</div>;
}

export const TAB_CONTENT: Partial<Record<TabKind, (p: { tab: Tab; ctx: TabContext }) => ReactElement>> = {
  terminal: TerminalTab,
  tests: TestsTab,
  changes: ChangesTab,
  files: FilesTab,
  browser: BrowserTab,
  file: FileTab,
  newtab: NewTabPage,
  sources: SourcesTab,
  source: SourceTab,
  notes: NotesTab,
  note: NoteTab,
  draw: DrawTab,
  board: BoardTab,
  chat: SideChatTab,
  lex: LexTab,
  plan: LexTab,
  environment: EnvironmentTab,
};
