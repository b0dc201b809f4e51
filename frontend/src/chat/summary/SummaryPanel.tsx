import { useEffect, useMemo, useState } from "react";
import { member } from "../../bridge/bridge";
import { readText, writeText, removeKey } from "../../storage/local";
import {
  breakdownNotes, collect, contextBreakdown, NO_REQUESTS, SUMMARY_PINNED_KEY,
  type CollectedItem, type ContextBudget, type SummaryMessage,
} from "./collect";
import "./summary.css";

export interface SummaryPanelProps {
  projectPath: string | null;
  projectName?: string | null;
  messages: SummaryMessage[];
  budget: ContextBudget | null;
  onOpenChanges?: () => void;
  onOpenSources?: () => void;
  onOpenItem?: (item: CollectedItem) => void;
  onHide: () => void;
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
export function SummaryPanel({ projectPath, projectName, messages, budget, onOpenChanges, onOpenSources, onOpenItem, onHide }: SummaryPanelProps) {
  const collection = useMemo(() => collect(messages), [messages]);
  const changes = useProjectChanges(projectPath);
  const [pinned, setPinned] = useSummaryPinned();
  const breakdown = budget ? contextBreakdown(budget) : null;
  return (
    <aside className="chat-summary" data-testid="chat-summary" aria-label="Сводка чата">
      <header className="summary-head">
        <strong data-no-translate={!!projectName || undefined}>{projectName || "Файлы чата"}</strong>
        <button type="button" onClick={() => setPinned(!pinned)}>{pinned ? "Открепить сводку" : "Закрепить сводку"}</button>
        <button type="button" onClick={onHide}>Скрыть сводку</button>
      </header>
      {changes ? (
        <button type="button" className="summary-changes" onClick={onOpenChanges}>
          Изменения <span className="plus">+{changes.added}</span> <span className="minus">−{changes.removed}</span>
        </button>
      ) : null}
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
      {collection.activity.map((a) =>
        "pluginId" in a ? (
          <div key={a.pluginId} className="muted" data-no-translate>
            {a.title} · {a.uses.reduce((n, u) => n + u.count, 0)}
          </div>
        ) : (
          <div key="web" className="muted">
            {a.title}: {a.searches} · {a.pages}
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
