import { describe, expect, it } from "vitest";
import { defaultPageLength, evidenceText, historyPage, journalReceipt, turnText, type JournalSource } from "./journalTools";
import type { RunSnapshot } from "./runProjection";
import { previewNote, previewOf } from "./toolResults";

const BAD_PAGE = { error: { code: "invalid_history_page", message: "Некорректная страница сохранённого результата." } };
const whole = (text: string) => ({ known: text, total: text.length });

describe("a page of a stored text", () => {
  const text = "abcdefghij";
  it.each([
    ["the start", 0, 4, { offset: 0, text: "abcd", nextOffset: 4, complete: false }],
    ["the middle", 4, 3, { offset: 4, text: "efg", nextOffset: 7, complete: false }],
    ["the end", 7, 16384, { offset: 7, text: "hij", nextOffset: null, complete: true }],
    ["exactly at the end", 10, 5, { offset: 10, text: "", nextOffset: null, complete: true }],
  ])("%s", (_, offset, length, page) => {
    expect(historyPage(whole(text), offset, length)).toEqual({ value: { totalCharacters: 10, ...page } });
  });

  it.each([
    ["past the end", 11, 4],
    ["a negative offset", -1, 4],
    ["a fractional offset", 1.5, 4],
    ["an offset as text", "2", 4],
    ["no length", 0, 0],
    ["a length above 16384", 0, 16385],
    ["a fractional length", 0, 2.5],
  ])("refuses %s", (_, offset, length) => {
    expect(historyPage(whole(text), offset, length)).toEqual(BAD_PAGE);
  });

  it("defaults to the whole page from the start", () => {
    expect(historyPage(whole(text))).toMatchObject({ value: { offset: 0, text, complete: true } });
  });

  // "😀" is two UTF-16 units: a page never ends or starts between them
  it.each([
    ["an end inside a pair moves before it", "ab😀cd", 0, 3, { offset: 0, text: "ab", nextOffset: 2 }],
    ["a page of one unit at a pair takes the pair", "ab😀cd", 2, 1, { offset: 2, text: "😀", nextOffset: 4 }],
    ["a start inside a pair moves to its beginning", "ab😀cd", 3, 2, { offset: 2, text: "😀", nextOffset: 4 }],
    ["pairs up to the end", "😀😀", 0, 4, { offset: 0, text: "😀😀", nextOffset: null }],
  ])("%s", (_, t, offset, length, page) => {
    expect(historyPage(whole(t), offset, length)).toMatchObject({ value: page });
  });

  it("a preview standing for a longer text pages up to its end, then says the rest is unavailable", () => {
    const source = { known: "abcd", total: 100 };
    expect(historyPage(source, 2, 10)).toEqual({ value: { offset: 2, totalCharacters: 100, text: "cd", nextOffset: 4, complete: false } });
    expect(historyPage(source, 4, 10)).toMatchObject({ error: { code: "result_unavailable" } });
    expect(historyPage(source, 101, 10)).toEqual(BAD_PAGE);
  });

  it.each([
    [undefined, 1842],
    [4096, 1842],
    [32768, 14745],
    [200000, 16384],
  ])("with a context of %s tokens a page is %s characters unless named", (context, characters) => {
    expect(defaultPageLength(context)).toBe(characters);
  });
});

describe("the texts of journal entries", () => {
  it("a turn shows its text and calls, not its reasoning", () => {
    const turn = { parts: [{ type: "reasoning", text: "думаю" }, { type: "text", text: "Читаю" }, { type: "toolCall", call: { id: "c", toolId: "project_read_file", arguments: { path: "a" } } }] };
    expect(turnText(turn)).toBe('Читаю\n[project_read_file {"path":"a"}]');
  });

  it("a result shown by a preview counts the full length the note gives", () => {
    const full = "x".repeat(20000);
    const data = previewOf(full) + "\n" + previewNote(full.length, "r:1:1", 16384);
    expect(evidenceText({ operationId: "r:1:1", receipt: { status: "succeeded", data, dataReference: {} } as never })).toEqual({ known: previewOf(full), total: 20000 });
    expect(evidenceText({ operationId: "r:1:1", receipt: { status: "succeeded", data, dataReference: {} } as never }, full)).toEqual(whole(full));
    // a result the kernel never took (too large even as a preview) is not read from what this client held
    expect(evidenceText({ operationId: "r:1:1", receipt: { status: "outcome_unknown", error: { code: "tool_result_limit", message: "m" } } }, full).total).toBeLessThan(100);
    expect(evidenceText({ operationId: "r:1:2", receipt: { status: "failed", error: { code: "x", message: "нет" } } })).toEqual(whole('{"status":"failed","error":{"code":"x","message":"нет"}}'));
  });
});

function journal(): JournalSource {
  const run = {
    id: "r",
    state: "running",
    turns: [
      { parts: [{ type: "text", text: "Ищу Порт в конфиге" }, { type: "toolCall", call: { id: "c1", toolId: "project_read_file", arguments: { path: "conf" } } }] },
      { parts: [{ type: "text", text: "порт найден: порт 8080" }] },
    ],
    evidence: [
      { operationId: "r:1:1", toolId: "project_read_file", receipt: { status: "succeeded", data: "port=8080; ПОРТ=9090" } },
      { operationId: "r:2:1", toolId: "web_fetch", receipt: { status: "succeeded", data: "a.b*c (порт)" } },
    ],
  } as RunSnapshot;
  return { run };
}

const answer = async (name: string, args: Record<string, unknown>, source = journal()) => {
  const receipt = await journalReceipt(name, args, source);
  return receipt.status === "succeeded" ? JSON.parse(receipt.data as string) : receipt;
};
const places = (result: { matches: Array<{ kind: string; index: number; offset: number }> }) => result.matches.map((m) => m.kind + ":" + m.index + ":" + m.offset);

describe("reading the journal", () => {
  it("reads a result by its operation id and an entry by its index", async () => {
    expect(await answer("velquin_read_result", { operationId: "r:1:1", offset: 5, length: 4 })).toEqual({
      operationId: "r:1:1", toolId: "project_read_file", status: "succeeded", offset: 5, totalCharacters: 20, text: "8080", nextOffset: 9, complete: false,
    });
    expect(await answer("velquin_read_history", { kind: "turn", index: 1 })).toMatchObject({ kind: "turn", index: 1, text: "порт найден: порт 8080", complete: true });
    expect(await answer("velquin_read_history", { kind: "evidence", index: 1, length: 3 })).toMatchObject({ operationId: "r:2:1", text: "a.b", nextOffset: 3 });
  });

  it.each([
    ["velquin_read_result", { operationId: "r:9:9" }, "history_not_found"],
    ["velquin_read_result", { operationId: "" }, "invalid_history_request"],
    ["velquin_read_result", { operationId: "r:1:1", offset: 21 }, "invalid_history_page"],
    ["velquin_read_history", { kind: "turn", index: 2 }, "history_not_found"],
    ["velquin_read_history", { kind: "evidence", index: -1 }, "invalid_history_request"],
    ["velquin_read_history", { kind: "event", index: 0 }, "invalid_history_request"],
    ["velquin_read_history", { kind: "turn", index: 0, length: 16385 }, "invalid_history_page"],
    ["velquin_search_history", { query: "" }, "invalid_history_request"],
    ["velquin_search_history", { query: "x", limit: 9 }, "invalid_history_request"],
    ["velquin_search_history", { query: "x", cursor: "somewhere" }, "invalid_history_cursor"],
  ])("%s %j fails with %s", async (name, args, code) => {
    expect(await answer(name, args)).toMatchObject({ status: "failed", error: { code } });
  });

  it("without the run's journal a read fails instead of throwing", async () => {
    expect(await journalReceipt("velquin_read_result", { operationId: "r:1:1" }, undefined)).toMatchObject({ status: "failed", error: { code: "history_unavailable" } });
  });
});

describe("reading a large result the client no longer holds", () => {
  const full = "x".repeat(16384) + "y".repeat(10000);
  const reference = "result:" + "c".repeat(64);
  const data = previewOf(full) + "\n" + previewNote(full.length, "r:1:1", 16384);
  function stored(dataReference: unknown, readStored?: JournalSource["readStored"]): JournalSource {
    const run = { id: "r", state: "running", turns: [], evidence: [{ operationId: "r:1:1", toolId: "project_read_file", receipt: { status: "succeeded", data, dataReference } }] } as unknown as RunSnapshot;
    return { run, readStored };
  }
  const reads: unknown[] = [];
  const kernelPage = async (ref: string, offset: number, length: number) => {
    reads.push([ref, offset, length]);
    return { offset, totalCharacters: full.length, text: full.slice(offset, offset + length), nextOffset: offset + length, complete: false };
  };

  it("pages inside the preview are its own; the rest comes from the kernel by the receipt's reference", async () => {
    const source = stored({ id: reference }, kernelPage);
    expect(await answer("velquin_read_result", { operationId: "r:1:1", offset: 100, length: 4 }, source)).toMatchObject({ text: "xxxx" });
    expect(reads).toEqual([]);
    expect(await answer("velquin_read_result", { operationId: "r:1:1", offset: 16382, length: 4 }, source)).toMatchObject({ offset: 16382, text: "xxyy", nextOffset: 16386 });
    expect(await answer("velquin_read_history", { kind: "evidence", index: 0, offset: 20000, length: 2 }, source)).toMatchObject({ operationId: "r:1:1", text: "yy" });
    expect(reads).toEqual([[reference, 16382, 4], [reference, 20000, 2]]);
    expect(await answer("velquin_read_result", { operationId: "r:1:1", offset: full.length + 1 }, source)).toMatchObject({ error: { code: "invalid_history_page" } });
  });

  it.each([
    ["the kernel refuses", { id: reference }, async () => Promise.reject(Object.assign(new Error("Kernel: result_not_found"), { code: "result_not_found" })), "result_not_found"],
    ["the receipt names no stored text", { id: "../elsewhere" }, kernelPage, "result_unavailable"],
    ["no reader", { id: reference }, undefined, "result_unavailable"],
  ])("when %s the read fails with its code", async (_, dataReference, reader, code) => {
    expect(await answer("velquin_read_result", { operationId: "r:1:1", offset: 20000, length: 2 }, stored(dataReference, reader))).toMatchObject({ status: "failed", error: { code } });
  });
});

describe("searching the journal", () => {
  it.each([
    ["all kinds, the case ignored", { query: "порт" }, ["turn:0:4", "turn:1:0", "turn:1:13", "evidence:0:11"]],
    ["turns only", { query: "порт", kind: "turn", limit: 8 }, ["turn:0:4", "turn:1:0", "turn:1:13"]],
    ["results only", { query: "порт", kind: "evidence", limit: 8 }, ["evidence:0:11", "evidence:1:7"]],
    ["the query taken literally", { query: "b*c", limit: 8 }, ["evidence:1:2"]],
    ["a dot is no wildcard", { query: "a.b" }, ["evidence:1:0"]],
    ["nothing found", { query: "9999" }, []],
  ])("%s", async (_, args, expected) => {
    expect(places(await answer("velquin_search_history", args))).toEqual(expected);
  });

  it("pages with its cursor until the last match, then gives none", async () => {
    const first = await answer("velquin_search_history", { query: "порт", limit: 2 });
    expect([places(first), first.nextCursor]).toEqual([["turn:0:4", "turn:1:0"], "turn:1:0"]);
    const second = await answer("velquin_search_history", { query: "порт", limit: 2, cursor: first.nextCursor });
    expect([places(second), second.nextCursor]).toEqual([["turn:1:13", "evidence:0:11"], "evidence:0:11"]);
    const last = await answer("velquin_search_history", { query: "порт", limit: 2, cursor: second.nextCursor });
    expect([places(last), last.nextCursor]).toEqual([["evidence:1:7"], null]);
  });

  it("each match carries the read that shows it", async () => {
    const { matches } = await answer("velquin_search_history", { query: "9090" });
    expect(matches).toEqual([
      { kind: "evidence", index: 0, offset: 16, operationId: "r:1:1", toolId: "project_read_file", excerpt: "port=8080; ПОРТ=9090", read: { tool: "velquin_read_result", arguments: { operationId: "r:1:1", offset: 16 } } },
    ]);
    expect((await answer("velquin_search_history", { query: "найден" })).matches[0].read).toEqual({ tool: "velquin_read_history", arguments: { kind: "turn", index: 1, offset: 5 } });
  });
});
