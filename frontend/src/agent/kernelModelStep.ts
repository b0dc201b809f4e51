// A model step of a kernel run, carried out here: claimed, asked of the model through the step
// adapter with its words streamed into the chat, and completed or failed in the kernel.
import { leavesRunAsItIs } from "./agentError";
import { execSegment, usageSegment } from "../model/activityText";
import { contractSummary, cutMidText, reviewSummary, TERMINAL_STATES, type RunSnapshot } from "./runProjection";
import { StepOutput, type ShownPart } from "./stepOutput";
import { controlPhaseOf } from "./taskControl";
import { isValidAdjustment } from "./modelAdjustments";
import { holdsText, isInterrupted, steeringRevision } from "./runState";
import { completeJournal } from "./runJournal";
import { completing, controllerFor, performing, readRun, tellHeldRuns } from "./activeRun";
import { bindingOf, identityOf, PROVIDER_PREFIX } from "./runStart";
import { StepKernelReports } from "./stepKernelReports";
import { permitCallsAhead } from "./kernelToolCall";
import { canCarrySteps, carriedFetch } from "../model/stepCarrier";
import { canKeepWords, longerWords, StepWordsKeeper } from "./stepWords";
import type { ShownStep } from "./runHandover";
import type { AdapterFactory, CarriedAdmission, KernelTool } from "./stepTypes";
import type { ActiveRun, RunHost } from "./kernelRunTypes";

const LOCAL_SLOW = new Set(["quorvanta", "ollama", "lmstudio"]);
const WITHDRAWN_CODES = new Set(["run_paused", "work_not_found", "work_not_claimed"]);

/** Carries out a model step; whether the run went on from its completion by itself. */
export async function modelStep(host: RunHost, active: ActiveRun, item: Record<string, any>): Promise<boolean> {
  const shown: ShownStep = { told: false };
  try {
    return await driveModelStep(host, active, item, shown);
  } finally {
    tellHeldRuns(active);
    host.cuts.leave(active, shown);
  }
}

async function driveModelStep(host: RunHost, active: ActiveRun, item: Record<string, any>, shown: ShownStep): Promise<boolean> {
  const { kernel } = host;
  const workId = item.id as string;
  const carried = item.run as RunSnapshot;
  // a step offered before the latest steering answers a request that no longer stands
  if (active.snapshot && steeringRevision(carried) < steeringRevision(active.snapshot)) return false;
  // a completion's reply may hand over the step already claimed
  if (item.claimed !== true && !(await kernel.own(active.scope, "Claim", { workId }, active.epoch)).claimed) return false;
  performing(active);
  const controller = controllerFor(active, workId);
  const run = await completeJournal(kernel, active.scope, carried, active.journal);
  const startRevision = steeringRevision(run);
  active.modelWork.set(workId, startRevision);
  const out = new StepOutput(active.output, holdsText(run));
  const control = controlPhaseOf(run);
  if (control) out.line(phaseSegment(run.id, control, "inProgress"));
  // a control step's answer is its JSON, which only a whole answer makes: a reload asks it again
  else {
    (active.shownSteps ??= new Map()).set(workId, out);
    Object.assign(shown, { workId, out, signal: controller.signal });
  }
  // what this step had shown before it was cut (the chat shows it until the step has said as much again)
  const kept = control ? [] : host.cuts.take(run)?.parts ?? [];
  const said = () => longerWords(kept, out.shownParts());
  // the words the chat shows go to the core as they come, which keeps them past this page
  const bridge = kernel.bridge;
  const words = !control && active.driven === true && canKeepWords(bridge) ? new StepWordsKeeper(bridge, active.scope.accountId, run.id, workId, said) : null;
  shown.words = words ?? undefined;
  const request = active.request;
  // aborted by the chat, a stop of the run or steering: the step reports nothing
  const stale = () => controller.signal.aborted;
  // the chat hears what the step is doing; nothing once the step is stale
  const tell = <A extends unknown[]>(fn: ((...args: A) => void) | undefined) =>
    fn &&
    ((...args: A) => {
      if (!stale()) fn(...args);
    });
  const reports = new StepKernelReports({
    kernel, scope: active.scope, workId, epoch: active.epoch, driven: active.driven === true, delayMs: host.options.attemptReportDelayMs ?? 1000,
    signal: controller.signal, status: tell(request.onAgentStatus),
    // a step that waits for a free attempt slot holds the chat's news of the run no longer
    queued: () => tellHeldRuns(active),
  });
  const defaultBaseUrl = host.options.defaultBaseUrl;
  const adapter = (request.adapterFactory as AdapterFactory)({
    ...setUpOptions(host.options, active.request, active.tools),
    // the step's model request goes out from the core, which holds the answer for a page that takes the step back
    // and asks the attempt's admission on its way, one round trip instead of two before the model is asked
    ...(canCarrySteps(bridge)
      ? {
          carriesAdmission: true,
          carrier: ({ attemptId, attempt, admission }: { attemptId: string; attempt: number; admission?: CarriedAdmission }) =>
            leaving(active, carriedFetch(bridge, { runId: run.id, workId, attemptId, step: stepPlace(run), attach: attempt === 1 }, undefined, admission && reports.carriedStart(admission))),
        }
      : {}),
    onDelta: (delta) => {
      tellHeldRuns(active);
      if (stale()) return;
      if (delta.kind === "reset") out.reset();
      else if (delta.kind === "reasoning") out.reasoning(delta.text ?? "");
      else if (!control) {
        out.text(delta.text ?? "");
        request.onAssistantDelta?.(delta.text ?? "");
      }
      words?.changed();
    },
    onToolPreparation: () => {
      if (!stale()) out.flush();
    },
    onUsage: (usage) => {
      if (stale()) return;
      out.line(usageSegment(usage));
      request.onUsage?.(usage);
    },
    onContextBudget: tell(request.onContextBudget),
    onPhase: tell(request.onPhase),
    // without the core to carry it, the request goes out by the page's own fetch once the attempt is admitted
    onAttemptStart: canCarrySteps(bridge) ? reports.attemptStart : (attempt) => reports.attemptStart(attempt).finally(() => tellHeldRuns(active)),
    onAttemptReport: reports.attemptReport,
    onRetry: reports.retry,
    onDiagnostics: (record) => kernel.stepLog.add(record),
    onModelProgress: (record) => {
      if (run.execution) reports.modelProgress(record, out.written);
    },
  });
  let outcome: unknown;
  try {
    for await (const event of adapter.generate({ run, signal: controller.signal })) if (event.type === "outcome") outcome = event.outcome;
  } catch (error) {
    // a model request the browser cut off as the page went away is no failure of the model
    const read = stale() ? error : await kernel.asRead(error, active.scope);
    if (leavesRunAsItIs(read)) throw read;
    out.flush();
    reports.sendClosing();
    if (stale()) {
      await keepStoppedText(host, active, workId, startRevision, out, false, kept);
      return false;
    }
    const coded = error as { code?: string; message?: string; adjustment?: unknown; details?: { adjustment?: unknown } };
    const adjustment = coded.adjustment ?? coded.details?.adjustment;
    const identity = identityOf(active.request, bindingOf(active.request, defaultBaseUrl ?? ""));
    if (identity && isValidAdjustment(adjustment)) host.options.adjustments?.record(identity, adjustment);
    if (isValidAdjustment(adjustment) && adjustment.kind === "omit_reasoning") active.request.onEffortRefused?.();
    if (WITHDRAWN_CODES.has(coded.code ?? "") && (await runMovedOn(host, active, startRevision))) return (shown.told = true), false;
    if (stale()) return false;
    await kernel.own(active.scope, "Fail", {
      workId,
      error: { code: coded.code || "model_error", message: String(coded.message ?? error).slice(0, 1024), ...(isValidAdjustment(adjustment) ? { adjustment } : {}) },
    }, active.epoch);
    shown.told = true;
    return false;
  } finally {
    reports.stopWaiting();
    active.controllers.delete(workId);
    active.modelWork.delete(workId);
  }
  out.endThinking();
  if (stale() || outcome === undefined) reports.sendClosing();
  await reports.sent();
  if (stale()) {
    reports.sendClosing();
    await reports.sent();
    await keepStoppedText(host, active, workId, startRevision, out, false, kept);
    return false;
  }
  if (outcome === undefined) {
    out.flush();
    await kernel.own(active.scope, "Fail", { workId, error: { code: "incomplete_stream", message: "Модель не завершила шаг." } }, active.epoch);
    shown.told = true;
    return false;
  }
  const held = active.snapshot?.request;
  return completing(active, async () => {
    const sent = kernel.own(active.scope, "Complete", { workId, result: outcome, ...host.askNext(active, held), ...reports.takeClosing() }, active.epoch);
    permitCallsAhead(active, outcome);
    const reply = await sent;
    shown.told = true;
    // a stop that reached the kernel just before the step's answer: what the chat showed of it stays
    if (reply?.withdrawn) {
      await keepStoppedText(host, active, workId, startRevision, out, true, kept);
      return false;
    }
    if (control) out.line(phaseSegment(run.id, control, "completed", controlSummary(run, control, outcome)));
    // a task's proposed answer waits for its review; the run's end shows the accepted one
    if ((outcome as { disposition?: unknown }).disposition !== "answer") out.flush();
    // a step cut mid-answer is gone on by the next one on the same line
    if (!control && !cutMidText(outcome as RunSnapshot["turns"][number])) out.line("\n\n");
    return host.carryOn(active, reply, held);
  });
}

// The step's model request: once it has left, what the chat is to hear of the run is told.
function leaving(active: ActiveRun, send: typeof fetch): typeof fetch {
  return (input, init) => {
    const sent = send(input, init);
    tellHeldRuns(active);
    return sent;
  };
}

// What a step's request is set up from, apart from what the step does with the model's answer.
export function setUpOptions(client: RunHost["options"], request: ActiveRun["request"], tools: KernelTool[]) {
  const provider = request.provider ?? "quorvanta";
  const slow = LOCAL_SLOW.has(provider);
  const defaultBaseUrl = client.defaultBaseUrl;
  return {
    format: provider === "ollama" ? ("ollama" as const) : ("compatible" as const),
    baseUrl: request.baseUrl ?? defaultBaseUrl ?? "http://127.0.0.1:8100",
    modelId: request.model.replace(PROVIDER_PREFIX, ""),
    tools,
    settings: { ...bindingOf(request, defaultBaseUrl ?? ""), production: true, exposedToolIds: tools.map((t) => t.id) },
    headers: (request.apiKey ? { Authorization: "Bearer " + request.apiKey } : {}) as Record<string, string>,
    firstResponseTimeoutMs: (slow ? 15 : 10) * 60_000,
    timeoutMs: (slow ? 10 : 5) * 60_000,
    ...(client.retryBaseMs !== undefined ? { retryBaseMs: client.retryBaseMs } : {}),
    selectToolIds: () => tools.map((t) => t.id),
  };
}

/**
 * A step cut short by the person's stop (a pause or cancel, not steering) leaves what the model had
 * said with the run, which keeps it as a turn: the answer shows it, also after a reload.
 */
async function keepStoppedText(host: RunHost, active: ActiveRun, workId: string, startRevision: number, out: StepOutput, unseenStop = false, kept: ShownPart[] = []): Promise<void> {
  const parts = longerWords(kept, unseenStop ? out.shownParts() : out.saidParts());
  if (!parts.length) return;
  await active.cancelling;
  // a stop this client has not heard of yet is read from the run
  const run = unseenStop ? await readRun(host.kernel, active).catch(() => active.snapshot) : active.snapshot;
  const stopped = active.signal.aborted || (!!run && (isInterrupted(run) || run.state === "stopping" || run.state === "cancelled"));
  if (!stopped || (run && steeringRevision(run) > startRevision)) return;
  const result = { kind: "turn", disposition: "continue", reason: "stopped", continuation: "text", parts };
  await host.kernel.own(active.scope, "Complete", { workId, result }, active.epoch).catch(() => undefined);
}

/** Whether a step the kernel stopped was overtaken by the run: blocked, interrupted or steered since. */
async function runMovedOn(host: RunHost, active: ActiveRun, startRevision: number): Promise<boolean> {
  try {
    const run = await readRun(host.kernel, active);
    return run.state === "blocked" || TERMINAL_STATES.has(run.state) || run.state === "stopping" || isInterrupted(run) || steeringRevision(run) > startRevision;
  } catch {
    return true;
  }
}

/**
 * A step's place in its run: a step the run offers again at the same place (taken back by another
 * page) asks the same question, so it may read the answer the core holds for it.
 */
function stepPlace(run: RunSnapshot): string {
  const answered = (run.questions ?? []).filter((q) => q?.status === "answered").length;
  const task = (run.task ?? {}) as { phase?: unknown; status?: unknown; reviewCount?: unknown };
  return JSON.stringify([run.turns.length, run.evidence.length, answered, steeringRevision(run), controlPhaseOf(run), task.phase ?? null, task.status ?? null, task.reviewCount ?? null]);
}

function phaseSegment(runId: string, phase: "contract" | "review", status: string, summary?: string): string {
  return execSegment({ id: "phase:" + runId + ":" + phase, kind: "phase", phase, command: "velquin_phase", status, ...(summary !== undefined ? { summary } : {}) });
}

// The summary of a control step's answer, in the words the run's projection uses.
function controlSummary(run: RunSnapshot, phase: "contract" | "review", outcome: unknown): string {
  const o = (outcome ?? {}) as Record<string, any>;
  if (phase === "contract") {
    const requirements = Array.isArray(o.requirements) ? o.requirements : [];
    return contractSummary({ mode: o.mode, requirements, requirementCount: requirements.length, planRequired: Array.isArray(o.plan) && o.plan.length > 0 });
  }
  const states = Array.isArray(o.requirementStates) ? o.requirementStates : [];
  const task = (run.task ?? {}) as Record<string, unknown>;
  return reviewSummary({ requirements: task.requirements, requirementStates: states, requirementCount: states.length, fulfilledCount: states.filter((x: { status?: unknown }) => x?.status === "fulfilled").length }, o.decision);
}
