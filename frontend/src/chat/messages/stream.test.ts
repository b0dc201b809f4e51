import { describe, expect, it } from "vitest";
import { AgentTextParser, parseAgentText } from "./segments";
import { buildStream, groupLine, steeringInputs } from "./stream";
import { commandResult, describePhase, describeStep, type Execution } from "./workStream";
import type { AgentQuestion } from "./questions";

const line = (e: Record<string, unknown>) => `<velquin-exec>${JSON.stringify(e)}</velquin-exec>`;
const read = (id: string, status = "completed", extra: Record<string, unknown> = {}) =>
  line({ id, kind: "tool", command: "project_read_file", status, target: `${id}.ts`, ...extra });

describe("reading an agent text", () => {
  it("adds up live output pieces, keeping the last 2000 characters behind an ellipsis", () => {
    const parsed = parseAgentText(
      line({ id: "c", kind: "command", status: "inProgress", outputDelta: "a".repeat(1500) })
        + line({ id: "c", kind: "command", outputDelta: "b".repeat(1500) })
        + line({ id: "c", kind: "command", outputDelta: "c" }),
    );
    const [c] = parsed.execs;
    expect(c.output).toBe("…" + "a".repeat(499) + "b".repeat(1500) + "c");
    expect(c.truncated).toBe(true);
    expect(c.status).toBe("inProgress");
    expect(parsed.timeline).toEqual([{ type: "steps", ids: ["c"] }]);
  });

  const SAMPLE =
    "Сначала посмотрю файлы.\n\n<think>нужно прочитать</think>" + read("a") + "\n" + read("b", "inProgress") + read("b")
    + "<velquin-usage>{\"outputTokens\":5}</velquin-usage>Итог: **готово**.\n\nВторой абзац.";

  it("streamed in pieces, reads like the whole text and rereads only what follows the last closed segment", () => {
    const parser = new AgentTextParser();
    let updates = 0;
    for (let i = 1; i <= SAMPLE.length; i += 3) {
      const piece = SAMPLE.slice(0, i);
      const live = parser.update(piece);
      const whole = parseAgentText(piece);
      expect(live.timeline).toEqual(whole.timeline);
      expect(live.execs).toEqual(whole.execs);
      updates++;
    }
    const final = parser.update(SAMPLE);
    expect(final.timeline.map((t) => t.type)).toEqual(["text", "think", "steps", "text"]);
    expect(final.answer).toBe("Итог: **готово**.\n\nВторой абзац.");
    // the whole text per update would be SAMPLE.length / 2 on average
    expect(parser.readChars / updates).toBeLessThan(60);
  });

  it("holds back the start of a tag and starts over when the text is cut", () => {
    const parser = new AgentTextParser();
    expect(parser.update("Ответ<velq").answer).toBe("Ответ");
    expect(parser.update("Ответ<velquin-exec>{\"id\":\"x\",\"kind\":\"tool\"}</velquin-exec>").execs).toHaveLength(1);
    expect(parser.update("Другое").execs).toEqual([]);
  });

  it("treats the prose that no work follows as the final answer, reasoning after it included", () => {
    expect(parseAgentText("Ответ<think>потом</think>").answer).toBe("Ответ");
    expect(parseAgentText("Сейчас" + read("a")).answer).toBe("");
  });
});

function stream(content: string, extra: { streaming?: boolean; questions?: AgentQuestion[]; steering?: { id: string; text: string; applied: boolean }[] } = {}) {
  const parsed = parseAgentText(content);
  return buildStream({ timeline: parsed.timeline, execs: parsed.execs, streaming: extra.streaming ?? false, questions: extra.questions, steering: extra.steering });
}

describe("the work stream of an answer", () => {
  it("keeps commentary between steps, leaves the final answer out and groups steps with reasoning", () => {
    const entries = stream("Смотрю.<think>один</think><think>два</think>" + read("a") + "Дальше." + read("b") + "Готово.");
    expect(entries.map((e) => e.type)).toEqual(["prose", "group", "prose", "group"]);
    const first = entries[1];
    expect(first.type === "group" && first.entries.map((g) => g.type)).toEqual(["reasoning", "step"]);
    expect(first.type === "group" && first.entries[0].type === "reasoning" && first.entries[0].text).toBe("один\n\nдва");
  });

  it("puts reasoning that follows a phase into that phase", () => {
    const entries = stream(line({ id: "p", kind: "phase", phase: "contract", status: "completed", summary: ["Режим: выполнение"] }) + "<think>разбор</think>");
    const group = entries[0];
    expect(group.type === "group" && group.entries).toEqual([
      { type: "phase", exec: expect.objectContaining({ id: "p" }), reasoning: "разбор" },
    ]);
    const row = describePhase((group as unknown as { entries: [{ exec: Execution }] }).entries[0].exec, false, "разбор");
    expect(row.label).toBe("Задача определена");
    expect(row.sections.map((s) => s.title)).toEqual(["Определение задачи", "Рассуждение"]);
  });

  it("notes the last three distinct progress lines of completed steps unless prose follows", () => {
    const steps = ["Получен текст из a.", "Получен текст из b.", "Получен текст из a.", "Получен текст из c.", "Получен текст из d."]
      .map((p, i) => read(`s${i}`, "completed", { progress: p }))
      .join("");
    const notes = stream(steps + read("f", "failed", { progress: "Сбой" }));
    expect(notes[notes.length - 1]).toEqual({ type: "progress", lines: ["Получен текст из a.", "Получен текст из c.", "Получен текст из d."] });
    expect(stream(steps + "Вот что нашёл.").some((e) => e.type === "progress")).toBe(false);
  });

  it("shows questions and steering where their lines stand and the others after", () => {
    const q = (id: string): AgentQuestion => ({ id, title: null, text: `вопрос ${id}`, options: [], state: "answered", answer: "да" });
    // the lines as a run's projection names them
    const entries = stream(read("a") + line({ id: "question:q1", questionId: "q1", kind: "question", status: "completed" }) + line({ id: "steering:s1", kind: "steering", status: "inProgress" }), {
      questions: [q("q1"), q("q2")],
      steering: [{ id: "s1", text: "без тестов", applied: false }, { id: "s2", text: "и быстрее", applied: true }],
    });
    expect(entries.map((e) => (e.type === "question" || e.type === "steering" ? `${e.type}:${e.id}` : e.type))).toEqual([
      "group", "question:q1", "steering:s1", "question:q2", "steering:s2",
    ]);
  });

  it("reads steering inputs from the run summary, applied ones marked", () => {
    expect(steeringInputs({ steering: { appliedRevision: 1, items: [{ id: "a", text: "x" }, { id: "b", text: "y" }, { id: 3 }] } })).toEqual([
      { id: "a", text: "x", applied: true },
      { id: "b", text: "y", applied: false },
    ]);
  });

  it("summarises a group in one line", () => {
    const entries = stream(read("a") + read("b") + line({ id: "w", kind: "tool", command: "project_write_file", status: "completed" }) + line({ id: "c", kind: "command", status: "completed", exitCode: 0 }));
    expect(entries[0].type === "group" && groupLine(entries[0].entries)).toBe("Выполнена 1 команда, прочитано 2 файла, изменён 1 файл");
  });
});

describe("step rows", () => {
  const run = (output: string, extra: Partial<Execution> = {}): Execution => ({ id: "r", kind: "tool", command: "project_run_command", status: "failed", output, ...extra });

  it("reads the command result form", () => {
    expect(commandResult("$ npm test\n(остановлена по таймауту через 30 с)\n\nвывод")).toEqual({
      command: "npm test", exitCode: null, seconds: 30, timedOut: true, output: "вывод",
    });
    const row = describeStep(run(`$ ${"x".repeat(100)}\nвторая\n(код выхода 2, 3.5 с)\n\nупало`), false);
    expect(row.mono).toBe("x".repeat(72) + "…");
    const done = describeStep(run("$ make\n(код выхода 2, 3.5 с)\n\nупало", { exitCode: 2 }), false);
    expect(done).toMatchObject({ label: "Команда завершилась с ошибкой (код 2)", meta: ["Код возврата: 2"], time: 3.5 });
    expect(done.sections.map((s) => [s.title, s.text])).toEqual([["Команда", "make"], ["Вывод", "упало"]]);
    expect(describeStep(run("$ sleep 99\n(остановлена по таймауту через 30 с)\n\n"), false).label).toBe("Команда остановлена по таймауту");
  });

  // a live command shows its program once, in its first line
  it.each([
    [{ input: JSON.stringify({ command: "npm run build --silent" }) }, "npm run build --silent"],
    [{ command: "/bin/bash -lc 'uname -s'" }, "/bin/bash -lc 'uname -s'"],
  ])("a live command %j reads as its first line", (e, mono) => {
    const row = describeStep({ id: "l", kind: "command", status: "inProgress", ...e }, true);
    expect([row.label, row.entity, row.mono]).toEqual(["Выполняется", "", mono]);
  });

  it.each([
    [{ command: "project_run_command", output: "Пользователь не разрешил системную команду. Она не запущена." }, "Отклонено"],
    [{ command: "project_write_file", output: "Пользователь не применил изменения в a.md. Файл не изменён." }, "Отклонено"],
    [{ command: "mail_send", output: "Инструмент mail_send запрещён политикой." }, "Отклонено"],
    [{ command: "project_read_file", output: "Инструмент отказал в выполнении: нет файла" }, "Не удалось прочитать"],
    [{ command: "lex_plan_read" }, "Не удалось прочитать план в LEX"],
    [{ command: "lex_anything" }, "Не удалось посмотреть LEX"],
    [{ command: "make_dir" }, "Не удалось создать папку"],
  ])("a failed %j reads %s", (e, label) => {
    expect(describeStep({ id: "f", kind: "tool", status: "failed", ...e }, false).label).toBe(label);
  });

  it.each([
    [{ command: "tools_load", input: JSON.stringify({ names: ["a", "b", "c", "d", "e", "f"] }) }, "Загрузил инструменты: a, b, c, d +2"],
    [{ command: "tools_load", input: JSON.stringify({ query: "почта" }) }, "Искал инструменты"],
    [{ command: "velquin_update_plan", input: JSON.stringify({ plan: [{ step: "a", status: "completed" }, { step: "b", status: "in_progress" }, { step: "c" }] }) }, "Обновил план: 1/3 этапа"],
    [{ command: "project_search", output: JSON.stringify({ matches: [] }), target: "todo" }, "Ничего не найдено"],
    [{ command: "web_research", output: JSON.stringify({ claims: [], limitations: ["мало"] }) }, "Исследование: недостаточно данных"],
    [{ command: "notes_list" }, "Посмотрел заметки"],
    [{ command: "tavily · crawl", cwd: "tavily" }, "tavily · crawl"],
    [{ command: "crawl", cwd: "tavily" }, "tavily · crawl"],
  ])("a finished %j reads %s", (e, label) => {
    expect(describeStep({ id: "d", kind: "tool", status: "completed", ...e }, false).label).toBe(label);
  });

  it("lists a web search's sources and a plan's stages", () => {
    const search = describeStep({
      id: "w", kind: "tool", command: "web_search", status: "completed", target: "котики",
      output: JSON.stringify({ results: [{ title: "Кошки", url: "https://cats.example/a" }, { url: "https://dogs.example" }] }),
    }, false);
    expect(search.entity).toBe("«котики»");
    expect(search.sections[0]).toEqual({ title: "Источники", kind: "list", items: ["Кошки — cats.example", "https://dogs.example — dogs.example"] });
    const plan = describeStep({ id: "p", kind: "tool", command: "velquin_update_plan", status: "completed", input: JSON.stringify({ plan: [{ step: "a", status: "completed" }, { step: "b", status: "in_progress" }, { step: "c" }] }) }, false);
    expect(plan.sections[0].items).toEqual(["✓ a", "→ b", "· c"]);
  });

  it("names the server while an unknown tool runs", () => {
    expect(describeStep({ id: "u", kind: "tool", command: "crawl", cwd: "tavily", status: "inProgress" }, true).label).toBe("Используется: tavily: crawl");
    expect(describeStep({ id: "u", kind: "tool", command: "crawl", cwd: "tavily", status: "failed" }, false).label).toBe("Не удалось: tavily");
  });
});
