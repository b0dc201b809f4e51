// The account's notes and drawings beside the chat: the two lists and one tab per note or board.
import { useEffect, useState } from "react";
import { errorText } from "../../bridge/bridge";
import { displayLocale } from "../../i18n/translate";
import type { Tab } from "../../layout/layout";
import type { TabContext } from "./tabContext";
import {
  boardCounts, boardPreview, filterMaterials, MATERIAL_GONE, materialList, materialTab, noteText, readOutcome,
  type MaterialItem, type MaterialRead,
} from "./materials";

type ListState = { phase: "loading" } | { phase: "error"; message: string } | { phase: "ready"; items: MaterialItem[] };

import { STORES } from "./materialOpen";

function MaterialList({ kind, ctx, tab }: { kind: "note" | "board"; ctx: TabContext; tab: Tab }) {
  const [state, setState] = useState<ListState>({ phase: "loading" });
  const [query, setQuery] = useState("");
  const [tick, setTick] = useState(0);
  const account = ctx.account;
  useEffect(() => {
    let live = true;
    setState({ phase: "loading" });
    STORES[kind].list(account).then(
      (records) => live && setState({ phase: "ready", items: materialList(kind, records) }),
      (e: unknown) => live && setState({ phase: "error", message: errorText(e) }),
    );
    return () => {
      live = false;
    };
    // the list is read again when the tab comes back into view
  }, [kind, account, tick, ctx.visible]);
  const items = state.phase === "ready" ? filterMaterials(state.items, query) : [];
  return (
    <div className={`tab-materials ${kind}`} data-testid={`${tab.kind}-list`}>
      <div className="tab-row">
        <input value={query} onChange={(e) => setQuery(e.currentTarget.value)} placeholder="Поиск" aria-label="Поиск" />
        <button type="button" onClick={() => setTick((n) => n + 1)}>Обновить</button>
      </div>
      {state.phase === "loading" ? <div className="muted">Загрузка…</div> : null}
      {state.phase === "error" ? <div className="error-text" role="alert">{state.message}</div> : null}
      {state.phase === "ready" && !state.items.length ? (
        <div className="muted">{kind === "note" ? "Заметок пока нет." : "Досок пока нет."}</div>
      ) : null}
      <ul className="file-list">
        {items.map((item) => (
          <li key={item.id}>
            <button
              type="button"
              data-no-translate={item.untitled ? undefined : true}
              onClick={() => {
                const t = materialTab(kind, item);
                ctx.openMaterial(t.kind, t.params);
              }}
            >
              {item.title}
            </button>
            {item.updatedAt ? <span className="muted">{new Date(item.updatedAt).toLocaleDateString(displayLocale())}</span> : null}
          </li>
        ))}
      </ul>
    </div>
  );
}

export function NotesTab(p: { tab: Tab; ctx: TabContext }) {
  return <MaterialList kind="note" {...p} />;
}

export function DrawTab(p: { tab: Tab; ctx: TabContext }) {
  return <MaterialList kind="board" {...p} />;
}

function useMaterial(kind: "note" | "board", id: string | undefined, ctx: TabContext, tab: Tab) {
  const [state, setState] = useState<MaterialRead | { phase: "loading" }>({ phase: "loading" });
  const [tick, setTick] = useState(0);
  const account = ctx.account;
  const onTitle = ctx.onTitle;
  useEffect(() => {
    if (!id) {
      setState({ phase: "gone" });
      return;
    }
    let live = true;
    setState({ phase: "loading" });
    STORES[kind].read(account, id).then(
      (record) => {
        if (!live) return;
        const outcome = readOutcome(kind, record);
        setState(outcome);
        if (outcome.phase === "ready" && typeof outcome.record.title === "string" && outcome.record.title.trim())
          onTitle?.(tab.id, outcome.record.title.trim());
      },
      (e: unknown) => live && setState({ phase: "error", message: errorText(e) }),
    );
    return () => {
      live = false;
    };
  }, [kind, id, account, tick, tab.id, onTitle]);
  return [state, () => setTick((n) => n + 1)] as const;
}

function MaterialHead({ title, detail, onReload }: { title: string; detail: string; onReload: () => void }) {
  return (
    <div className="viewer-head">
      <span className="viewer-name" data-no-translate>{title}</span>
      <span className="viewer-meta muted">{detail}</span>
      <span className="viewer-actions">
        <button type="button" onClick={onReload}>Обновить</button>
      </span>
    </div>
  );
}

function NotReady({ state }: { state: MaterialRead | { phase: "loading" } }) {
  if (state.phase === "loading") return <div className="muted">Загрузка…</div>;
  if (state.phase === "gone") return <div className="muted" role="status">{MATERIAL_GONE}</div>;
  if (state.phase === "error") return <div className="error-text" role="alert">{state.message}</div>;
  return null;
}

export function NoteTab({ tab, ctx }: { tab: Tab; ctx: TabContext }) {
  const [state, reload] = useMaterial("note", tab.params.noteId, ctx, tab);
  if (state.phase !== "ready") return <NotReady state={state} />;
  const r = state.record;
  const title = typeof r.title === "string" && r.title.trim() ? r.title.trim() : tab.params.title || "Заметка";
  const text = noteText(r.content);
  return (
    <div className="tab-note" data-testid="note-view">
      <MaterialHead title={title} detail="Velquin Notes · Заметка" onReload={reload} />
      {text ? <div className="note-text" data-no-translate>{text}</div> : <div className="muted">Заметка пуста.</div>}
    </div>
  );
}

export function BoardTab({ tab, ctx }: { tab: Tab; ctx: TabContext }) {
  const [state, reload] = useMaterial("board", tab.params.boardId, ctx, tab);
  if (state.phase !== "ready") return <NotReady state={state} />;
  const r = state.record;
  const title = typeof r.title === "string" && r.title.trim() ? r.title.trim() : tab.params.title || "Доска";
  const preview = boardPreview(r.elements);
  const box = preview.box;
  const pad = box ? Math.max(box.width, box.height) * 0.02 + 2 : 0;
  return (
    <div className="tab-board" data-testid="board-view">
      <MaterialHead title={title} detail={`Velquin Draw · Доска · ${boardCounts(preview)}`} onReload={reload} />
      {box ? (
        <svg
          className="board-preview"
          viewBox={`${box.x - pad} ${box.y - pad} ${box.width + 2 * pad} ${box.height + 2 * pad}`}
          preserveAspectRatio="xMidYMid meet"
          role="img"
          aria-label={title}
        >
          {preview.shapes.map((s, i) =>
            s.arrow ? (
              <line key={i} x1={s.x} y1={s.y} x2={s.x + s.width} y2={s.y + s.height} className="board-arrow" vectorEffect="non-scaling-stroke" />
            ) : s.type === "ellipse" ? (
              <ellipse key={i} cx={s.x + s.width / 2} cy={s.y + s.height / 2} rx={s.width / 2} ry={s.height / 2} className="board-shape" vectorEffect="non-scaling-stroke" />
            ) : s.type === "text" ? null : (
              <rect key={i} x={s.x} y={s.y} width={s.width} height={s.height} className="board-shape" vectorEffect="non-scaling-stroke" />
            ),
          )}
        </svg>
      ) : (
        <div className="muted">Доска пуста.</div>
      )}
      {preview.texts.length ? (
        <ul className="board-texts" data-no-translate>
          {preview.texts.slice(0, 200).map((t, i) => (
            <li key={i}>{t}</li>
          ))}
        </ul>
      ) : null}
    </div>
  );
}
