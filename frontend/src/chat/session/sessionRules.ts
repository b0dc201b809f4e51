// Plain rules the session applies to a chat's records: where a retry writes, which saved runs still
// belong to their answers, and what a run's stored summary says about it.
import { routeKey, type ModelMessage } from "../../model/modelClient";
import { isContinueRequest, projectRun, type RunSnapshot } from "../../agent/agent";
import { pausedAtLimit } from "../limits/limits";
import type { ChatMessage, ImageRoute } from "./history";
import type { SessionState, TurnInputs } from "./sessionTypes";
import { historyText } from "../../model/activityText";

/** The model a turn goes to, as the image rules see it. */
export function imageRoute(inputs: TurnInputs): ImageRoute {
  return { routeKey: routeKey(inputs.turn.provider, inputs.turn.model), vision: inputs.turn.supportsVision === true };
}

export const imagesIn = (content: ModelMessage["content"] | undefined) => (Array.isArray(content) ? content.filter((p) => p.type === "image_url").length : 0);

/** Where a retry writes: its user record, and the answer to replace (the given one, else the answer right after it). */
export function retryPlace(list: ChatMessage[], retry: { userId: string; assistantId?: string }): { user: number; answerId: string | null } | null {
  const user = list.findIndex((m) => m.id === retry.userId && m.role === "user");
  if (user < 0) return null;
  if (retry.assistantId) return list.some((m) => m.id === retry.assistantId && m.role === "assistant") ? { user, answerId: retry.assistantId } : null;
  const next = list[user + 1];
  return { user, answerId: next?.role === "assistant" ? next.id : null };
}

/**
 * A retry writes its new answer under the old answer's id, while the kernel still keeps the run
 * that wrote the old one. A saved run of another id that began before its message's answer did
 * is that older run: the message keeps what it has.
 */
export function currentRuns<P extends { assistantId: string; agentRun: Record<string, unknown> }>(list: ChatMessage[], saved: P[]): P[] {
  const byId = new Map(list.map((m) => [m.id, m]));
  return saved.filter((p) => {
    const m = byId.get(p.assistantId);
    if (!m || (m.agentRun as { runId?: unknown } | undefined)?.runId === p.agentRun.runId) return true;
    const began = m.generationStartedAt;
    const started = p.agentRun.startedAt;
    // an answer's own run starts after its send began, which is one millisecond before the record's start
    return !(typeof began === "number" && typeof started === "number" && started < began - 1);
  });
}

export const ENDED = new Set(["completed", "failed", "cancelled"]);
export const LIVE_RUN = new Set(["queued", "running", "stopping"]);

export const hasRunId = (agentRun: unknown) => typeof (agentRun as { runId?: unknown } | undefined)?.runId === "string";

export function isBlockedRun(agentRun: unknown): boolean {
  const run = agentRun as { runId?: unknown; state?: unknown } | undefined;
  return !!run && typeof run.runId === "string" && run.state === "blocked";
}

// The kernel answers a cancel with the run itself; it replaces the message only when it is that message's run.
export function cancelledProjection(reply: unknown, runId: string, chatId: string, messageId: string): Partial<ChatMessage> | null {
  const run = reply as RunSnapshot | null;
  if (!run || run.id !== runId || run.chatId !== chatId || (run.request as Record<string, unknown> | undefined)?.assistantId !== messageId) return null;
  try {
    const p = projectRun(run);
    return { content: p.content, agentRun: p.agentRun, isCancelled: p.isCancelled, isError: p.isError, errorMessage: p.errorMessage, ...(p.duration != null ? { duration: p.duration } : {}) };
  } catch {
    return null;
  }
}

/** An interrupted run, or one whose question is still open. */
type RunState = { state?: unknown; interruption?: { status?: unknown } | null; interaction?: { status?: unknown } | null } | undefined;

/** The run waits for the user's answer to its question. */
export function waitsForAnswer(agentRun: unknown): boolean {
  const run = agentRun as RunState;
  return !!run && !ENDED.has(String(run.state)) && run.interaction?.status === "pending";
}

/** The run was stopped (by the user or at its limits) and waits to be continued or ended. */
export function stoppedRun(agentRun: unknown): boolean {
  const run = agentRun as RunState;
  return !!run && !ENDED.has(String(run.state)) && run.interruption?.status === "paused";
}

/** A run that works on by itself: live, neither stopped nor waiting for the user. */
export function goesOn(agentRun: unknown): boolean {
  return LIVE_RUN.has(String((agentRun as { state?: unknown } | undefined)?.state)) && !stoppedRun(agentRun) && !waitsForAnswer(agentRun);
}

/**
 * The answer whose kernel run was still working when the chat was last saved. What it shows is the
 * run as it stood at that save, seconds old: it has not stopped, it waits for the kernel's word.
 */
export function resumingAnswer(list: ChatMessage[]): string | null {
  for (let i = list.length - 1; i >= 0; i--) {
    const m = list[i];
    if (m.role === "assistant" && hasRunId(m.agentRun)) return goesOn(m.agentRun) ? m.id : null;
  }
  return null;
}

/** The newest answer that carries a kernel run, unless a plain answer came after it or it is the one the user ended. */
export function lastRunMessage(list: ChatMessage[], ended: string | null = null): ChatMessage | null {
  for (let i = list.length - 1; i >= 0; i--) {
    if (list[i].role !== "assistant") continue;
    const run = list[i].agentRun as Record<string, unknown> | undefined;
    return run && typeof run.runId === "string" && list[i].id !== ended ? list[i] : null;
  }
  return null;
}

/** A run that has not reached an end of its own: live, paused, or blocked on the user. */
export function unfinishedRun(agentRun: unknown): boolean {
  const state = String((agentRun as { state?: unknown } | undefined)?.state ?? "");
  return state !== "" && !ENDED.has(state) && state !== "budget_exhausted";
}

// A run paused at its limits has ended its turn ("budget_exhausted"), yet the kernel resumes it
// like any paused run once it has new limits: the turn rules see it as interrupted for a continue
// request, and as finished for anything else, which starts a new task.
export function runForDecision(run: Record<string, unknown>, text: string): RunSnapshot {
  const snapshot = runOfSummary(run);
  return pausedAtLimit(run) && run.state === "budget_exhausted" && isContinueRequest(text) ? { ...snapshot, state: "queued" } : snapshot;
}

export function runOfSummary(run: Record<string, unknown>): RunSnapshot {
  const code = typeof run.errorCode === "string" ? run.errorCode : undefined;
  return {
    id: String(run.runId),
    state: String(run.state ?? ""),
    interruption: (run.interruption as Record<string, unknown> | null | undefined) ?? null,
    interaction: (run.interaction as Record<string, unknown> | null | undefined) ?? null,
    error: code ? { code } : null,
    turns: [],
    evidence: [],
  };
}

/**
 * The answer shown as live: the one streaming, a followed run's, or a stored live run's while the
 * chat is still to lay the kernel's runs over its messages (`restoreComing`).
 */
export function liveAnswerId(state: Pick<SessionState, "streamingId" | "followingId" | "resumingId">, restoreComing: boolean): string | null {
  return state.streamingId ?? state.followingId ?? (restoreComing ? state.resumingId : null);
}

/** How much of an answer a person reads: its words and reasoning, not the activity lines beside them. */
export function readLength(content: string): number {
  return historyText(content.replace(/<\/?think>/g, "")).length;
}
