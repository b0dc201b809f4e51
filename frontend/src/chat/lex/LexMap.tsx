// The project map drawn: a laid-out graph (or a list) of the map's items, one item's details beside
// it, and a person's answer to what the agent proposed. The LEX view and the LEX and plan tabs share it.
import { useEffect, useMemo, useRef, useState } from "react";
import { readText, writeText } from "../../storage/local";
import { KEYS } from "../../storage/keys";
import { explainItem, mapFindings, mapItems, type MapItem } from "../../tools/servers/lexMap";
import { graphItems, layoutMap, planOnly, NODE_HEIGHT, NODE_WIDTH, type Orientation } from "./lexGraph";
import { lexViewKey, lexViewOf } from "../../tools/servers/lexServer";
import { useLexMap } from "./useLexMap";
import "./lex.css";

export interface LexMapProps {
  account: string | null;
  folder: string | null;
  planId?: string;
  revisionId?: string;
  focusNodeId?: string;
  // the caller's own orientation (a tab's); without one, the view's remembered one
  orientation?: Orientation;
  onOrientation?: (o: Orientation) => void;
  // the facts dialog and other actions of the host, drawn in the toolbar
  actions?: React.ReactNode;
}

const KIND_LABEL: Record<string, string> = {
  goal: "Цель",
  criterion: "Критерий",
  fact: "Факт",
  plan: "ТЗ",
  stage: "Этап",
  step: "Шаг",
  assumption: "Допущение",
  node: "Предложение",
};

const STATUS_LABEL: Record<string, string> = {
  todo: "к выполнению",
  active: "в работе",
  done: "выполнен",
  cancelled: "отменён",
  proposed: "ждёт подтверждения",
  confirmed: "подтверждено",
  rejected: "отклонено",
  unverified: "не проверено",
  supported: "подтверждено",
  refuted: "опровергнуто",
};

const statusText = (item: MapItem) => (item.status && !item.status.startsWith("revision ") ? STATUS_LABEL[item.status] ?? item.status : "");

function Detail({ item, explained, onAnswer, busy }: { item: MapItem; explained: ReturnType<typeof explainItem>; onAnswer: (confirm: boolean, reason: string) => void; busy: boolean }) {
  const [reason, setReason] = useState("");
  if (!explained) return null;
  return (
    <aside className="lex-detail" data-testid="lex-detail">
      <div className="muted">
        {KIND_LABEL[item.kind]} · <span data-no-translate>{item.id}</span>
        {statusText(item) ? " · " + statusText(item) : ""}
      </div>
      <h3 data-no-translate>{item.title}</h3>
      {item.text && item.text !== item.title ? <p className="lex-text" data-no-translate>{item.text}</p> : null}
      {explained.dependsOn.length ? (
        <>
          <div className="muted">Опирается на</div>
          <ul>{explained.dependsOn.map((d) => <li key={d.id} data-no-translate>{"title" in d ? d.title : d.id}</li>)}</ul>
        </>
      ) : null}
      {explained.dependents.length ? (
        <>
          <div className="muted">На него опираются</div>
          <ul>{explained.dependents.map((d) => <li key={d.id} data-no-translate>{d.title}</li>)}</ul>
        </>
      ) : null}
      {explained.findings.map((f) => (
        <div key={f.kind} className="lex-finding" role="note">{f.text}</div>
      ))}
      {item.kind === "node" && item.status === "proposed" ? (
        <div className="lex-answer">
          <button type="button" className="btn small primary" disabled={busy} onClick={() => onAnswer(true, "")}>Подтвердить</button>
          <input className="text-input" value={reason} onChange={(e) => setReason(e.currentTarget.value)} placeholder="Причина отказа" aria-label="Причина отказа" maxLength={8000} />
          <button type="button" className="btn small danger" disabled={busy} onClick={() => onAnswer(false, reason)}>Отклонить</button>
        </div>
      ) : null}
    </aside>
  );
}

function Graph({ items, layout, selected, focus, onSelect }: { items: MapItem[]; layout: ReturnType<typeof layoutMap>; selected: string | null; focus?: string; onSelect: (id: string) => void }) {
  const box = useRef<HTMLDivElement | null>(null);
  // the node the map was opened on is brought into sight; a click leaves the scroll where it is
  useEffect(() => {
    if (!focus) return;
    const nodes = [...(box.current?.querySelectorAll("[data-node-id]") ?? [])];
    nodes.find((n) => n.getAttribute("data-node-id") === focus)?.scrollIntoView?.({ block: "nearest", inline: "nearest" });
  }, [focus, layout]);
  if (!items.length) return null;
  return (
    <div className="lex-graph" ref={box}>
      <div className="lex-canvas" style={{ width: layout.width, height: layout.height }}>
        <svg width={layout.width} height={layout.height} aria-hidden="true">
          {layout.edges.map((e, n) => (
            <polyline key={n} className={`lex-edge lex-edge-${e.kind}`} points={e.points.map((p) => `${p.x},${p.y}`).join(" ")} />
          ))}
        </svg>
        {layout.nodes.map(({ item, x, y }) => (
          <button
            key={item.id}
            type="button"
            className={`lex-node lex-${item.kind} lex-status-${item.status?.split(" ")[0] ?? "none"}${item.id === selected ? " selected" : ""}`}
            style={{ left: x, top: y, width: NODE_WIDTH, height: NODE_HEIGHT }}
            data-testid="lex-node"
            data-node-id={item.id}
            aria-pressed={item.id === selected}
            onClick={() => onSelect(item.id)}
          >
            <span className="lex-node-kind">{KIND_LABEL[item.kind]}{statusText(item) ? " · " + statusText(item) : ""}</span>
            <span className="lex-node-title" data-no-translate>{item.title || item.id}</span>
          </button>
        ))}
      </div>
    </div>
  );
}

function List({ items, selected, onSelect }: { items: MapItem[]; selected: string | null; onSelect: (id: string) => void }) {
  return (
    <ul className="lex-list" data-testid="lex-list">
      {items.map((item) => (
        <li key={item.id}>
          <button type="button" className={item.id === selected ? "selected" : ""} data-node-id={item.id} onClick={() => onSelect(item.id)}>
            <span className="muted">{KIND_LABEL[item.kind]}</span> <span data-no-translate>{item.title || item.id}</span>
            {statusText(item) ? <span className="muted"> · {statusText(item)}</span> : null}
          </button>
        </li>
      ))}
    </ul>
  );
}

export function LexMap(props: LexMapProps) {
  const { record, folded, error, write, saveView } = useLexMap(props.account, props.folder);
  const viewKey = lexViewKey(props.planId);
  const remembered = useMemo(() => lexViewOf(record, viewKey), [record, viewKey]);
  // turned here but not yet read back from the record
  const [turned, setTurned] = useState<{ key: string; orientation: Orientation } | null>(null);
  const orientation = props.orientation ?? (turned?.key === props.folder + viewKey ? turned.orientation : undefined) ?? remembered.orientation ?? "TB";
  // the remembered focus opens the view once; later selections are only written down
  const opened = useRef<{ key: string; focus?: string } | null>(null);
  if (record && opened.current?.key !== props.folder + viewKey) opened.current = { key: props.folder + viewKey, focus: remembered.focusNodeId };
  const [mode, setMode] = useState(() => (readText(KEYS.lexPlanView) === "list" ? "list" : "graph"));
  const [selected, setSelected] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const [note, setNote] = useState<string | null>(null);
  const shown = useMemo(() => (folded && props.planId ? planOnly(folded, props.planId, props.revisionId) : folded), [folded, props.planId, props.revisionId]);
  const items = useMemo(() => (shown ? graphItems(shown) : []), [shown]);
  const layout = useMemo(() => (shown && mode === "graph" ? layoutMap(shown, orientation) : null), [shown, mode, orientation]);
  const asked = props.focusNodeId ?? opened.current?.focus;
  const focus = asked && props.planId && !asked.includes("/") ? props.planId + "/" + asked : asked;
  // another map or plan starts with nothing chosen, or with its own focus
  useEffect(() => setSelected(null), [props.folder, viewKey]);
  useEffect(() => {
    if (focus) setSelected(focus);
  }, [focus]);
  const chosen = items.find((i) => i.id === selected) ?? null;
  const explained = useMemo(() => (shown && chosen ? explainItem(shown, mapItems(shown), chosen.id) : null), [shown, chosen]);
  const findings = useMemo(() => (shown ? mapFindings(shown) : []), [shown]);
  const chooseMode = (m: "graph" | "list") => {
    setMode(m);
    writeText(KEYS.lexPlanView, m);
  };
  const answer = async (confirm: boolean, reason: string) => {
    if (!chosen) return;
    setBusy(true);
    const problem = await write(confirm ? "node.confirmed" : "node.rejected", confirm ? { nodeId: chosen.id } : { nodeId: chosen.id, reason });
    setBusy(false);
    setNote(problem);
  };
  const turn = (o: Orientation) => {
    props.onOrientation?.(o);
    setTurned({ key: props.folder + viewKey, orientation: o });
    saveView(viewKey, { orientation: o });
  };
  const select = (id: string) => {
    setSelected(id);
    saveView(viewKey, { focusNodeId: id });
  };
  const missingPlan = folded && props.planId && !shown;
  return (
    <div className="lex-map" data-testid="lex-map">
      <div className="lex-bar">
        <span className="lex-switch" role="group" aria-label="Направление">
          <button type="button" className="btn small" aria-pressed={orientation === "TB"} onClick={() => turn("TB")}>Сверху вниз</button>
          <button type="button" className="btn small" aria-pressed={orientation === "LR"} onClick={() => turn("LR")}>Слева направо</button>
        </span>
        <span className="lex-switch" role="group" aria-label="Вид">
          <button type="button" className="btn small" aria-pressed={mode === "graph"} onClick={() => chooseMode("graph")}>Граф</button>
          <button type="button" className="btn small" aria-pressed={mode === "list"} onClick={() => chooseMode("list")}>Список</button>
        </span>
        {findings.length ? <span className="muted" data-testid="lex-findings">Находок: {findings.length}</span> : null}
        {props.actions}
      </div>
      {error ? <div className="muted" role="status">{error}</div> : null}
      {note ? <div className="error-text" role="alert">{note}</div> : null}
      {folded?.broken ? <div className="error-text" role="alert">{folded.broken}</div> : null}
      {record && record.schema > 1 ? <div className="muted" role="status">Карта записана более новой версией программы: её можно смотреть, но не менять.</div> : null}
      {missingPlan ? <div className="muted" role="status">Этого ТЗ или его версии в LEX нет.</div> : null}
      {shown && !items.length ? <div className="muted" data-testid="lex-empty">В этом проекте пока нет карты: агент сохранит ТЗ через LEX, а факты можно дополнить здесь.</div> : null}
      <div className="lex-body">
        {layout ? <Graph items={items} layout={layout} selected={selected} focus={focus} onSelect={select} /> : <List items={items} selected={selected} onSelect={select} />}
        {chosen ? <Detail key={chosen.id} item={chosen} explained={explained} onAnswer={(c, r) => void answer(c, r)} busy={busy} /> : null}
      </div>
    </div>
  );
}
