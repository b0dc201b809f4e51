// What a send puts into the chat before any model is asked: the user's record, the answer's record
// and its place, and whether the text starts a run, continues or answers one, or is refused.
import { attachmentPaths, decideSend, explicitReadSources, type SendDecision } from "../../agent/agent";
import { pausedAtLimit } from "../limits/limits";
import { startedCodexRun } from "./codexRun";
import { lastRunMessage, retryPlace, runForDecision } from "./sessionRules";
import type { ChatMessage } from "./history";
import type { SendOptions, TurnInputs } from "./sessionTypes";

export type TurnDecision = SendDecision | { kind: "attach"; runId: string };

export interface SendPlan {
  user: ChatMessage;
  assistant: ChatMessage;
  /** The text the model reads. */
  apiText: string;
  sourcePaths: ReturnType<typeof explicitReadSources>;
  /** Where a retry's answer goes: its question's index and the answer it replaces, if any. */
  retryAt: { user: number; answerId: string | null } | null;
  /** The chat as the turn's model reads it: up to a retry's question, else all of it. */
  before: ChatMessage[];
  /** The answer whose run the text continues or answers, or the newest run's. */
  prior: ChatMessage | null;
  decision: TurnDecision;
  /** The text goes on in `prior`'s run and message. */
  continues: boolean;
  codex: boolean;
}

export interface PlanInput {
  text: string;
  inputs: TurnInputs;
  opts: SendOptions;
  /** The chat's records as they stand. */
  current: ChatMessage[];
  now: number;
  newId: (prefix: string, at: number) => string;
  /** The answer whose run the user just ended. */
  ended: string | null;
}

/** The send's plan; null when there is nothing to send, or a refusal's text. */
export function planSend({ text, inputs, opts, current, now, newId, ended }: PlanInput): SendPlan | { refused: string } | null {
  const display = (opts.displayText ?? text).trim();
  const apiText = (opts.apiText ?? text).trim();
  const user: ChatMessage = { id: newId("user", now), role: "user", content: display, timestamp: now, userInput: opts.userInput ?? text };
  if (apiText !== display) user.apiContent = apiText;
  const sourcePaths = explicitReadSources(opts.userInput ?? text, attachmentPaths(opts.attachments), inputs.cwd);
  if (sourcePaths.length) user.sourcePaths = sourcePaths;
  if (opts.attachments?.length) user.attachments = opts.attachments;
  if (opts.vision) user.visionContext = opts.vision;
  const retryAt = opts.retryOf ? retryPlace(current, opts.retryOf) : null;
  if (opts.retryOf && !retryAt) return null;
  // a retry's model reads the chat up to its question; later turns stay in the chat untouched
  const before = retryAt ? current.slice(0, retryAt.user) : current;
  // a paused kernel run continues, and a pending question is answered, in the run's own message
  const attached = opts.attach ? before.find((m) => m.id === opts.attach!.messageId) ?? null : null;
  if (opts.attach && !attached) return null;
  const resumed = opts.resumeMessageId ? before.find((m) => m.id === opts.resumeMessageId && m.role === "assistant") ?? null : null;
  if (opts.resumeMessageId && !resumed?.agentRun) return null;
  const prior = attached ?? resumed ?? (inputs.agent && !retryAt ? lastRunMessage(before, opts.endedAssistantId ?? ended) : null);
  const decision = decisionOf(apiText, opts, prior);
  if (decision.kind === "refuse") return { refused: decision.message };
  const continues = decision.kind === "resume" || decision.kind === "answer" || decision.kind === "attach";
  const assistantId = continues && prior ? prior.id : retryAt ? (retryAt.answerId ?? newId("asst", now)) : newId("asst", now + 1);
  const assistant: ChatMessage = { id: assistantId, role: "assistant", content: "", timestamp: now + 1, generationStartedAt: now + 1 };
  const codex = inputs.turn.provider === "codex";
  if (codex) assistant.codexRun = startedCodexRun();
  return { user, assistant, apiText, sourcePaths, retryAt, before, prior, decision, continues, codex };
}

function decisionOf(apiText: string, opts: SendOptions, prior: ChatMessage | null): TurnDecision {
  if (opts.attach) return { kind: "attach", runId: opts.attach.runId };
  if (!prior) return { kind: "new" };
  return decideSend({
    text: apiText,
    lastRun: runForDecision(prior.agentRun as Record<string, unknown>, apiText),
    attachments: opts.attachments?.length ?? 0,
    questionId: opts.answerQuestionId,
    limitReached: pausedAtLimit(prior.agentRun),
    executionBudget: opts.executionBudget,
  });
}

/** The chat with the send's records in place: a retry's answer, a continued run's message made live again, or a new exchange. */
export function withTurnRecords(list: ChatMessage[], plan: SendPlan, retryUserId?: string): ChatMessage[] {
  const { retryAt, prior, assistant, user } = plan;
  if (retryAt) {
    if (retryAt.answerId) return list.map((m) => (m.id === retryAt.answerId ? assistant : m));
    const at = list.findIndex((m) => m.id === retryUserId) + 1;
    return [...list.slice(0, at), assistant, ...list.slice(at)];
  }
  if (plan.continues && prior) {
    const reset = list.map((m) => (m.id === prior.id ? { ...m, duration: null, isError: false, errorMessage: undefined, isCancelled: false } : m));
    return plan.decision.kind === "attach" ? reset : [...reset, user];
  }
  return [...list, user, assistant];
}

/** What the engine is asked to do with the run: go on with it, answer its question, or start one. */
export function resumeOf(decision: TurnDecision): { resume?: { runId: string; interruptionId?: string; executionBudget?: unknown; questionId?: string; answer?: string } } {
  if (decision.kind === "resume") return { resume: { runId: decision.runId, interruptionId: decision.interruptionId, executionBudget: decision.executionBudget } };
  if (decision.kind === "answer") return { resume: { runId: decision.runId, questionId: decision.questionId, answer: decision.answer } };
  if (decision.kind === "attach") return { resume: { runId: decision.runId } };
  return {};
}
