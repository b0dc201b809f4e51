// The project map as a laid-out graph: the map's items become boxes, what an item stands on becomes
// an edge into it, and dagre places them in ranks top-down or left-right.
import { Graph, layout } from "@dagrejs/dagre";
import { mapItems, type MapItem } from "../../tools/servers/lexMap";
import type { Folded } from "../../tools/servers/lexJournal";

export type Orientation = "TB" | "LR";

export const NODE_WIDTH = 220;
export const NODE_HEIGHT = 64;

export interface PlacedNode {
  item: MapItem;
  x: number;
  y: number;
}

export interface PlacedEdge {
  from: string;
  to: string;
  kind: string;
  points: Array<{ x: number; y: number }>;
}

export interface MapGraph {
  nodes: PlacedNode[];
  edges: PlacedEdge[];
  width: number;
  height: number;
}

// One plan at one revision, alone: what a plan tab shows.
export function planOnly(folded: Folded, planId: string, revisionId?: string): Folded | null {
  const state = folded.plans.get(planId);
  if (!state) return null;
  const upTo = revisionId ? state.revisions.findIndex((r) => r.revisionId === revisionId) : state.revisions.length - 1;
  if (upTo < 0) return null;
  return { ...folded, intent: null, facts: new Map(), nodes: new Map(), links: new Map(), plans: new Map([[planId, { ...state, revisions: state.revisions.slice(0, upTo + 1) }]]) };
}

// Facts have nothing to hang from; the view lists them beside the graph.
// every item of the map, the facts a person added included: a map of facts alone is a map too
export const graphItems = (folded: Folded) => mapItems(folded);

export function layoutMap(folded: Folded, orientation: Orientation): MapGraph {
  const items = graphItems(folded);
  const ids = new Set(items.map((i) => i.id));
  const g = new Graph({ multigraph: true });
  g.setGraph({ rankdir: orientation, nodesep: 28, ranksep: 56, marginx: 24, marginy: 24 });
  g.setDefaultEdgeLabel(() => ({}));
  for (const item of items) g.setNode(item.id, { width: NODE_WIDTH, height: NODE_HEIGHT });
  const edges: Array<{ from: string; to: string; kind: string }> = [];
  for (const item of items) for (const ref of item.refs) if (ids.has(ref) && ref !== item.id) edges.push({ from: ref, to: item.id, kind: "depends" });
  for (const link of folded.links.values()) if (ids.has(link.from) && ids.has(link.to) && link.from !== link.to) edges.push({ from: link.from, to: link.to, kind: link.kind });
  edges.forEach((e, n) => g.setEdge(e.from, e.to, {}, String(n)));
  layout(g);
  const graph = g.graph();
  return {
    nodes: items.map((item) => {
      const at = g.node(item.id);
      return { item, x: at.x - NODE_WIDTH / 2, y: at.y - NODE_HEIGHT / 2 };
    }),
    edges: edges.map((e, n) => ({ ...e, points: g.edge({ v: e.from, w: e.to, name: String(n) })?.points ?? [] })),
    width: Math.max(graph.width ?? 0, NODE_WIDTH),
    height: Math.max(graph.height ?? 0, NODE_HEIGHT),
  };
}
