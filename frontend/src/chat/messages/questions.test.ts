import { describe, expect, it } from "vitest";
import { agentQuestions, answerText, moveChoice, optionByKey } from "./questions";

const run = (questions: unknown[], interaction: unknown = null) => ({ questions, interaction });

describe("agent questions of a run", () => {
  it("marks the one the run waits on as pending, answered ones answered and others superseded", () => {
    const list = agentQuestions(
      run(
        [
          { id: "q1", question: "Какой язык?", options: ["TS", "Go"], answer: "TS" },
          { id: "q2", question: "Старый вопрос" },
          { id: "q3", question: "Какую базу?", options: [{ label: "SQLite" }, "Postgres"], title: "База данных" },
        ],
        { status: "pending", questionId: "q3" },
      ),
    );
    expect(list.map((q) => [q.id, q.state, q.options, q.title, q.answer])).toEqual([
      ["q1", "answered", ["TS", "Go"], null, "TS"],
      ["q2", "superseded", [], null, null],
      ["q3", "pending", ["SQLite", "Postgres"], "База данных", null],
    ]);
  });

  it.each([
    ["no id", { question: "?" }],
    ["no text", { id: "a" }],
    ["a text past 2000 characters", { id: "a", question: "x".repeat(2001) }],
    ["five options", { id: "a", question: "?", options: ["1", "2", "3", "4", "5"] }],
    ["a repeated option", { id: "a", question: "?", options: ["да", "да"] }],
    ["an empty option", { id: "a", question: "?", options: [""] }],
    ["an option past 240 characters", { id: "a", question: "?", options: ["x".repeat(241)] }],
  ])("leaves out a question with %s", (_n, q) => expect(agentQuestions(run([q], { status: "pending", questionId: "a" }))).toEqual([]));

  it("has none without a run summary", () => {
    expect(agentQuestions(undefined)).toEqual([]);
    expect(agentQuestions({ questions: "x" })).toEqual([]);
  });
});

describe("answering", () => {
  const q = agentQuestions(run([{ id: "a", question: "?", options: ["Первый", "Второй"] }], { status: "pending", questionId: "a" }))[0];
  it.each([
    [null, "", null],
    [1, "", "Второй"],
    [1, "  своё  ", "своё"],
    [null, "x".repeat(16_001), null],
  ])("choice %s with free text %j sends %j", (chosen, free, sent) => expect(answerText(q, chosen, free)).toBe(sent));

  it.each([
    ["ArrowDown", null, 0],
    ["ArrowDown", 2, 0],
    ["ArrowUp", 0, 2],
    ["ArrowLeft", null, 2],
    ["Home", 2, 0],
    ["End", 0, 2],
    ["a", 1, 1],
  ])("%s from %s moves to %s of three", (key, from, to) => expect(moveChoice(key, from, 3)).toBe(to));

  it.each([
    ["1", 3, 0],
    ["3", 3, 2],
    ["4", 3, null],
    ["0", 3, null],
    ["a", 3, null],
    ["1", 0, null],
    ["12", 20, null],
  ])("number key %j with %s options picks %s", (key, options, index) => expect(optionByKey(key, options)).toBe(index));
});
