import { describe, expect, it } from "vitest";
import { renderMarkdown, safeUrl } from "./markdown";
import { IncrementalMarkdown } from "./incremental";
import { formatDuration, groupSummary, plural } from "./workText";
import { answerOutcome, closingLine, countGroup, describeStep, sameStepRow, workHeader, type Execution, type StepRow } from "./workStream";
import { toolLine } from "../../agent/toolLine";
import { declinedAgain } from "../approvals/toolExecutor";

function dom(html: string): HTMLElement {
  const div = document.createElement("div");
  div.innerHTML = html;
  return div;
}

describe("answer Markdown is inert", () => {
  const cases: [string, string][] = [
    ["raw script", "<script>alert(1)</script>"],
    ["raw img onerror", '<img src=x onerror="alert(1)">'],
    ["raw iframe block", "<iframe src=\"https://evil.example\"></iframe>\n\ntext"],
    ["javascript link", "[click](javascript:alert(1))"],
    ["javascript link with spaces", "[click]( JaVaScRiPt:alert(1))"],
    ["entity-encoded javascript", "[click](&#106;avascript:alert(1))"],
    ["vbscript", "[x](vbscript:msgbox)"],
    ["data link", "[x](data:text/html;base64,PHNjcmlwdD5hbGVydCgxKTwvc2NyaXB0Pg==)"],
    ["data image", "![x](data:image/svg+xml;base64,PHN2Zy8+)"],
    ["remote image", "![tracker](https://evil.example/pixel.png)"],
    ["autolink javascript", "<javascript:alert(1)>"],
    ["file link", "[x](file:///etc/passwd)"],
    ["style attribute", '<span style="background:url(https://evil.example)">x</span>'],
    ["reference image", "![a][r]\n\n[r]: https://evil.example/a.png"],
  ];
  it.each(cases)("%s", (_name, source) => {
    const root = dom(renderMarkdown(source));
    expect(root.querySelector("script, img, iframe, object, embed, style, [style], [onerror], [src]")).toBeNull();
    for (const a of Array.from(root.querySelectorAll("a"))) {
      expect(a.getAttribute("href")).toMatch(/^(https?:|mailto:)/);
    }
  });

  it("keeps ordinary links and marks them external", () => {
    const a = dom(renderMarkdown("[site](https://example.org/a?b=1)")).querySelector("a")!;
    expect(a.getAttribute("href")).toBe("https://example.org/a?b=1");
    expect(a.getAttribute("rel")).toContain("noopener");
  });

  it("turns an image into a link the user may follow, never an image", () => {
    const root = dom(renderMarkdown("![plot](https://example.org/p.png)"));
    expect(root.querySelector("img")).toBeNull();
    expect(root.querySelector("a.md-image")?.textContent).toBe("plot");
  });

  it("labels code blocks and escapes their text", () => {
    const root = dom(renderMarkdown("```html\n<b>x</b>\n```"));
    expect(root.querySelector(".md-code-lang")?.textContent).toBe("html");
    expect(root.querySelector("code")?.textContent).toBe("<b>x</b>\n");
    expect(root.querySelector("b")).toBeNull();
  });

  it("wraps tables for scrolling", () => {
    expect(dom(renderMarkdown("|a|b|\n|-|-|\n|1|2|")).querySelector(".md-table > table")).not.toBeNull();
  });

  it.each([
    ["https://a.example", true],
    ["http://a.example/x", true],
    ["mailto:a@b.example", true],
    ["/relative", false],
    ["#top", false],
    ["java\nscript:alert(1)", false],
    ["https://", false],
    ["ftp://a.example", false],
  ])("safeUrl(%j) allowed: %s", (url, ok) => {
    expect(safeUrl(url) !== null).toBe(ok);
  });
});

const SAMPLE = [
  "# Заголовок\n\nПервый абзац с **жирным** и `кодом`.\n\n",
  "- пункт один\n- пункт два\n\n  продолжение пункта\n- три\n\nПосле списка.\n\n",
  "> цитата\nленивое продолжение\n\n",
  "```ts\nconst a = 1;\n\nconst b = 2;\n```\n\n",
  "| a | b |\n|---|---|\n| 1 | 2 |\n\n",
  "Текст\n===\n\n1. раз\n2. два\n\n    отступ кода\n\n---\n\nКонец https://example.org ссылка.\n",
].join("");

describe("incremental rendering", () => {
  it.each([1, 3, 7, 29])("matches a full render when streamed in %i-character pieces", (step) => {
    const r = new IncrementalMarkdown();
    for (let i = step; i < SAMPLE.length + step; i += step) {
      const part = SAMPLE.slice(0, i);
      expect(r.update(part)).toBe(renderMarkdown(part));
    }
  });

  it("matches when reference definitions appear", () => {
    const text = "Смотри [док][d].\n\nЕщё абзац.\n\n[d]: https://example.org/doc\n";
    const r = new IncrementalMarkdown();
    for (let i = 1; i <= text.length; i++) expect(r.update(text.slice(0, i))).toBe(renderMarkdown(text.slice(0, i)));
  });

  it("starts over when the text is replaced rather than extended", () => {
    const r = new IncrementalMarkdown();
    r.update("один\n\nдва");
    expect(r.update("другое")).toBe(renderMarkdown("другое"));
  });

  it("parses a bounded amount per token, not the whole answer", () => {
    const paragraph = "Слово ".repeat(20) + "\n\n";
    const text = paragraph.repeat(120);
    const r = new IncrementalMarkdown();
    let updates = 0;
    for (let i = 12; i <= text.length; i += 12) {
      r.update(text.slice(0, i));
      updates++;
    }
    // each update parses at most the last block plus the new piece
    expect(r.parsedChars / updates).toBeLessThan(paragraph.length * 2 + 24);
    expect(r.html()).toBe(renderMarkdown(text.slice(0, Math.floor(text.length / 12) * 12)));
  });
});

describe("work texts", () => {
  it.each([
    [1, "совпадение"], [21, "совпадение"], [22, "совпадения"], [25, "совпадений"], [11, "совпадений"],
    [12, "совпадений"], [104, "совпадения"], [0, "совпадений"],
  ])("plural of %i", (n, form) => {
    expect(plural(n, "совпадение", "совпадения", "совпадений")).toBe(form);
  });

  it.each([
    [59, "59 с"], [60, "1 мин"], [61, "1 мин 1 с"], [3600, "1 ч"], [3725, "1 ч 2 мин"],
  ])("duration %i s", (s, text) => {
    expect(formatDuration(s)).toBe(text);
  });

  const none = { commands: 0, reads: 0, writes: 0, searches: 0, tools: 0, declined: 0, stopped: 0, reasoningMs: 0, phases: 0 };
  // the participle agrees with its noun where the count takes the noun's singular
  it.each([
    [{ commands: 1 }, "Выполнена 1 команда"],
    [{ commands: 21 }, "Выполнена 21 команда"],
    [{ commands: 11 }, "Выполнено 11 команд"],
    [{ commands: 3 }, "Выполнено 3 команды"],
    [{ commands: 5 }, "Выполнено 5 команд"],
    [{ reads: 1 }, "Прочитан 1 файл"],
    [{ searches: 1, tools: 1 }, "Выполнен 1 поиск, использован 1 инструмент"],
    [{ commands: 2, reads: 1, writes: 11, reasoningMs: 2000 }, "Выполнено 2 команды, прочитан 1 файл, изменено 11 файлов, размышлял 2 с"],
    [{ writes: 21 }, "Изменён 21 файл"],
    [{ searches: 12, tools: 24 }, "Выполнено 12 поисков, использовано 24 инструмента"],
    [{ phases: 2 }, "Определение и проверка задачи"],
    [{ commands: 1, declined: 2, stopped: 1 }, "Выполнена 1 команда, отклонено 2 действия, остановлено 1 действие"],
  ])("summarises the group %j", (counts, text) => {
    expect(groupSummary({ ...none, ...counts })).toBe(text);
  });
});

describe("work stream", () => {
  const read = (id: string): Execution => ({ id, kind: "tool", command: "project_read_file", status: "completed", target: "a.ts" });
  const failedCommand: Execution = { id: "c", kind: "command", command: "npm test", status: "failed", exitCode: 1 };

  it("opens failed work and counts its errors", () => {
    const execs = [read("1"), read("2"), read("3"), failedCommand];
    const outcome = answerOutcome({ text: "", execs });
    expect(outcome).toBe("failed");
    expect(workHeader(outcome, 12)).toBe("Работал 12 с · с ошибкой");
    expect(closingLine(outcome, 12, execs)).toBe("Работа прервалась · за 12 с · Ошибок: 1");
  });

  it("reads a step left in progress after the run stopped as stopped", () => {
    const e: Execution = { id: "x", kind: "tool", command: "project_read_file", status: "inProgress" };
    expect(describeStep(e, false).label).toBe("Остановлено");
    expect(describeStep(e, true).label).toBe("Читает");
  });

  it.each([
    [{ command: "project_run_command", exitCode: 2, status: "failed" }, "Команда завершилась с ошибкой (код 2)"],
    [{ command: "project_write_file", status: "failed", output: "Пользователь отклонил вызов" }, "Отклонено"],
    [{ command: "project_edit_file", status: "failed", output: "ERROR: no match" }, "Не удалось изменить"],
    [{ command: "project_search", status: "completed", output: "[1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21]" }, "Нашёл 21 совпадение"],
    [{ command: "files · weird_tool", status: "completed" }, "files · weird_tool"],
  ] as [Partial<Execution>, string][])("labels %j", (e, label) => {
    expect(describeStep({ id: "s", kind: "tool", ...e } as Execution, false).label).toBe(label);
  });

  // the calls of a kernel run as its lines come: the user's no, the kernel's own refusals of the
  // same call, the call the run stopped at, and one left waiting when the user stopped the run
  const route = { serverId: "velquin-project", name: "project_run_command" };
  const line = (id: string, status: string, receipt?: { status: string; error: { code: string; message: string } }) =>
    toolLine(id, "run", { command: "touch x" }, status, route, receipt) as unknown as Execution;
  const refusal = (id: string, message: string) => line(id, "failed", { status: "failed", error: { code: "permission_denied", message } });
  const declinedRun = [
    refusal("1", "Пользователь не разрешил системную команду. Она не запущена."),
    ...[2, 3, 4, 5, 6, 7, 8].map((n) => refusal(String(n), declinedAgain("project_run_command"))),
    line("9", "failed", { status: "failed", error: { code: "repeated_operation", message: "Вызов project_run_command с теми же аргументами уже 8 раз завершился ошибкой." } }),
  ];
  it.each([
    ["declined, then refused again by the kernel, then stopped", declinedRun, { error: true }, [...Array(8).fill("Отклонено"), "Остановлено"], "Отклонено 8 действий, остановлено 1 действие", "Работа прервалась · за 3 с"],
    ["waiting for the dialog when the user stopped the run", [line("1", "cancelled")], { cancelled: true }, ["Остановлено"], "Остановлено 1 действие", "Работа остановлена · за 3 с"],
    // the page's own loop says the same with words only
    [
      "declined again in the page's own loop",
      [{ id: "1", kind: "tool", command: "project_run_command", status: "failed", output: "ERROR: " + declinedAgain("project_run_command") } as Execution],
      {},
      ["Отклонено"],
      "Отклонено 1 действие",
      null,
    ],
  ] as const)("tells a run %s as what happened, counting nothing that did not run", (_name, execs, state, labels, summary, closing) => {
    expect(execs.map((e) => describeStep(e, false).label)).toEqual(labels);
    expect(groupSummary(countGroup([...execs]))).toBe(summary);
    expect(closingLine(answerOutcome({ text: "Готово.", execs: [...execs], ...state }), 3, [...execs])).toBe(closing);
  });

  it("counts a command that runs as a command while the answer streams", () => {
    const running: Execution = { id: "r", kind: "tool", command: "project_run_command", status: "inProgress" };
    expect(groupSummary(countGroup([running], 0, true))).toBe("Выполнена 1 команда");
    expect(groupSummary(countGroup([running]))).toBe("Остановлено 1 действие");
  });

  // a row is drawn again only when what it shows changed; a field left out of the comparison would keep a stale row
  const command: Execution = { id: "c", kind: "command", command: "npm test", status: "inProgress", output: "line 1" };
  it("describes a step again from an equal execution as the same row", () => {
    expect(sameStepRow(describeStep(command, true), describeStep({ ...command }, true))).toBe(true);
    expect(sameStepRow(describeStep(command, true), describeStep({ ...command, output: "line 1\nline 2" }, true))).toBe(false);
    expect(sameStepRow(describeStep(command, true), describeStep({ ...command, status: "completed", exitCode: 0 }, true))).toBe(false);
  });

  it.each<[string, (r: StepRow) => StepRow]>([
    ["kind", (r) => ({ ...r, kind: "tool" })],
    ["state", (r) => ({ ...r, state: r.state === "live" ? "done" : "live" } as StepRow)],
    ["label", (r) => ({ ...r, label: r.label + "!" })],
    ["entity", (r) => ({ ...r, entity: "b.ts" })],
    ["mono", (r) => ({ ...r, mono: "npm run" })],
    ["time", (r) => ({ ...r, time: 3 })],
    ["error", (r) => ({ ...r, error: "boom" })],
    ["a meta line", (r) => ({ ...r, meta: [...r.meta, "x"] })],
    ["a section's text", (r) => ({ ...r, sections: [{ title: "Вывод", kind: "code", text: "other" }] })],
    ["a section's title", (r) => ({ ...r, sections: [{ title: "Ошибка", kind: "code", text: "same" }] })],
    ["a section's kind", (r) => ({ ...r, sections: [{ title: "Вывод", kind: "text", text: "same" }] })],
    ["a list's items", (r) => ({ ...r, sections: [{ title: "Вывод", kind: "list", items: ["a", "c"] }] })],
    ["one more section", (r) => ({ ...r, sections: [...r.sections, { title: "Ещё", kind: "text", text: "" }] })],
  ])("a row whose %s changed is another row", (_, change) => {
    const base: StepRow = { ...describeStep(command, true), sections: [{ title: "Вывод", kind: "code", text: "same" }] };
    const list: StepRow = { ...base, sections: [{ title: "Вывод", kind: "list", items: ["a", "b"] }] };
    const from = change(base).sections[0]?.kind === "list" ? list : base;
    expect(sameStepRow(from, structuredClone(from))).toBe(true);
    expect(sameStepRow(from, change(from))).toBe(false);
  });
});
