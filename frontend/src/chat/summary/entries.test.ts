import { describe, expect, it } from "vitest";
import { SummaryEntries } from "./entries";
import type { ChatMessage } from "../session/history";

const exec = (id: string) => `<velquin-exec>{"id":"${id}","kind":"command","command":"true","status":"completed"}</velquin-exec>`;
const user: ChatMessage = { id: "u", role: "user", content: "Привет", timestamp: 1 };
const answer = (content: string, extra: Partial<ChatMessage> = {}): ChatMessage => ({ id: "a", role: "assistant", content, timestamp: 2, ...extra });

describe("the summary's entries of a chat", () => {
  it("keep the streaming answer's entry and the list while its text stays, and read it again when it grows", () => {
    const entries = new SummaryEntries();
    const first = entries.listOf([user, answer(exec("1"))]);
    expect(first.map((e) => e.id)).toEqual(["a"]);
    expect(first[0].execs?.map((e) => e.id)).toEqual(["1"]);
    // the record is replaced with the same text when only its run's report changed
    expect(entries.listOf([user, answer(exec("1"), { agentRun: { status: "running" } })])).toBe(first);
    const grown = entries.listOf([user, answer(exec("1") + exec("2"))]);
    expect(grown).not.toBe(first);
    expect(grown[0].execs?.map((e) => e.id)).toEqual(["1", "2"]);
  });

  it.each<[string, ChatMessage, ChatMessage]>([
    ["its files change", answer("[a](b)", { attachments: [{ id: "f1" }] }), answer("[a](b)", { attachments: [{ id: "f2" }] })],
    ["another record takes its id's place with another role", answer("[a](b)"), { ...answer("[a](b)"), role: "user" }],
    ["it gains a link", answer("text"), answer("text [a](b)")],
  ])("read a record again when %s", (_, before, after) => {
    const entries = new SummaryEntries();
    const was = entries.listOf([before]);
    const now = entries.listOf([after]);
    expect(now).not.toBe(was);
    expect(now.at(-1)).toMatchObject({ role: after.role, content: after.content, ...(after.attachments ? { attachments: after.attachments } : {}) });
  });

  it("give no entry to records the summary shows nothing of, and keep the draft's entry last", () => {
    const entries = new SummaryEntries();
    const draft = [{ id: "draft", role: "user" as const, content: "", draft: true }];
    const compaction: ChatMessage = { id: "c", role: "compaction", content: "[a](b)", timestamp: 0 };
    const list = entries.listOf([compaction, user, answer("просто текст")], draft);
    expect(list).toEqual(draft);
    expect(entries.listOf([compaction, user, answer("просто текст")], draft)).toBe(list);
  });
});
