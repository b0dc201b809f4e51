// `tools_load` inside a kernel run, answered here from the run's frozen tool set: it lists groups,
// finds tools and marks up to three of them loaded, which the next steps' selection then prefers.
// Loading grants nothing: only tools of the run come out, and only those that fit a step.
import type { KernelTool } from "./stepTypes";
import type { RunSnapshot } from "./runProjection";
import { rankTools } from "./toolRanking";
import { TOOLS_LOAD, type ToolEntry } from "./toolRegistry";
import { selectStepTools } from "./toolSelection";

const PAGE = 8;
const LOAD_PER_CALL = 3;
const SEARCH_ONLY = "Metadata only; no schema loaded. Use mode=load and exact candidate names before ordinary tool calls. Permissions and approvals still apply.";
const LOADED = "Use advertised loaded tools now. Other matches are names only; load exact names or pass nextOffset with the same query/server/tools.";
const NOTHING_LOADED =
  "No requested tool loaded. Use available candidate names/server groups. Missing tools are not in this run; repeated loading cannot enable them. Oversized schemas require more context.";

export interface ToolsLoadContext {
  run: RunSnapshot;
  tools: KernelTool[];
  routes: Map<string, { serverId: string; mcpName: string }>;
  contextSize?: number;
  outputReserve?: number;
}

const text = (v: unknown, max: number) => (typeof v === "string" ? v.trim().slice(0, max) : "");

function namesOf(v: unknown): string[] {
  const list = Array.isArray(v) ? v.filter((x): x is string => typeof x === "string") : typeof v === "string" ? v.split(/[\s,]+/) : [];
  return [...new Set(list.map((n) => n.trim()).filter(Boolean))].slice(0, 16);
}

export function kernelToolsLoad(args: Record<string, unknown>, context: ToolsLoadContext): Record<string, unknown> {
  const mode = args.mode === "search" ? "search" : "load";
  const offset = Number.isInteger(args.offset) && (args.offset as number) >= 0 && (args.offset as number) <= 512 ? (args.offset as number) : 0;
  const query = text(args.query, 512);
  const server = text(args.server, 128);
  const names = namesOf(args.tools);
  const serverOf = (id: string) => context.routes.get(id)?.serverId ?? "kernel";
  const operationOf = (t: KernelTool) => context.routes.get(t.id)?.mcpName ?? t.name;
  const allowed = allowedOf(context);
  const tools = context.tools.filter((t) => allowed.has(t.id) && t.name !== TOOLS_LOAD && operationOf(t) !== TOOLS_LOAD);

  const groups = [...new Set(tools.map((t) => serverOf(t.id)))].map((id) => ({ server: id, tools: tools.filter((t) => serverOf(t.id) === id).length }));
  if (!query && !server && names.length === 0) {
    const next = offset + PAGE < groups.length ? offset + PAGE : null;
    return { groups: groups.slice(offset, offset + PAGE), totalGroups: groups.length, nextOffset: next };
  }

  const notFound: string[] = [];
  const ambiguous: Array<{ name: string; candidates: string[]; total: number }> = [];
  const exact: KernelTool[] = [];
  for (const name of names) {
    const byId = tools.find((t) => t.id === name);
    if (byId) {
      exact.push(byId);
      continue;
    }
    const same = tools.filter((t) => operationOf(t) === name);
    if (same.length === 1) exact.push(same[0]);
    else if (same.length > 1) ambiguous.push({ name, candidates: same.slice(0, 8).map((t) => t.id), total: same.length });
    else notFound.push(name);
  }
  const serverId = server ? (groups.find((g) => g.server === server) ?? groups.find((g) => g.server.includes(server)))?.server : undefined;
  const within = serverId ? tools.filter((t) => serverOf(t.id) === serverId) : tools;
  const entries: ToolEntry[] = within.map((t) => ({
    serverId: serverOf(t.id),
    mcpName: operationOf(t),
    sourceIdentity: JSON.stringify([serverOf(t.id), operationOf(t)]),
    safeName: t.id,
    description: t.description ?? "",
    inputSchema: t.parameters,
    annotations: null,
    pinned: false,
  }));
  const ranked = query ? rankTools(entries, query).map((e) => tools.find((t) => t.id === e.safeName)!) : [];
  const fromServer = serverId && !query ? within : [];
  const matched = [...new Set([...exact, ...fromServer, ...ranked])];
  const meta = (t: KernelTool) => ({
    name: t.id,
    server: serverOf(t.id),
    operation: operationOf(t),
    identity: JSON.stringify([serverOf(t.id), operationOf(t)]),
    description: (t.description ?? "").slice(0, 220),
  });

  const oneNamed = query && tools.filter((t) => t.id === query || operationOf(t) === query).length === 1;
  const onlyNames = names.length > 0 && !query && !server;
  if (mode === "search" && !oneNamed && !onlyNames) {
    return {
      loadedTools: [],
      notFound,
      ambiguous,
      matches: matched.slice(offset, offset + PAGE).map(meta),
      matched: matched.length,
      nextOffset: offset + PAGE < matched.length ? offset + PAGE : null,
      instruction: SEARCH_ONLY,
    };
  }
  const taken = matched.slice(offset, offset + LOAD_PER_CALL);
  const fit = new Set(fitting(context, taken.map((t) => t.id)));
  const loadedTools = taken.filter((t) => fit.has(t.id)).map((t) => t.id);
  const end = offset + taken.length;
  return {
    loadedTools,
    notFound,
    ambiguous,
    rejectedForBudget: taken.filter((t) => !fit.has(t.id)).map((t) => t.id),
    matches: matched.slice(end, end + PAGE).map(meta),
    matched: matched.length,
    remainingMatches: Math.max(0, matched.length - end),
    nextOffset: end < matched.length ? end : null,
    instruction: loadedTools.length ? LOADED : NOTHING_LOADED,
  };
}

function allowedOf(context: ToolsLoadContext): Set<string> {
  const allowed = (context.run.config as { allowedTools?: unknown } | undefined)?.allowedTools;
  return new Set(Array.isArray(allowed) ? (allowed as string[]) : context.tools.map((t) => t.id));
}

// Which of the newly loaded tools the next step could really offer.
function fitting(context: ToolsLoadContext, ids: string[]): string[] {
  if (ids.length === 0) return [];
  const loadId = context.tools.find((t) => t.name === TOOLS_LOAD)?.id ?? TOOLS_LOAD;
  const receipt = { toolId: loadId, receipt: { status: "succeeded", data: JSON.stringify({ loadedTools: ids }) } };
  const run = { ...context.run, evidence: [...(context.run.evidence ?? []), receipt] } as RunSnapshot;
  try {
    return selectStepTools({
      run,
      tools: context.tools,
      allowed: [...allowedOf(context)],
      contextSize: context.contextSize,
      outputReserve: context.outputReserve,
      fixedTokens: 0,
    }).ids;
  } catch {
    return [];
  }
}
