import { useEffect, useMemo, useRef, useState } from "react";
import { member } from "../../bridge/bridge";
import { readText, writeText, removeKey } from "../../storage/local";
import {
  breakdownNotes, collect, contextBreakdown, NO_REQUESTS, SUMMARY_PINNED_KEY,
  type CollectedItem, type ContextBudget, type SummaryMessage,
} from "./collect";
import { planView } from "./plan";
import "./summary.css";
import { POPUP_LAYER } from "../../shell/modalLayer";

export interface SummaryPanelProps {
  projectPath: string | null;
  projectName?: string | null;
  messages: SummaryMessage[];
  budget: ContextBudget | null;
  onOpenChanges?: () => void;
  onOpenSources?: () => void;
  onOpenItem?: (item: CollectedItem) => void;
  onHide: () => void;
  /** The newest run of the chat, for the plan of its task. */
  agentRun?: unknown;
  onOpenFolder?: () => void;
  /** Moves the chat into a worktree of its project. */
  onWorktree?: () => Promise<void> | void;
  onAttachFiles?: (files: File[]) => void;
}

const pane = (detail: Record<string, unknown>) => window.dispatchEvent(new CustomEvent("velquin:open-side-pane", { detail }));

function SummaryMenu({ projectPath, pinned, onPin, onOpenFolder, onWorktree }: {
  projectPath: string | null;
  pinned: boolean;
  onPin: () => void;
  onOpenFolder?: () => void;
  onWorktree?: () => Promise<void> | void;
}) {
  const [open, setOpen] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const item = (label: string, run: () => unknown) => (
    <button
      type="button"
      role="menuitem"
      onClick={async () => {
        setOpen(false);
        setError(null);
        try {
          await run();
        } catch (e) {
          setError(e instanceof Error ? e.message : String(e));
        }
      }}
    >
      {label}
    </button>
  );
  return (
    <span className="summary-menu">
      <button type="button" aria-haspopup="menu" aria-expanded={open} aria-label="Меню сводки" onClick={() => setOpen(!open)} data-testid="summary-menu">
        ⋯
      </button>
      {open ? (
        <span className="summary-menu-list" role="menu" {...POPUP_LAYER}>
          {projectPath ? (
            <>
              {item("Настроить локальное окружение", () => pane({ kind: "environment", params: { projectPath, action: "setup" } }))}
              {item("Открыть терминал", () => pane({ kind: "terminal" }))}
              {onWorktree ? item("Переместить в рабочее дерево", () => onWorktree()) : null}
            </>
          ) : null}
          {item(pinned ? "Открепить сводку" : "Закрепить сводку", onPin)}
          {projectPath && onOpenFolder ? item("Открыть папку проекта", onOpenFolder) : null}
        </span>
      ) : null}
      {error ? <span className="error-text" role="alert">{error}</span> : null}
    </span>
  );
}

function PlanSection({ agentRun }: { agentRun: unknown }) {
  const plan = useMemo(() => planView(agentRun), [agentRun]);
  const [open, setOpen] = useState(false);
  const pending = plan?.question?.state === "Ожидает ответа";
  // a question that comes up opens the plan again
  useEffect(() => {
    if (pending) setOpen(true);
  }, [pending]);
  if (!plan) return null;
  return (
    <section className="summary-plan" data-testid="summary-plan">
      <button type="button" className="summary-title" aria-expanded={open} onClick={() => setOpen(!open)}>
        <span>План</span> <span className="muted">{`${plan.done}/${plan.total}`}</span>
      </button>
      {open ? (
        <>
          {plan.question ? (
            <div className="summary-plan-question">
              <span className="muted">{plan.question.state}</span> <span data-no-translate>{plan.question.text}</span>
            </div>
          ) : null}
          <ol className="summary-plan-steps">
            {plan.steps.map((s, i) => (
              <li key={i}>
                <span data-no-translate>{s.title}</span> <span className="muted">{s.state}</span>
              </li>
            ))}
          </ol>
        </>
      ) : null}
    </section>
  );
}

export function useSummaryPinned(): [boolean, (pinned: boolean) => void] {
  const [pinned, setPinned] = useState(() => readText(SUMMARY_PINNED_KEY) === "1");
  return [
    pinned,
    (p: boolean) => {
      if (p) writeText(SUMMARY_PINNED_KEY, "1");
      else removeKey(SUMMARY_PINNED_KEY);
      setPinned(p);
    },
  ];
}

function useProjectChanges(projectPath: string | null): { added: number; removed: number } | null {
  const [sums, setSums] = useState<{ added: number; removed: number } | null>(null);
  const [tick, setTick] = useState(0);
  useEffect(() => {
    const refresh = () => setTick((n) => n + 1);
    const onChanges = (e: Event) => {
      const folder = (e as CustomEvent<{ projectPath?: string; path?: string }>).detail;
      if (!folder || folder.projectPath === projectPath || folder.path === projectPath) refresh();
    };
    window.addEventListener("focus", refresh);
    window.addEventListener("velquin:project-changes", onChanges);
    return () => {
      window.removeEventListener("focus", refresh);
      window.removeEventListener("velquin:project-changes", onChanges);
    };
  }, [projectPath]);
  useEffect(() => {
    const changes = member("projectChanges");
    if (!projectPath || !changes) return setSums(null);
    let live = true;
    changes(projectPath).then(
      (r: { repository?: boolean; files?: { additions?: number | null; deletions?: number | null }[] }) => {
        if (!live) return;
        if (!r?.repository) return setSums(null);
        let added = 0;
        let removed = 0;
        for (const f of r.files ?? []) {
          added += f.additions ?? 0;
          removed += f.deletions ?? 0;
        }
        setSums({ added, removed });
      },
      () => live && setSums(null),
    );
    return () => {
      live = false;
    };
  }, [projectPath, tick]);
  return sums;
}

/** "Сводка чата": changes, context usage, results and sources of the conversation. */
export function SummaryPanel(props: SummaryPanelProps) {
  const { projectPath, projectName, messages, budget, onOpenChanges, onOpenSources, onOpenItem, onHide } = props;
  const collection = useMemo(() => collect(messages), [messages]);
  const changes = useProjectChanges(projectPath);
  const [pinned, setPinned] = useSummaryPinned();
  const breakdown = budget ? contextBreakdown(budget) : null;
  const picker = useRef<HTMLInputElement>(null);
  return (
    <aside className="chat-summary" data-testid="chat-summary" aria-label="Сводка чата">
      <header className="summary-head">
        <strong data-no-translate={!!projectName || undefined}>{projectName || "Файлы чата"}</strong>
        <SummaryMenu projectPath={projectPath} pinned={pinned} onPin={() => setPinned(!pinned)} onOpenFolder={props.onOpenFolder} onWorktree={props.onWorktree} />
        <button type="button" onClick={onHide}>Скрыть сводку</button>
      </header>
      {changes ? (
        <button type="button" className="summary-changes" onClick={onOpenChanges}>
          Изменения <span className="plus">+{changes.added}</span> <span className="minus">−{changes.removed}</span>
        </button>
      ) : null}
      {props.agentRun ? <PlanSection agentRun={props.agentRun} /> : null}
      <section>
        {breakdown ? (
          <>
            <div>
              Использовано: {breakdown.used} / {breakdown.limit}
            </div>
            <div className="summary-bar">
              {breakdown.rows.map((r) => (
                <span key={r.id} className={`bar-${r.id}`} style={{ width: `${r.percent}%` }} title={`${r.label}: ${r.tokens}`} />
              ))}
            </div>
            <ul className="summary-rows">
              {breakdown.rows.map((r) => (
                <li key={r.id}>
                  {r.label} <span className="muted">{r.tokens} · {r.percent.toFixed(1)}%</span>
                </li>
              ))}
            </ul>
            {breakdownNotes(breakdown).map((n) => (
              <div key={n} className="muted">{n}</div>
            ))}
          </>
        ) : (
          <div className="muted">{NO_REQUESTS}</div>
        )}
      </section>
      <ItemList title="Результаты" items={collection.results} onOpen={onOpenItem} />
      <ItemList title="Источники" items={collection.sources} onOpen={onOpenItem} onAll={onOpenSources} />
      {props.onAttachFiles ? (
        <>
          <input
            ref={picker}
            type="file"
            multiple
            hidden
            onChange={(e) => {
              const files = Array.from(e.currentTarget.files ?? []);
              e.currentTarget.value = "";
              if (files.length) props.onAttachFiles!(files);
            }}
          />
          <button type="button" className="summary-attach" onClick={() => picker.current?.click()}>
            Прикрепить файлы или подключить приложения
          </button>
        </>
      ) : null}
      {collection.activity.map((a) =>
        "pluginId" in a ? (
          <div key={a.pluginId} className="muted summary-plugin">
            <div data-no-translate>{a.title}</div>
            {a.uses.map((u) => (
              <div key={u.name} data-no-translate>{`${u.name} · ${u.count}`}</div>
            ))}
          </div>
        ) : (
          <div key="web" className="muted">
            <span>{a.title}</span>: <span data-no-translate>{`${a.searches} · ${a.pages} · ${a.found}`}</span>
          </div>
        ),
      )}
    </aside>
  );
}

function ItemList({ title, items, onOpen, onAll }: { title: string; items: CollectedItem[]; onOpen?: (i: CollectedItem) => void; onAll?: () => void }) {
  if (!items.length) return null;
  return (
    <section>
      <div className="summary-title">{title}</div>
      <ul className="summary-items">
        {items.slice(0, 3).map((i) => (
          <li key={`${i.kind}:${i.ref}`}>
            <button type="button" onClick={() => onOpen?.(i)} data-no-translate>{i.title}</button>
          </li>
        ))}
      </ul>
      {onAll && items.length > 3 ? <button type="button" onClick={onAll}>Показать все</button> : null}
    </section>
  );
}
