// A chat's runs outside its turn: its saved runs as projections (a live one whose executor is gone
// taken over first), and a background run watched while the chat is open, its work carried out here.
import { AgentError } from "./agentError";
import { projectRun, type RunSnapshot } from "./runProjection";
import { webIntent } from "./runConfig";
import { RunOutputQueue } from "./runOutputQueue";
import { normalScope, runKey } from "./kernelChannel";
import { snapshotWithJournal } from "./runJournal";
import { owns, takeOver } from "./runHandover";
import { shownText } from "./stepOutput";
import { canKeepWords, readKeptWords } from "./stepWords";
import { isBackground, LIVE, sleep } from "./runState";
import { newActiveRun } from "./activeRun";
import { EMPTY_SCHEMA } from "./runStart";
import { modelStep } from "./kernelModelStep";
import { toolCall } from "./kernelToolCall";
import type { ToolEntry } from "./toolRegistry";
import type { CallTool } from "./modelPort";
import type { AdapterFactory, KernelTool } from "./stepTypes";
import type { BackgroundHandlers, KernelTurnRequest, RunHost, SavedProjection } from "./kernelRunTypes";

const OBSERVED = new Set(["queued", "running", "stopping", "blocked"]);

/** The client as the chat's runs outside its turn see it: whether a run is driven by a turn here. */
export interface ChatRunsHost extends RunHost {
  drivenHere(runId: string): boolean;
}

export interface WorkOptions {
  scope: { accountId: string; workspaceId?: string };
  callTool?: CallTool;
  adapterFactory?: AdapterFactory;
  apiKey?: string | null;
  signal?: AbortSignal;
}

function savedProjectionOf(run: RunSnapshot): SavedProjection | null {
  const assistantId = (run.request as { assistantId?: unknown } | undefined)?.assistantId;
  if (typeof assistantId !== "string") return null;
  const createdAt = Date.parse(String(run.createdAt ?? ""));
  const { text, userInput } = (run.request ?? {}) as { text?: unknown; userInput?: unknown };
  const question = typeof text === "string" ? { text, ...(typeof userInput === "string" ? { userInput } : {}) } : undefined;
  return { ...projectRun(run), assistantId, recoveredAt: Number.isFinite(createdAt) ? createdAt : Date.now(), ...(question ? { question } : {}) };
}

/**
 * The chat's saved runs as projections, newest first, one per assistant message. A foreground run
 * still live with no executor in this client (the program was restarted) is taken over first.
 */
export async function savedProjections(host: ChatRunsHost, scope: { accountId: string; workspaceId?: string }, chatId: string): Promise<SavedProjection[]> {
  const { kernel } = host;
  if (!kernel.bridge.agentKernelRequest || !(await kernel.status(undefined)).available) return [];
  const s = normalScope(scope);
  const list = (await kernel.command({ command: "List", scope: s, chatId })) as Array<{ id: string }>;
  const seen = new Set<string>();
  const out: SavedProjection[] = [];
  for (const entry of (Array.isArray(list) ? list : []).slice(0, 8)) {
    let run = await snapshotWithJournal(kernel, s, entry.id);
    if (run?.chatId !== chatId || run.scope?.accountId !== s.accountId || (run.scope?.workspaceId ?? "desktop") !== s.workspaceId) continue;
    const idle = ["queued", "running"].includes(run.state) && !host.drivenHere(run.id);
    // the kernel gives the run over only when the executor that had it is gone (a reloaded page)
    if (idle) run = await takeOver(kernel, s, run);
    const projection = savedProjectionOf(run);
    if (!projection || seen.has(projection.assistantId)) continue;
    seen.add(projection.assistantId);
    out.push(idle && owns(kernel, run) ? { ...projection, takenOver: true, ...(await keptWordsOf(host, s, run)) } : projection);
  }
  return out;
}

/** What the run's cut step had shown, as the core kept it, for the run's message and its next step. */
async function keptWordsOf(host: ChatRunsHost, scope: { accountId: string }, run: RunSnapshot): Promise<{ keptWords?: string }> {
  const bridge = host.kernel.bridge;
  if (!canKeepWords(bridge)) return {};
  const kept = (await readKeptWords(bridge, scope.accountId, [run.id])).get(run.id);
  return kept && host.cuts.hold(run, kept) ? { keptWords: shownText(kept.parts) } : {};
}

/**
 * Watches the chat's live run that this page does not drive while the chat is open: a background run,
 * whose work is carried out here when this page holds it, or a run another page carries out, which is
 * only shown. Every 500 ms the run's projection is delivered; a run whose holder has gone is taken
 * over (`onTakenOver`, when given). Once no such run is live, the chat's saved projections are
 * delivered and watching ends.
 */
export function observeBackground(host: ChatRunsHost, scope: { accountId: string; workspaceId?: string }, chatId: string, handlers: BackgroundHandlers): () => void {
  const { kernel } = host;
  const s = normalScope(scope);
  const stop = new AbortController();
  const started = new Set<string>();
  const watched = (r: Record<string, any>) => (r.config?.executor === "background-v1" ? OBSERVED : LIVE).has(String(r.state));
  const tick = async (): Promise<boolean> => {
    const list = (await kernel.command({ command: "List", scope: s, chatId })) as Array<Record<string, any>>;
    const entry = (Array.isArray(list) ? list : []).find(watched);
    if (!entry && handlers.pending?.()) return true;
    if (!entry) {
      const saved = await savedProjections(host, s, chatId);
      if (!stop.signal.aborted) for (const p of saved) handlers.onProjection(p);
      if (!stop.signal.aborted) handlers.onEnd?.();
      return false;
    }
    // a run this client drives for an open turn is the turn's own
    if (host.drivenHere(entry.id)) return true;
    const run = await snapshotWithJournal(kernel, s, entry.id);
    if (stop.signal.aborted) return false;
    const projection = savedProjectionOf(run);
    if (projection) handlers.onProjection(projection);
    if (!["queued", "running"].includes(run.state)) return true;
    if (handlers.onTakenOver && run.executorId !== kernel.executorId) {
      const taken = await takeOver(kernel, s, run);
      const mine = savedProjectionOf(taken);
      if (owns(kernel, taken) && mine && !stop.signal.aborted) {
        handlers.onTakenOver({ ...mine, takenOver: true });
        return false;
      }
    }
    // a run another page holds is its to carry out
    if (!isBackground(run) || (run.executorId && run.executorId !== kernel.executorId)) return true;
    const { work } = (await kernel.own(s, "Work", { runId: run.id }, run.epoch)) as { work: Array<Record<string, any>> };
    for (const item of work ?? []) {
      if (started.has(item.id)) continue;
      started.add(item.id);
      const binding = (run.request as { binding?: Record<string, unknown> } | undefined)?.binding ?? {};
      const apiKey = handlers.apiKeyFor?.(binding) ?? null;
      executeWork(host, item, { scope: s, callTool: handlers.callTool, adapterFactory: handlers.adapterFactory, apiKey, signal: stop.signal })
        .catch((error) => {
          if (!stop.signal.aborted) handlers.onError(error);
        })
        .finally(() => started.delete(item.id));
    }
    return true;
  };
  void (async () => {
    while (!stop.signal.aborted) {
      try {
        if (!(await tick())) return;
      } catch (error) {
        if (!stop.signal.aborted) handlers.onError(error);
      }
      await sleep(host.options.observeMs ?? 500, stop.signal).catch(() => undefined);
    }
  })();
  return () => stop.abort();
}

/**
 * One work item of a background run, carried out as the chat's own turn would, with an output
 * nobody reads: the run's projection shows what happened.
 */
export async function executeWork(host: RunHost, item: Record<string, any>, options: WorkOptions): Promise<void> {
  const scope = normalScope(options.scope);
  const runId = String(item.kind === "tool" ? item.runId : item.run?.id);
  const run = await snapshotWithJournal(host.kernel, scope, runId);
  const req = (run.request ?? {}) as Record<string, any>;
  const { tools, routes } = storedTools(req);
  const discard = new RunOutputQueue();
  discard.end();
  const request = storedRequest(run, options);
  const chatId = String(run.chatId);
  const active = newActiveRun({
    key: runKey(scope, chatId), scope, chatId, meta: { scope, chatId }, request, tools, routes,
    callTool: options.callTool, output: discard, signal: options.signal ?? new AbortController().signal,
    runId: run.id, epoch: run.epoch, snapshot: run, forbidsWeb: webIntent(String(req.text ?? "")).forbidden,
  });
  if (item.kind === "model") {
    if (!request.adapterFactory) throw new AgentError("kernel_unavailable", "Агентное ядро недоступно: нет исполнителя шагов модели");
    await modelStep(host, active, item);
  } else {
    await toolCall(host, active, item);
  }
}

// A stored run's tools with their routes; a tool without a route is left out.
function storedTools(req: Record<string, any>): { tools: KernelTool[]; routes: Map<string, ToolEntry> } {
  const routes = new Map<string, ToolEntry>();
  const tools: KernelTool[] = [];
  const stored = new Map(((req.toolRoutes ?? []) as Array<Record<string, any>>).map((r) => [r.id, r]));
  for (const tool of (req.tools ?? []) as KernelTool[]) {
    const route = stored.get(tool.id);
    if (!route) continue;
    tools.push(tool);
    routes.set(tool.id, {
      serverId: String(route.serverId),
      mcpName: String(route.name),
      safeName: tool.id,
      description: tool.description ?? "",
      inputSchema: (tool.parameters ?? EMPTY_SCHEMA) as ToolEntry["inputSchema"],
      annotations: route.annotations ?? null,
      pinned: route.pinned === true,
      ...(route.connectionBinding !== undefined ? { connectionBinding: route.connectionBinding } : {}),
    } as ToolEntry);
  }
  return { tools, routes };
}

// The model settings a stored run's steps go on with.
function storedRequest(run: RunSnapshot, options: WorkOptions): KernelTurnRequest {
  const binding = ((run.request as { binding?: Record<string, any> } | undefined)?.binding ?? {}) as Record<string, any>;
  return {
    model: String(binding.model ?? run.config?.modelId ?? ""),
    provider: binding.provider,
    baseUrl: binding.baseUrl,
    contextSize: binding.contextSize,
    contextMode: binding.contextMode,
    max_tokens: binding.max_tokens,
    temperature: binding.temperature,
    think: binding.think,
    reasoningEffort: binding.reasoningEffort,
    supportsTools: binding.supportsTools,
    supportsVision: binding.supportsVision,
    cwd: binding.cwd ?? null,
    accessMode: binding.accessMode,
    messages: [],
    ...(options.apiKey ? { apiKey: options.apiKey } : {}),
    ...(options.adapterFactory ? { adapterFactory: options.adapterFactory } : {}),
  };
}

