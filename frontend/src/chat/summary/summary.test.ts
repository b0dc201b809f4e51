import { describe, expect, it } from "vitest";
import { planView } from "./plan";
import { breakdownNotes, collect, contextBreakdown, messageLinks, type SummaryMessage } from "./collect";

describe("collecting results and sources", () => {
  it("lists a page found by search and cited in the answer once", () => {
    const msgs: SummaryMessage[] = [
      { id: "u", role: "user", content: "Найди" },
      {
        id: "a", role: "assistant", content: "По данным [Example](https://example.org/a).",
        execs: [{ id: "s", kind: "tool", command: "web_search", status: "completed", output: JSON.stringify([{ title: "Example", url: "https://example.org/a" }]) }],
      },
    ];
    const c = collect(msgs);
    expect(c.sources.filter((s) => s.ref === "https://example.org/a")).toHaveLength(1);
    expect(c.activity).toContainEqual({ title: "Поиск в интернете", searches: 1, pages: 0, found: 1 });
  });

  it("leaves a failed write out of the results", () => {
    const c = collect([{
      id: "a", role: "assistant", content: "",
      execs: [
        { id: "w1", kind: "tool", command: "project_write_file", status: "failed", input: '{"relative":"a.md"}', output: "Сохранено: /p/a.md (1 байт)." },
        { id: "w2", kind: "tool", command: "project_write_file", status: "completed", input: '{"relative":"b.md"}', output: "Сохранено: /p/b.md (1 байт)." },
      ],
    }]);
    expect(c.results.map((r) => r.ref)).toEqual(["/p/b.md"]);
  });

  it("takes user attachments and links as sources, assistant images as results", () => {
    const att = { id: "f1", name: "a.txt", size: 1, sizeLabel: "1 B", path: null, mimeType: "text/plain", kind: "file", content: "x" };
    const c = collect([
      { id: "u", role: "user", content: "см. [док](https://example.org/d.pdf)", attachments: [att] },
      { id: "a", role: "assistant", content: "![график](https://example.org/p.png)\n\n<think>[скрыто](https://hidden.example)</think>" },
    ]);
    expect(c.sources.map((s) => [s.kind, s.ref])).toEqual([["attachment", "f1"], ["document", "https://example.org/d.pdf"]]);
    expect(c.results.map((r) => [r.kind, r.ref])).toEqual([["image", "https://example.org/p.png"]]);
  });

  it("counts plugin reads by server", () => {
    const c = collect([{
      id: "a", role: "assistant", content: "",
      execs: [
        { id: "1", kind: "tool", command: "github · list_issues", status: "completed", output: "[]" },
        { id: "2", kind: "tool", command: "github · list_issues", status: "completed", output: "[]" },
      ],
    }]);
    expect(c.activity).toEqual([{ pluginId: "github", title: "github", uses: [{ name: "list_issues", count: 2 }] }]);
  });
});

describe("context usage", () => {
  it("leaves the free part after the reply reserve and the margin", () => {
    const b = contextBreakdown({ contextSize: 8192, textTokens: 4000, toolTokens: 1000, imageTokens: 0, outputTokens: 1500, safetyTokens: 256, measuredInput: 6000 });
    expect(b.used).toBe(6000);
    expect(b.rows.find((r) => r.id === "text")!.tokens + b.rows.find((r) => r.id === "tools")!.tokens).toBe(6000);
    expect(b.rows.find((r) => r.id === "free")!.tokens).toBe(8192 - 6000 - 1500 - 256);
    expect(breakdownNotes(b)).toEqual(["Размер запроса по данным провайдера; разбивка — оценка."]);
  });

  it("never shows a negative free part and hides empty rows", () => {
    const b = contextBreakdown({ contextSize: 4096, textTokens: 4000, toolTokens: 0, imageTokens: 0, outputTokens: 1000, safetyTokens: 0, droppedTurns: 2, removedMessages: 5 });
    expect(b.rows.map((r) => r.id)).toEqual(["text", "output", "free"]);
    expect(b.rows.at(-1)!.tokens).toBe(0);
    expect(breakdownNotes(b)[0]).toBe("Сокращено ходов: 2 · убрано сообщений: 5");
  });
});

describe("links of a growing answer", () => {
  it("follows the text as it streams in, one entry per message", () => {
    expect(messageLinks("asst-live", "Смотри [док")).toEqual([]);
    expect(messageLinks("asst-live", "Смотри [док](https://example.test/a)")).toEqual([{ kind: "web", title: "док", url: "https://example.test/a" }]);
    expect(messageLinks("asst-live", "Смотри [док](https://example.test/a) и [схема](./plan.pdf)").map((l) => l.url)).toEqual(["https://example.test/a", "./plan.pdf"]);
  });
});

describe("the plan of the running task", () => {
  const run = (extra: Record<string, unknown>) => ({
    state: "running",
    task: {
      plan: [
        { title: "Собрать данные", status: "done" },
        { title: "Проверить", status: "in_progress", requirementIds: ["r2"] },
        { title: "Написать", status: "in_progress" },
        { title: "Отправить", status: "pending" },
      ],
      requirementStates: [{ id: "r2", status: "stale" }],
    },
    ...extra,
  });

  it("reads each step's state and the count done", () => {
    expect(planView(run({}))).toEqual({
      done: 1,
      total: 4,
      steps: [
        { title: "Собрать данные", state: "Завершён" },
        { title: "Проверить", state: "Нужна повторная проверка" },
        { title: "Написать", state: "Выполняется" },
        { title: "Отправить", state: "Ожидает" },
      ],
      question: null,
    });
    expect(planView(run({ interruption: { status: "paused" } }))?.steps[2].state).toBe("Приостановлен");
  });

  it("shows the plan question waiting or answered", () => {
    const asked = run({ interaction: { status: "pending", questionId: "q1" }, questions: [{ id: "q1", question: "Какой формат?" }] });
    expect(planView(asked)?.question).toEqual({ state: "Ожидает ответа", text: "Какой формат?" });
    const answered = run({ questions: [{ id: "q1", question: "Какой формат?", status: "answered", answer: "PDF" }] });
    expect(planView(answered)?.question).toEqual({ state: "Ответ получен", text: "PDF" });
  });

  it.each([
    ["no task", {}],
    ["an empty plan", { task: { plan: [] } }],
    ["a step without a title", { task: { plan: [{ status: "done" }] } }],
    ["too many steps", { task: { plan: Array.from({ length: 9 }, (_, i) => ({ title: `s${i}` })) } }],
  ])("has no section for %s", (_n, r) => {
    expect(planView(r)).toBeNull();
  });
});

describe("reading tools", () => {
  it("take a read file as a source and a search's query as nothing", () => {
    const got = collect([
      {
        id: "a",
        role: "assistant",
        content: "",
        execs: [
          { id: "r", kind: "tool", command: "project_read_file", status: "completed", target: "src/a.ts" },
          { id: "s", kind: "tool", command: "project_search", status: "completed", target: "TODO" },
        ],
      },
    ]);
    expect(got.sources.map((s) => s.ref)).toEqual(["src/a.ts"]);
  });
});

describe("plugin usage", () => {
  it("counts reading calls per plugin server, whether the line names it or runs on it", () => {
    const got = collect([
      {
        id: "p",
        role: "assistant",
        content: "",
        execs: [
          { id: "1", kind: "tool", command: "search_issues", cwd: "tracker", status: "completed" },
          { id: "2", kind: "tool", command: "tracker · search_issues", status: "completed" },
          { id: "3", kind: "tool", command: "read_file", cwd: "velquin-project", status: "completed" },
        ],
      },
    ]);
    expect(got.activity).toEqual([{ pluginId: "tracker", title: "tracker", uses: [{ name: "search_issues", count: 2 }] }]);
  });
});
