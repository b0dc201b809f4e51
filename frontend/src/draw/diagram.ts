// A diagram of nodes and links as board elements: boxes laid out in layers along the links (top to
// bottom, or left to right) and an arrow per link bound to the boxes it joins.

export type BoardElement = Record<string, unknown>;

export interface DiagramInput {
  nodes?: unknown;
  edges?: unknown;
  direction?: unknown;
}

export interface Diagram {
  elements: BoardElement[];
  nodes: number;
  edges: number;
}

export const MAX_NODES = 200;
export const MAX_EDGES = 400;
const MAX_LABEL = 500;
const SHAPES = new Set(["rectangle", "ellipse", "diamond"]);

const GAP_ALONG = 80;
const GAP_ACROSS = 60;
const LINE_HEIGHT = 22;
const CHAR_WIDTH = 9;

interface Node {
  id: string;
  label: string;
  shape: string;
  width: number;
  height: number;
  x: number;
  y: number;
  elementId: string;
}

const idText = (v: unknown) => (typeof v === "string" && v.trim() ? v.trim() : typeof v === "number" && Number.isFinite(v) ? String(v) : null);
const textOf = (v: unknown) => (typeof v === "string" ? v.trim() : typeof v === "number" && Number.isFinite(v) ? String(v) : "");

function sized(label: string): { width: number; height: number } {
  const lines = label.split("\n");
  const longest = Math.max(...lines.map((l) => l.length));
  return { width: Math.min(360, Math.max(140, 40 + CHAR_WIDTH * longest)), height: Math.max(60, 30 + LINE_HEIGHT * lines.length) };
}

function readNodes(raw: unknown, newId: () => string): Node[] | string {
  if (!Array.isArray(raw) || raw.length === 0) return "Нужен хотя бы один узел в nodes.";
  if (raw.length > MAX_NODES) return "Слишком много узлов: не больше " + MAX_NODES + " за один вызов.";
  const seen = new Set<string>();
  const nodes: Node[] = [];
  for (const [i, item] of raw.entries()) {
    const plain = typeof item === "string" || typeof item === "number";
    if (!plain && (!item || typeof item !== "object" || Array.isArray(item))) return "Узел " + (i + 1) + " в nodes должен быть объектом {id, label}.";
    const r = (plain ? { id: item } : item) as Record<string, unknown>;
    const id = idText(r.id) ?? "n" + (i + 1);
    if (seen.has(id)) return "Узел «" + id + "» повторяется в nodes — у каждого узла свой id.";
    seen.add(id);
    const label = (textOf(r.label) || textOf(r.text) || textOf(r.title) || id).slice(0, MAX_LABEL);
    const shape = typeof r.shape === "string" && SHAPES.has(r.shape) ? r.shape : "rectangle";
    nodes.push({ id, label, shape, ...sized(label), x: 0, y: 0, elementId: newId() });
  }
  return nodes;
}

function readEdges(raw: unknown, known: Map<string, Node>): Array<{ from: Node; to: Node; label: string }> | string {
  if (raw === undefined || raw === null) return [];
  if (!Array.isArray(raw)) return "edges должен быть списком связей {from, to}.";
  if (raw.length > MAX_EDGES) return "Слишком много связей: не больше " + MAX_EDGES + " за один вызов.";
  const edges: Array<{ from: Node; to: Node; label: string }> = [];
  for (const [i, item] of raw.entries()) {
    if (!item || typeof item !== "object" || Array.isArray(item)) return "Связь " + (i + 1) + " в edges должна быть объектом {from, to}.";
    const r = item as Record<string, unknown>;
    const ends = [idText(r.from ?? r.source), idText(r.to ?? r.target)];
    if (ends[0] === null || ends[1] === null) return "У связи " + (i + 1) + " нужны from и to — id узлов из nodes.";
    const [from, to] = ends.map((e) => known.get(e as string));
    const missing = !from ? ends[0] : !to ? ends[1] : null;
    if (missing !== null || !from || !to) return "Связь ссылается на неизвестный узел «" + missing + "» — укажи id из nodes.";
    edges.push({ from, to, label: textOf(r.label ?? r.text).slice(0, MAX_LABEL) });
  }
  return edges;
}

// Each node's layer: one past its deepest predecessor. A cycle is cut at the earliest node left.
function layers(nodes: Node[], edges: Array<{ from: Node; to: Node }>): Map<Node, number> {
  const incoming = new Map<Node, Node[]>(nodes.map((n) => [n, []]));
  for (const e of edges) if (e.from !== e.to) incoming.get(e.to)?.push(e.from);
  const layer = new Map<Node, number>();
  while (layer.size < nodes.length) {
    let placed = false;
    for (const n of nodes) {
      if (layer.has(n)) continue;
      const before = incoming.get(n) ?? [];
      if (before.every((p) => layer.has(p))) {
        layer.set(n, before.reduce((m, p) => Math.max(m, (layer.get(p) ?? 0) + 1), 0));
        placed = true;
      }
    }
    if (!placed) {
      const n = nodes.find((x) => !layer.has(x)) as Node;
      layer.set(n, (incoming.get(n) ?? []).reduce((m, p) => (layer.has(p) ? Math.max(m, (layer.get(p) ?? 0) + 1) : m), 0));
    }
  }
  return layer;
}

function place(nodes: Node[], layer: Map<Node, number>, right: boolean, origin: { x: number; y: number }): void {
  const rows: Node[][] = [];
  for (const n of nodes) (rows[layer.get(n) ?? 0] ??= []).push(n);
  const along = (n: Node) => (right ? n.width : n.height);
  const across = (n: Node) => (right ? n.height : n.width);
  const spans = rows.map((row) => (row ?? []).reduce((s, n) => s + across(n), 0) + GAP_ACROSS * Math.max(0, (row ?? []).length - 1));
  const widest = Math.max(...spans);
  let offset = 0;
  for (const [k, row] of rows.entries()) {
    if (!row) continue;
    const depth = Math.max(...row.map(along));
    let side = (widest - spans[k]) / 2;
    for (const n of row) {
      const a = offset + (depth - along(n)) / 2;
      n.x = origin.x + (right ? a : side);
      n.y = origin.y + (right ? side : a);
      side += across(n) + GAP_ACROSS;
    }
    offset += depth + GAP_ALONG;
  }
}

/** The box around the elements still on a board, or null for an empty one. */
export function boardBounds(elements: unknown): { left: number; top: number; right: number; bottom: number } | null {
  let box: { left: number; top: number; right: number; bottom: number } | null = null;
  for (const raw of Array.isArray(elements) ? elements : []) {
    const e = raw as Record<string, unknown> | null;
    if (!e || typeof e !== "object" || e.isDeleted === true || typeof e.x !== "number" || typeof e.y !== "number") continue;
    const w = typeof e.width === "number" ? e.width : 0;
    const h = typeof e.height === "number" ? e.height : 0;
    const [l, r, t, b] = [Math.min(e.x, e.x + w), Math.max(e.x, e.x + w), Math.min(e.y, e.y + h), Math.max(e.y, e.y + h)];
    if (![l, r, t, b].every(Number.isFinite)) continue;
    box = box ? { left: Math.min(box.left, l), top: Math.min(box.top, t), right: Math.max(box.right, r), bottom: Math.max(box.bottom, b) } : { left: l, top: t, right: r, bottom: b };
  }
  return box;
}

/**
 * The elements of a diagram, or the text of what is wrong with its input. With `beside`, the
 * diagram is placed to the right of those existing elements.
 */
export function diagramElements(input: DiagramInput, newId: () => string, beside?: unknown): Diagram | string {
  const direction = input.direction ?? "down";
  if (direction !== "down" && direction !== "right") return "direction: down или right.";
  const nodes = readNodes(input.nodes, newId);
  if (typeof nodes === "string") return nodes;
  const known = new Map(nodes.map((n) => [n.id, n]));
  const edges = readEdges(input.edges, known);
  if (typeof edges === "string") return edges;
  const right = direction === "right";
  const box = boardBounds(beside);
  place(nodes, layers(nodes, edges), right, box ? { x: box.right + 120, y: box.top } : { x: 0, y: 0 });
  const elements: BoardElement[] = nodes.map((n) => ({
    id: n.elementId, type: n.shape, x: n.x, y: n.y, width: n.width, height: n.height, angle: 0, text: n.label, isDeleted: false, version: 1,
  }));
  for (const e of edges) {
    const start = right ? { x: e.from.x + e.from.width, y: e.from.y + e.from.height / 2 } : { x: e.from.x + e.from.width / 2, y: e.from.y + e.from.height };
    const end = right ? { x: e.to.x, y: e.to.y + e.to.height / 2 } : { x: e.to.x + e.to.width / 2, y: e.to.y };
    const dx = end.x - start.x;
    const dy = end.y - start.y;
    elements.push({
      id: newId(), type: "arrow", x: start.x, y: start.y, width: Math.abs(dx), height: Math.abs(dy), angle: 0,
      points: [[0, 0], [dx, dy]], startBinding: { elementId: e.from.elementId }, endBinding: { elementId: e.to.elementId },
      ...(e.label ? { text: e.label } : {}), isDeleted: false, version: 1,
    });
  }
  return { elements, nodes: nodes.length, edges: edges.length };
}
