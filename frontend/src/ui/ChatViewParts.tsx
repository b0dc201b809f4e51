// The parts of the chat screen that show its messages. Each reads the chat on its own, so a new
// turn or a streamed piece renders them and the changed rows, not the screen around them.
import { memo, type ComponentType, type ReactNode } from "react";
import { liveAnswerId, type ChatSessionController, type SessionState } from "../chat/session/sessionController";
import { sameFields, useShown } from "../chat/session/useShown";
import type { ChatMessage } from "../chat/session/history";
import { hasPausedRun } from "../chat/session/chatActions";
import { budgetBreakdownOf, lastRequest } from "../chat/session/turnRecord";
import { limitStoppedAnswer } from "../chat/limits";
import { MessageList, type AnswerBodyProps } from "../chat/messages/MessageList";
import { FindBar } from "../chat/messages/FindBar";
import { failureOf, type Failure, type OutputLimits } from "../chat/messages/failure";
import { FailureCard } from "../chat/messages/FailureCard";
import type { QuestionPick } from "../chat/messages/questions";
import { ContextRing, contextUsage } from "../chat/composer/ContextRing";
import { collect, SummaryPanel, type SummaryEntries, type SummaryMessage, type SummaryPanelProps } from "../chat/summary";
import type { ChatLimits } from "../model/useChatLimits";
import { ChatOrb, type ChatOrbProps } from "./ChatOrb";

const pickMessages = (s: SessionState) => s.messages;

/** What the chat screen itself shows of the chat: no message's text, which its parts read, nor the steering the composer reads. */
export function chatFacts(s: SessionState, restoreComing: boolean) {
  const messages = s.messages;
  return {
    loading: s.loading,
    isStreaming: s.isStreaming,
    streamingId: s.streamingId,
    followingId: s.followingId,
    resumingId: s.resumingId,
    error: s.error,
    compacting: s.compacting,
    compactionProgress: s.compactionProgress,
    codexQuestionId: s.codexQuestionId,
    hasMessages: messages.length > 0,
    hasAnswer: messages.some((m) => m.role === "assistant" && !m.isError),
    pausedRun: hasPausedRun(messages),
    // the run whose question may wait for the user: none while a turn streams
    waitingRun: s.isStreaming ? undefined : messages[messages.length - 1]?.agentRun,
    limitStopped: limitStoppedAnswer(messages),
    failureText: failureOf(messages, liveAnswerId(s, restoreComing), s.runError)?.text ?? null,
  };
}
export type ChatFacts = ReturnType<typeof chatFacts>;

interface TurnsProps {
  controller: ChatSessionController;
  restoreComing: boolean;
  outputLimits: OutputLimits | null;
  AnswerBody: ComponentType<AnswerBodyProps>;
  onRetry: (userId: string) => void;
  onBranch?: (messageId: string) => void;
  onAnswer: (text: string, questionId: string) => Promise<boolean>;
  onStopTask: () => void;
  onUndo: (messageId: string) => Promise<boolean>;
  onFeedback: (id: string, value: "up" | "down") => void;
  onRetryFailure: (userId: string, answerId: string | null, cap?: number) => void;
  questionPick: QuestionPick | null;
}

const pickTurns = (s: SessionState) => ({ messages: s.messages, loading: s.loading, streamingId: s.streamingId, followingId: s.followingId, resumingId: s.resumingId, runError: s.runError });

function useFailure(controller: ChatSessionController, restoreComing: boolean, limits: OutputLimits | null): { turns: ReturnType<typeof pickTurns>; liveId: string | null; failure: Failure | null } {
  const turns = useShown(controller, pickTurns, sameFields);
  const liveId = liveAnswerId(turns, restoreComing);
  return { turns, liveId, failure: failureOf(turns.messages, liveId, turns.runError, limits) };
}

function failureCard(failure: Failure | null, onRetry: TurnsProps["onRetryFailure"]): ReactNode {
  return failure ? <FailureCard failure={failure} onRetry={(userId, answerId, cap) => onRetry(userId, answerId ?? null, cap)} /> : null;
}

/** The chat's turns, the failure card under the last answer included. */
export const ChatTurns = memo(function ChatTurns(p: TurnsProps) {
  const { turns, liveId, failure } = useFailure(p.controller, p.restoreComing, p.outputLimits);
  return (
    <MessageList
      messages={turns.messages}
      streamingId={liveId}
      loading={turns.loading}
      AnswerBody={p.AnswerBody}
      onRetry={p.onRetry}
      onBranch={p.onBranch}
      onAnswer={p.onAnswer}
      onStopTask={p.onStopTask}
      onUndo={p.onUndo}
      onFeedback={p.onFeedback}
      questionPick={p.questionPick}
      tail={failureCard(failure, p.onRetryFailure)}
    />
  );
});

/** The failure card of a chat with no messages (a run that failed before its first one). */
export function EmptyChatFailure(p: Pick<TurnsProps, "controller" | "restoreComing" | "outputLimits" | "onRetryFailure">) {
  const { failure } = useFailure(p.controller, p.restoreComing, p.outputLimits);
  return <>{failureCard(failure, p.onRetryFailure)}</>;
}

export function ChatFindBar({ controller, root, onClose }: { controller: ChatSessionController; root: () => HTMLElement | null; onClose: () => void }) {
  const messages = useShown(controller, pickMessages);
  return <FindBar root={root} version={messages} onClose={onClose} />;
}

const pickFigure = (s: SessionState) => ({ messages: s.messages, streaming: s.isStreaming, phaseStage: (s.phase as { stage?: string } | null)?.stage ?? null });

export function ChatFigure({ controller, ...rest }: Omit<ChatOrbProps, "messages" | "streaming" | "phaseStage"> & { controller: ChatSessionController }) {
  const shown = useShown(controller, pickFigure, sameFields);
  return <ChatOrb {...rest} {...shown} />;
}

const pickRing = (s: SessionState) => ({ messages: s.messages, streaming: s.isStreaming });

export function ChatContextRing(p: { controller: ChatSessionController; window: number; draftChars: number; source: string | null; compacting: boolean; onCompact: () => void }) {
  const { messages, streaming } = useShown(p.controller, pickRing, sameFields);
  const usage = contextUsage(messages, p.window, p.draftChars);
  return usage ? <ContextRing usage={usage} source={p.source} compacting={p.compacting} onCompact={!streaming ? p.onCompact : undefined} /> : null;
}

/** The engine's budget of the last request, scaled to the provider's measure of it; without one, the provider's measured input and the view's estimate of the parts. */
function summaryBudget(messages: readonly ChatMessage[], limits: ChatLimits["limits"]) {
  if (!limits) return null;
  const last = lastRequest(messages as ChatMessage[]);
  if (last?.budget) return budgetBreakdownOf(last.budget, last.measuredInput);
  for (let i = messages.length - 1; i >= 0; i--) {
    const usage = messages[i].modelUsage as { inputTokens?: unknown } | undefined;
    if (messages[i].role === "assistant" && typeof usage?.inputTokens === "number")
      return {
        contextSize: limits.window,
        textTokens: usage.inputTokens,
        toolTokens: 0,
        imageTokens: 0,
        outputTokens: limits.outputCap,
        safetyTokens: 0,
        measuredInput: usage.inputTokens,
      };
  }
  return null;
}

function latestRunOf(messages: readonly ChatMessage[]): unknown {
  for (let i = messages.length - 1; i >= 0; i--) if (messages[i].role === "assistant" && messages[i].agentRun) return messages[i].agentRun;
  return undefined;
}

export function ChatSummary({
  controller,
  entries,
  draftEntry,
  limits,
  ...rest
}: Omit<SummaryPanelProps, "messages" | "budget" | "agentRun"> & { controller: ChatSessionController; entries: SummaryEntries; draftEntry: SummaryMessage[]; limits: ChatLimits["limits"] }) {
  const messages = useShown(controller, pickMessages);
  return <SummaryPanel {...rest} agentRun={latestRunOf(messages)} messages={entries.listOf(messages, draftEntry)} budget={summaryBudget(messages, limits)} />;
}

export const sameJson = (a: unknown, b: unknown) => JSON.stringify(a) === JSON.stringify(b);

/**
 * Picks the sources the chat's messages and draft name, for the side panel: worked out again only
 * when the summary's entries changed, which a streamed piece of plain words leaves as they were.
 */
export function chatSourcesPick(entries: SummaryEntries, draftEntry: SummaryMessage[]) {
  let list: SummaryMessage[] | null = null;
  let sources: ReturnType<typeof sourcesOf> = [];
  return (s: SessionState) => {
    const next = entries.listOf(s.messages, draftEntry);
    if (next !== list) sources = sourcesOf(next);
    list = next;
    return sources;
  };
}

const sourcesOf = (list: SummaryMessage[]) =>
  collect(list).sources.map((item) => ({ title: item.title, ref: item.ref, kind: item.kind, path: item.path, projectPath: item.projectPath, found: item.provenance === "search" }));

