// A made-up turn drawn into a node that is never put in the page: the person's first question
// would otherwise mount the list's rows, the answer and its live line for the first time, their
// code run for the first time in the frames that draw the question and the first words.
import { type ComponentType } from "react";
import { flushSync } from "react-dom";
import { createRoot } from "react-dom/client";
import type { ChatMessage } from "../session/history";
import { MessageList, type AnswerBodyProps } from "./MessageList";

// never on a screen: the node stays out of the page and is emptied at once
const MADE_UP = {
  question: "Как приготовить кофе",
  answer: "Привет! Вот что можно сказать по этому вопросу, шаг за шагом.",
};

function turn(at: number, state: "running" | "completed", content: string): ChatMessage[] {
  const run = {
    engine: "velquin-kernel-v1",
    runId: "run_warm",
    state,
    revision: 2,
    stepCount: 0,
    operationCount: 0,
    startedAt: at,
    activity: { state },
    task: { phase: state === "running" ? "contract" : "done", status: state === "running" ? "active" : "completed", reviewCount: 0, contractRevision: 0, requirementCount: 0, requirementStates: [] },
  };
  return [
    { id: "warm-user", role: "user", content: MADE_UP.question, timestamp: at, userInput: MADE_UP.question },
    { id: "warm-answer", role: "assistant", content, timestamp: at, generationStartedAt: at, agentRun: run, ...(state === "completed" ? { duration: 1 } : {}) },
  ];
}

/** Draws a turn's stages (asked, first words, finished) out of the page; a failure only means less was warmed. */
export function warmMessageList(AnswerBody: ComponentType<AnswerBodyProps>): void {
  // a render that fails is reported to these, not to the page's error handlers: nothing to tell anyone
  const quiet = () => undefined;
  const root = createRoot(document.createElement("div"), { onUncaughtError: quiet, onCaughtError: quiet, onRecoverableError: quiet });
  const at = Date.now();
  const stages: [ChatMessage[], string | null][] = [
    [turn(at, "running", ""), "warm-answer"],
    [turn(at, "running", MADE_UP.answer), "warm-answer"],
    [turn(at, "completed", MADE_UP.answer), null],
  ];
  try {
    for (const [messages, streamingId] of stages) flushSync(() => root.render(<MessageList messages={messages} streamingId={streamingId} loading={false} AnswerBody={AnswerBody} />));
  } catch {
    // nothing to do: the real list draws itself as before
  } finally {
    root.unmount();
  }
}
