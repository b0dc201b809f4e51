// The loop that drives a run of a chat's turn: it reads the run, starts the work the kernel offers,
// goes on with the work a completion hands over, and ends the turn's output as the run ends.
import { leftStepStop } from "../model/stepCarrier";
import { abortError, AgentError, isDrivenElsewhere, leavesRunAsItIs, pageLeavingError } from "./agentError";
import { projectRun, TERMINAL_STATES, type RunSnapshot } from "./runProjection";
import { escapeEngineTags } from "../model/tagSafeWriter";
import { holdsText, isBackground, isInterrupted, lastTurnText, LIVE, sleep } from "./runState";
import { completeJournal, snapshotWithJournal } from "./runJournal";
import { nap, readRun, startedKey, tellHeldRuns, wakeUp, withHeldRequest } from "./activeRun";
import { modelStep } from "./kernelModelStep";
import { toolCall } from "./kernelToolCall";
import type { ActiveRun, NextWork, RunHost } from "./kernelRunTypes";

/** `handed`: the work the run's Start handed over, which goes on before the run is first looked at. */
export async function drive(host: RunHost, active: ActiveRun, handed?: NextWork): Promise<void> {
  const { kernel } = host;
  try {
    if (handed && (await carryOn(host, active, handed, active.snapshot?.request))) await rest(host, active);
    for (;;) {
      // Work reads the run only, so it goes out with the snapshot instead of after it; its answer
      // counts only when the snapshot says the run is live, as if it had been asked then.
      const asked = kernel.own(active.scope, "Work", { runId: active.runId }, active.epoch).then(
        (reply: { work?: Array<Record<string, any>> }) => ({ reply: withHeldRequests(active, reply) }),
        (error: unknown) => ({ error }),
      );
      const endedBefore = active.stepsEnded ?? 0;
      const run = await completeJournal(kernel, active.scope, (await runOfWork(active, asked)) ?? (await readRun(kernel, active)), active.journal);
      await host.accept(active, run);
      const current = active.snapshot as RunSnapshot;
      if (current.state === "blocked" && current.interaction?.status === "pending" && !isInterrupted(current) && active.steeringInFlight > 0) {
        await sleep(host.pollMs);
        continue;
      }
      if (TERMINAL_STATES.has(current.state) || isInterrupted(current)) {
        finish(active, await afterStoppedSteps(host, active, current, endedBefore));
        return;
      }
      if (LIVE.has(current.state)) {
        const answer = await asked;
        if ("error" in answer) throw answer.error;
        // a stopping run offers no work; an answer from just before the stop must not start any
        startWork(host, active, current.state === "stopping" ? [] : answer.reply?.work ?? []);
      }
      if (active.fatal !== undefined) throw active.fatal;
      await rest(host, active);
    }
  } catch (error) {
    active.broken = !active.signal.aborted;
    if (active.broken) host.cuts.keepAll(active);
    // steps the driver broke under are left as they stand: the core holds their answers for whoever takes the run
    for (const c of active.controllers.values()) c.abort(active.broken ? leftStepStop() : undefined);
    // a page going away cuts its own requests off, and one that lost the core or its run to another
    // page has no say: none of that is a failure of the run
    const ended = active.signal.aborted ? abortError() : kernel.leaving() ? pageLeavingError() : error;
    if (!leavesRunAsItIs(ended) && !isDrivenElsewhere(ended)) await recoverAfterError(host, active);
    active.output.end(ended);
  }
}

// Work sends each model step's run whole; the request this client holds stands for an equal one.
function withHeldRequests(active: ActiveRun, reply: { work?: Array<Record<string, any>> }): { work?: Array<Record<string, any>> } {
  const held = active.snapshot?.request;
  for (const item of reply?.work ?? []) if (item.kind === "model" && item.run && item.run.requestHeld !== true) item.run = withHeldRequest(item.run as RunSnapshot, held);
  return reply;
}

/**
 * While a model step of the run is carried out here, Work's answer holds the run, as that step's
 * item: read there, the run is not read a second time beside it. An answer without it (a run that
 * stopped offers no work) leaves the run to be read on its own.
 */
async function runOfWork(active: ActiveRun, asked: Promise<{ reply?: { work?: Array<Record<string, any>> }; error?: unknown }>): Promise<RunSnapshot | null> {
  if (!active.modelJobs?.size) return null;
  const answer = await asked;
  const item = (answer.reply?.work ?? []).find((w) => w.kind === "model" && w.run?.id === active.runId && w.run?.requestHeld !== true);
  return (item?.run as RunSnapshot | undefined) ?? null;
}

// While the steps go on by themselves, or a completion is on its way, the run needs no look of its
// own: it is looked at a tick after they stop, or at once when work ends without going on.
async function rest(host: RunHost, active: ActiveRun): Promise<void> {
  await nap(active, host.pollMs);
  while ((active.carriedOn || (active.completing ?? 0) > 0) && active.fatal === undefined) {
    active.carriedOn = false;
    await nap(active, host.pollMs);
  }
  if (active.fatal !== undefined) throw active.fatal;
}

/**
 * Starts the items not started yet; whether any was new. Finished work usually means new work: a
 * completion that carried none wakes the loop to look now instead of at the next tick.
 */
export function startWork(host: RunHost, active: ActiveRun, items: Array<Record<string, any>>): boolean {
  let started = false;
  for (const item of items) {
    const key = startedKey(item);
    if (active.started.has(key)) continue;
    if ((item.kind === "tool" ? item.runId : item.run?.id) !== active.runId) throw new AgentError("invalid_work", "Получен шаг другой задачи.");
    active.started.add(key);
    started = true;
    const job = item.kind === "model" ? modelStep(host, active, item) : toolCall(host, active, item);
    if (item.kind === "model") {
      const steps = (active.modelJobs ??= new Set());
      steps.add(job);
      job
        .finally(() => {
          steps.delete(job);
          active.stepsEnded = (active.stepsEnded ?? 0) + 1;
        })
        .catch(() => undefined);
    }
    job.then(
      (carried) => {
        if (!carried) wakeUp(active);
      },
      (error) => {
        active.fatal ??= error;
        wakeUp(active);
      },
    );
  }
  return started;
}

/**
 * A completion's reply carries the work the run offers next (its model step already claimed for
 * this executor), so the step goes on at once without a Work and a Snapshot; the run it carries
 * is the run as it stands. Whether it went on.
 */
export async function carryOn(host: RunHost, active: ActiveRun, reply: NextWork, held: RunSnapshot["request"]): Promise<boolean> {
  if (!active.driven) return false;
  const work = Array.isArray(reply?.work) ? reply.work : [];
  // the request this client held when it asked stands for the one left out
  for (const item of work) if (item.kind === "model" && item.run?.requestHeld === true) item.run = { ...item.run, request: held };
  // calls handed over claimed are this executor's to end: a stopped run gets them back cancelled
  const claimedCalls = work.filter((item) => item.kind === "tool" && item.claimed === true);
  const stopped = () => {
    if (!active.stopping && !active.signal.aborted) return false;
    startWork(host, active, claimedCalls);
    return true;
  };
  if (stopped()) return false;
  const step = work.find((item) => item.kind === "model" && item.run);
  if (step) await host.accept(active, await completeJournal(host.kernel, active.scope, step.run as RunSnapshot, active.journal));
  if (stopped()) return false;
  const started = startWork(host, active, work);
  if (started) active.carriedOn = true;
  return started;
}

/**
 * What a completion asks to go on with: the next work, without the run's request when this client
 * holds it, and its tool calls claimed in the same write, as this client starts each call it is handed.
 */
export function askNext(active: ActiveRun, held: RunSnapshot["request"]): Record<string, unknown> {
  if (!active.driven) return {};
  const tools = (held as { tools?: unknown } | undefined)?.tools;
  return { next: { ...(Array.isArray(tools) ? { heldTools: tools.length } : {}), claimTools: true } };
}

/**
 * A run that stopped with model steps in flight: once they have kept what they said, the run as it
 * ends. A step that ended after `run` was asked for may have kept its words after the kernel read
 * it (the answers of two commands need not come back in the order the kernel carried them out),
 * so the run is read again then too.
 */
async function afterStoppedSteps(host: RunHost, active: ActiveRun, run: RunSnapshot, endedBefore: number): Promise<RunSnapshot> {
  if (!active.modelJobs?.size && (active.stepsEnded ?? 0) === endedBefore) return run;
  for (const c of active.controllers.values()) c.abort();
  await Promise.allSettled([...(active.modelJobs ?? [])]);
  try {
    const fresh = await completeJournal(host.kernel, active.scope, await readRun(host.kernel, active), active.journal);
    await host.accept(active, fresh);
    return active.snapshot as RunSnapshot;
  } catch {
    return run;
  }
}

/**
 * A turn that failed leaves its run to be carried on: the run is taken back by this executor and
 * the message shows where it stands. A background run has its own executor; a finished one needs none.
 */
async function recoverAfterError(host: RunHost, active: ActiveRun): Promise<void> {
  const held = active.snapshot;
  if (!active.runId || !held || TERMINAL_STATES.has(held.state) || isBackground(held)) return;
  try {
    await host.kernel.own(active.scope, "Recover", { runId: active.runId });
    const fresh = await snapshotWithJournal(host.kernel, active.scope, active.runId);
    tellHeldRuns(active);
    active.meta.onFinalProjection?.(projectRun(fresh));
  } catch {
    // the turn's own error is what the chat shows
  }
}

function finish(active: ActiveRun, run: RunSnapshot): void {
  for (const c of active.controllers.values()) c.abort();
  const projection = projectRun(run);
  tellHeldRuns(active);
  active.meta.onFinalProjection?.(projection);
  if (isInterrupted(run) || (run.state === "blocked" && run.interaction?.status === "pending")) return active.output.end();
  if (run.state === "completed") {
    if (holdsText(run)) active.output.push(lastTurnText(run));
    return active.output.end();
  }
  const code = run.error?.code;
  if (code === "task_needs_input" || code === "task_blocked") {
    active.output.push(escapeEngineTags(run.error?.message ?? ""));
    return active.output.end();
  }
  if (run.state === "cancelled") return active.output.end(abortError());
  // the words the answer's own error line says, so the chat tells one failure once
  const message =
    projection.errorMessage || run.error?.message || (run.state === "budget_exhausted" ? "Достигнут лимит шагов задачи." : "Задача требует проверки сохранённого результата.");
  active.output.end(new AgentError(code || run.state, message));
}
