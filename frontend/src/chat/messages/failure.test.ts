import { describe, expect, it } from "vitest";
import type { ChatMessage } from "../session/history";
import { ACTION_FAILED, ANSWER_FAILED, failureOf, raisedOutputCap, type Failure, type OutputLimits } from "./failure";

const user = (id: string): ChatMessage => ({ id, role: "user", content: "q", timestamp: 1 });
const answer = (over: Partial<ChatMessage> = {}): ChatMessage => ({ id: "a2", role: "assistant", content: "Готовый ответ", timestamp: 2, ...over });
const failed = (over: Partial<ChatMessage> = {}): ChatMessage => answer({ content: "Ошибка: x", isError: true, errorMessage: "x", ...over });
const compaction: ChatMessage = { id: "k", role: "compaction", content: "сводка", timestamp: 3 };
const LIMIT = "Исчерпан лимит генерации: ответ не завершён. Инструменты этого шага не выполнены.";
const limits: OutputLimits = { outputCap: 1024, window: 32_768 };

describe("the failure card under the last answer", () => {
  const card = (over: Partial<Failure> = {}): Failure => ({ title: ANSWER_FAILED, text: "x", retryUserId: "u1", answerId: "a2", raisedCap: null, ...over });
  it.each<[string, ChatMessage[], string | null, string | null, ReturnType<typeof failureOf>]>([
    ["a failed last answer offers a retry of its question", [user("u1"), failed()], null, null, card()],
    ["entries after it that are no exchange do not hide it", [user("u1"), failed(), compaction], null, null, card()],
    ["a cancelled answer is no failure", [user("u1"), failed({ isCancelled: true })], null, null, null],
    ["an answer still streaming is no failure yet", [user("u1"), failed()], "a2", null, null],
    ["an effect of unknown outcome is settled elsewhere", [user("u1"), failed({ agentRun: { runId: "r", state: "failed", unknownEffect: { operationId: "o" } } })], null, null, null],
    ["an interrupted run is continued, not retried", [user("u1"), failed({ agentRun: { runId: "r", state: "queued", interruption: { status: "paused" } } })], null, null, card({ retryUserId: null })],
    ["a blocked run is settled before a retry", [user("u1"), failed({ agentRun: { runId: "r", state: "blocked" } })], null, null, card({ retryUserId: null })],
    ["a failed run that is over can be retried", [user("u1"), failed({ agentRun: { runId: "r", state: "failed" } })], null, null, card()],
    ["without an earlier question there is nothing to retry", [failed()], null, null, card({ retryUserId: null })],
    ["a later question hides an older failure", [user("u1"), failed(), user("u3")], null, null, null],
    ["a finished answer shows nothing", [user("u1"), answer()], null, null, null],
    // a continuation that failed put its answer back unchanged: the action failed, not the answer
    [
      "a run error with no failed answer is a failed action",
      [user("u1"), answer({ agentRun: { runId: "r", state: "queued", interruption: { status: "paused" } } })],
      null,
      "Задача не продолжена.",
      { title: ACTION_FAILED, text: "Задача не продолжена.", retryUserId: null, answerId: null, raisedCap: null },
    ],
    ["a run error after a plain answer can be retried", [user("u1"), answer()], null, "boom", { title: ACTION_FAILED, text: "boom", retryUserId: "u1", answerId: null, raisedCap: null }],
    ["the failed answer's own text wins over the run error", [user("u1"), failed()], null, "другая", card()],
    ["a run error waits until the stream ends", [user("u1"), answer()], "a2", "boom", null],
  ])("%s", (_name, messages, streaming, runError, expected) => expect(failureOf(messages, streaming, runError)).toEqual(expected));

  it.each<[string, string, OutputLimits | null, number | null]>([
    ["the generation limit doubles the cap", LIMIT, limits, 2048],
    ["the answer limit spent on reasoning", "Модель потратила весь лимит ответа (1 024 токенов) на размышление и не успела ответить.", limits, 2048],
    ["no more than half the window", LIMIT, { outputCap: 1024, window: 3000 }, 1500],
    ["no more than the model's maximum", LIMIT, { ...limits, modelMax: 1536 }, 1536],
    ["no offer when that is no raise", LIMIT, { outputCap: 1024, window: 2048 }, null],
    ["no offer without a cap", LIMIT, { outputCap: -1, window: 32_768 }, null],
    ["a provider that refused the limit", "Провайдер отклонил лимит ответа (HTTP 400)", limits, null],
    ["an error of another kind", "Сервер недоступен (HTTP 503)", limits, null],
    ["limits unknown", LIMIT, null, null],
  ])("«Повторить с лимитом»: %s", (_name, error, given, raised) => {
    expect(failureOf([user("u1"), failed({ errorMessage: error })], null, null, given)?.raisedCap).toBe(raised);
  });

  it("offers no raised retry where it offers no retry", () => {
    const paused = failed({ errorMessage: LIMIT, agentRun: { runId: "r", state: "queued", interruption: { status: "paused" } } });
    expect(failureOf([user("u1"), paused], null, null, limits)).toMatchObject({ retryUserId: null, raisedCap: null });
    expect(raisedOutputCap({ outputCap: 4096, window: 100_000, modelMax: 4096 })).toBeNull();
  });
});
