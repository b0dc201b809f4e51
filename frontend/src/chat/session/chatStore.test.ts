import { describe, expect, it } from "vitest";
import { ChatStore, messageKey, type ChatMessages } from "./chatStore";

const tick = () => new Promise((r) => setTimeout(r, 0));

const key = messageKey("acc", "c");

/** The core's chat store as two pages share it: revisions, refused stale saves and change notices. */
function sharedCore() {
  const chats = new Map<string, { messages: ChatMessages; revision: number }>();
  const hearers = new Set<(p: unknown) => void>();
  // notices wait here while `held`, as a slow event stream would keep them
  let held = false;
  const queued: unknown[] = [];
  const tell = (p: unknown) => {
    if (held) queued.push(p);
    else for (const h of hearers) h(p);
  };
  let clock = 100;
  const writes: Array<{ chatId: string; expected: unknown }> = [];
  // each page's reads, by the page's number
  const reads: number[] = [];
  const page = (n: number) => ({
    bridge: {
      chatStoreRead: async (_a: string, chatId: string, withRevision: boolean) => {
        reads[n] = (reads[n] ?? 0) + 1;
        const c = chats.get(chatId) ?? { messages: [], revision: 0 };
        return withRevision ? { messages: c.messages, revision: c.revision } : c.messages;
      },
      chatStoreWrite: async (account: string, chatId: string, messages: ChatMessages, expected?: number) => {
        writes.push({ chatId, expected });
        const stored = chats.get(chatId)?.revision ?? 0;
        if (expected != null && expected !== stored) throw `chat_conflict: the chat is at revision ${stored}, not ${expected}`;
        const revision = ++clock;
        chats.set(chatId, { messages, revision });
        tell({ account, chatId, revision });
        return expected == null ? null : { revision };
      },
      chatStoreList: async () => [],
      chatStoreImport: async () => [],
    },
    listen: async (handler: (p: unknown) => void) => {
      hearers.add(handler);
      return () => hearers.delete(handler);
    },
  });
  let opened = 0;
  const store = () => {
    const p = page(opened++);
    return new ChatStore(() => p.bridge, p.listen);
  };
  const hold = () => (held = true);
  const deliver = async () => {
    held = false;
    for (const p of queued.splice(0)) tell(p);
    for (let i = 0; i < 5; i++) await tick();
  };
  // two pages that have both read the chat
  const pages = async () => {
    const one = store();
    const two = store();
    await one.readChat(key);
    await two.readChat(key);
    return { one, two };
  };
  return { chats, writes, reads, store, pages, hold, deliver };
}

const m = (id: string) => ({ id, content: id });
const ids = (list: ChatMessages | undefined) => (list ?? []).map((x) => x.id);

describe("one chat in two pages", () => {
  it("a save from a stale copy is merged onto the other page's save, and both pages show everything", async () => {
    const core = sharedCore();
    core.chats.set("c", { messages: [m("u1"), m("a1")], revision: 1 });
    const one = core.store();
    const two = core.store();
    const shown = { one: [] as ChatMessages, two: [] as ChatMessages };
    shown.one = await one.readChat(key);
    shown.two = await two.readChat(key);
    one.watch(key, (_from, to) => (shown.one = to));
    two.watch(key, (_from, to) => (shown.two = to));

    // page one sends; page two, not told yet, sends from its old copy
    core.hold();
    expect(await one.writeChat(key, [...shown.one, m("u2"), m("a2")])).toBe(true);
    expect(await two.writeChat(key, [...shown.two, m("u3"), m("a3")])).toBe(true);
    expect(ids(core.chats.get("c")!.messages)).toEqual(["u1", "a1", "u2", "a2", "u3", "a3"]);
    // the stale save was refused and written again onto the revision page one made
    expect(core.writes.map((w) => w.expected)).toEqual([1, 1, 101]);
    expect(ids(shown.two)).toEqual(["u1", "a1", "u2", "a2"]);
    await core.deliver();
    // each page was told what the other stored, and a reopened chat reads the same
    expect(ids(shown.one)).toEqual(["u1", "a1", "u2", "a2", "u3", "a3"]);
    expect(ids(two.readChatSync(key))).toEqual(["u1", "a1", "u2", "a2", "u3", "a3"]);
  });

  it("a page that only watches follows the other page's saves without writing anything", async () => {
    const core = sharedCore();
    const { one, two } = await core.pages();
    let seen: ChatMessages = [];
    two.watch(key, (_from, to) => (seen = to));
    for (const text of ["u1", "a1"]) {
      expect(await one.writeChat(key, [...(one.readChatSync(key) ?? []), m(text)])).toBe(true);
      for (let i = 0; i < 5; i++) await tick();
    }
    expect(ids(seen)).toEqual(["u1", "a1"]);
    expect(core.writes.length).toBe(2);
  });

  it("a page's own save, noticed before its answer came, is not read back; another page's save is", async () => {
    const core = sharedCore();
    const { one, two } = await core.pages();
    let seen: ChatMessages = [];
    one.watch(key, (_from, to) => (seen = to));
    const ticks = async () => {
      for (let i = 0; i < 5; i++) await tick();
    };
    const before = core.reads[0];
    expect(await one.writeChat(key, [m("u1")])).toBe(true);
    await ticks();
    expect(core.reads[0]).toBe(before);
    expect(await two.writeChat(key, [m("u1"), m("u2")])).toBe(true);
    await ticks();
    expect([core.reads[0] - before, ids(seen)]).toEqual([1, ["u1", "u2"]]);
  });

  it("deleting the chat is not undone by a stale copy's merge", async () => {
    const core = sharedCore();
    core.chats.set("c", { messages: [m("u1")], revision: 1 });
    const { one, two } = await core.pages();
    expect(await two.writeChat(key, [m("u1"), m("u2")])).toBe(true);
    expect(await one.clearChat(key)).toBe(true);
    expect(core.chats.get("c")!.messages).toEqual([]);
  });
});
