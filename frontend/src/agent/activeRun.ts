// A run driven by this client: how it is made, how a snapshot of it is accepted, and the controls of
// its work items.
import { AgentError } from "./agentError";
import { projectRun, TERMINAL_STATES, type Projection, type RunSnapshot } from "./runProjection";
import { isValidSteering } from "./turnRules";
import { RunOutputQueue } from "./runOutputQueue";
import { emptyJournal } from "./runJournal";
import { isInterrupted, steeringRevision } from "./runState";
import type { KernelChannel } from "./kernelChannel";
import type { ActiveRun } from "./kernelRunTypes";

type Given = Pick<ActiveRun, "key" | "scope" | "chatId" | "meta" | "request" | "tools" | "routes" | "callTool" | "signal" | "forbidsWeb"> & Partial<ActiveRun>;

export function newActiveRun(given: Given): ActiveRun {
  return {
    output: new RunOutputQueue(), controllers: new Map(), started: new Set(), modelWork: new Map(),
    acceptance: Promise.resolve(), steeringInFlight: 0, stopping: false, wake: null, woken: false, journal: emptyJournal(),
    ...given,
  };
}

// A tool call is offered twice under one work id: first to be approved, then to be run. Each is
// started once, however late an answer of Work that still shows the first arrives.
export function startedKey(item: Record<string, any>): string {
  return item.kind === "tool" && item.needsApproval ? "approval:" + item.id : String(item.id);
}

const toolCount = (request: RunSnapshot["request"]) => (Array.isArray(request?.tools) ? request.tools.length : -1);

/**
 * The run with the request this client already holds when this one is that request: a run's request
 * changes only by tools added to its end, so one with as many tools is the same. Kept as the same
 * object, the page holds one copy of a long request, not one for each snapshot it reads.
 */
export function withHeldRequest(run: RunSnapshot, held: RunSnapshot["request"]): RunSnapshot {
  const tools = toolCount(held);
  if (tools < 0 || run.request === held || toolCount(run.request) !== tools) return run;
  return { ...run, request: held };
}

/** Accepts snapshots of the run one after another, each once the one before is in. */
export function acceptRun(active: ActiveRun, run: RunSnapshot, notify: () => void): Promise<void> {
  const next = active.acceptance.then(() => acceptNow(active, run, notify));
  active.acceptance = next.catch(() => undefined);
  return next;
}

function acceptNow(active: ActiveRun, run: RunSnapshot, notify: () => void): void {
  const invalid = (message: string) => new AgentError("invalid_kernel_response", message);
  if (
    !run || run.id !== active.runId || run.chatId !== active.chatId || run.scope?.accountId !== active.scope.accountId ||
    run.scope?.workspaceId !== active.scope.workspaceId || !Number.isSafeInteger(run.revision) || (run.revision as number) < 0
  ) {
    throw invalid("Ядро вернуло состояние другой задачи.");
  }
  const held = active.snapshot;
  if (held && (run.revision as number) < (held.revision as number)) return;
  run = withHeldRequest(run, held?.request);
  if (held && TERMINAL_STATES.has(held.state) && held.state !== run.state) {
    const reopened = held.state === "blocked" && held.interaction?.status === "pending" && !isInterrupted(held) && ["queued", "running"].includes(run.state);
    if (!reopened) throw invalid("Состояние завершённой задачи изменилось.");
  }
  if (run.steering !== undefined && run.steering !== null && !isValidSteering(run.steering)) throw invalid("Некорректное уточнение задачи.");
  const changed = held?.state !== run.state;
  const steeringMoved = !!held && steeringRevision(held) !== steeringRevision(run);
  active.snapshot = run;
  if (changed) notify();
  // a cancel or pause from anywhere shows here first; the run settles only once its claimed work reports
  if (run.state === "stopping") stopWork(active);
  for (const [workId, revision] of active.modelWork) {
    if (isInterrupted(run) || steeringRevision(run) > revision) active.controllers.get(workId)?.abort();
  }
  const projection = projectRun(run);
  if (steeringMoved) {
    active.output.clear();
    tellHeldRuns(active);
    active.meta.onCheckpointProjection?.(projection);
  }
  tellRun(active, projection.agentRun);
}

/**
 * The chat hears of the run as it is accepted; while the run's first model request is being made
 * (`holdRuns`), in order once it has left (`tellHeldRuns`), so that what the chat does on hearing of
 * a new run (its render, the turn's first save) comes after that request, not before it.
 */
function tellRun(active: ActiveRun, agentRun: Projection["agentRun"]): void {
  if (active.heldRuns) active.heldRuns.push(agentRun);
  else active.meta.onRun?.(agentRun);
}

export function holdRuns(active: ActiveRun): void {
  active.heldRuns ??= [];
}

export function tellHeldRuns(active: ActiveRun): void {
  const held = active.heldRuns;
  active.heldRuns = undefined;
  for (const agentRun of held ?? []) active.meta.onRun?.(agentRun);
}

/** The run as the kernel has it now. */
export async function readRun(kernel: KernelChannel, active: ActiveRun): Promise<RunSnapshot> {
  return (await kernel.command({ command: "Snapshot", scope: active.scope, runId: active.runId })) as RunSnapshot;
}

export function controllerFor(active: ActiveRun, workId: string): AbortController {
  const controller = new AbortController();
  active.controllers.set(workId, controller);
  if (active.signal.aborted || active.stopping) controller.abort();
  return controller;
}

export function stopWork(active: ActiveRun): void {
  active.stopping = true;
  for (const c of active.controllers.values()) c.abort();
}

// This page performs the run's work now: the run it shows waits for no executor any more, whatever
// the snapshot read before the claim said.
export function performing(active: ActiveRun): void {
  const held = active.snapshot;
  const state = held?.activity?.state;
  if (!held || (state !== "waiting_executor" && state !== "queued")) return;
  active.snapshot = { ...held, activity: { state: "running" } };
  tellRun(active, projectRun(active.snapshot).agentRun);
}

/** Waits one poll period, or less when the run's work wakes the loop. */
export function nap(active: ActiveRun, pollMs: number): Promise<void> {
  if (active.woken) {
    active.woken = false;
    return Promise.resolve();
  }
  return new Promise((resolve) => {
    const done = () => {
      clearTimeout(timer);
      active.wake = null;
      resolve();
    };
    const timer = setTimeout(done, pollMs);
    active.wake = done;
  });
}

/**
 * Sends a completion and goes on from its reply. While it is on its way the run needs no look of its
 * own: the reply says how the run stands and hands over the next work, and a reply that hands over
 * none wakes the loop to look at once.
 */
export async function completing<T>(active: ActiveRun, send: () => Promise<T>): Promise<T> {
  active.completing = (active.completing ?? 0) + 1;
  try {
    return await send();
  } finally {
    active.completing -= 1;
  }
}

export function wakeUp(active: ActiveRun): void {
  active.carriedOn = false;
  if (active.wake) active.wake();
  else active.woken = true;
}
