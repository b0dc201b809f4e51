import { describe, expect, it } from "vitest";
import { canonical, mergeChat, type Message } from "./chatMerge";

const m = (id: string, content = id): Message => ({ id, role: id.startsWith("a") ? "assistant" : "user", content });
const ids = (list: Message[]) => list.map((x) => `${x.id}${x.content === x.id ? "" : "=" + String(x.content)}`);

describe("mergeChat", () => {
  const base = [m("u1"), m("a1")];
  it.each([
    {
      name: "both pages sent a message: the one stored first comes first, nothing is lost",
      theirs: [...base, m("u2"), m("a2")],
      mine: [...base, m("u3"), m("a3")],
      want: ["u1", "a1", "u2", "a2", "u3", "a3"],
      own: true,
    },
    {
      name: "only the other page changed the chat: its copy is taken as it is",
      theirs: [...base, m("u2"), m("a2", "streaming")],
      mine: base,
      want: ["u1", "a1", "u2", "a2=streaming"],
      own: false,
    },
    {
      name: "the other page goes on streaming its answer while this one sent: both are kept",
      from: [...base, m("u2"), m("a2", "first words")],
      theirs: [...base, m("u2"), m("a2", "more words")],
      mine: [...base, m("u2"), m("a2", "first words"), m("u3")],
      want: ["u1", "a1", "u2", "a2=more words", "u3"],
      own: true,
    },
    {
      name: "an answer this page changed keeps this page's text",
      theirs: [...base, m("u2")],
      mine: [m("u1"), m("a1", "liked")],
      want: ["u1", "a1=liked", "u2"],
      own: true,
    },
    {
      name: "a message this page removed goes; what the other page added stays",
      theirs: [...base, m("u2")],
      mine: [m("u1")],
      want: ["u1", "u2"],
      own: true,
    },
    {
      name: "a message the other page removed stays removed unless this page changed it",
      theirs: [m("u1")],
      mine: [m("u1"), m("a1", "edited here")],
      want: ["u1", "a1=edited here"],
      own: true,
    },
    {
      name: "a message removed here but changed there is kept",
      theirs: [m("u1"), m("a1", "changed there")],
      mine: [m("u1")],
      want: ["u1", "a1=changed there"],
      own: false,
    },
    {
      name: "a new first message of this page goes in front",
      theirs: [...base, m("u2")],
      mine: [m("u0"), ...base],
      want: ["u0", "u1", "a1", "u2"],
      own: true,
    },
    {
      name: "the chat was deleted elsewhere: this page's new messages remain",
      theirs: [],
      mine: [...base, m("u3")],
      want: ["u3"],
      own: true,
    },
    {
      name: "a page that never read the chat keeps everything stored and adds its own",
      theirs: [m("x1"), m("x2")],
      mine: [m("u9")],
      want: ["x1", "x2", "u9"],
      own: true,
      fromNothing: true,
    },
  ] as Array<{ name: string; from?: Message[]; theirs: Message[]; mine: Message[]; want: string[]; own: boolean; fromNothing?: boolean }>)("$name", ({ from, theirs, mine, want, own, fromNothing }) => {
    const merged = mergeChat(fromNothing ? [] : (from ?? base), theirs, mine);
    expect(ids(merged.messages)).toEqual(want);
    expect(merged.own).toBe(own);
  });

  it("tells equal messages apart from changed ones whatever their members' order", () => {
    const stored = [{ role: "user", id: "u1", content: "x", meta: { b: 1, a: 2 } }];
    const shown = [{ id: "u1", content: "x", role: "user", meta: { a: 2, b: 1 } }];
    expect(canonical(stored[0])).toBe(canonical(shown[0]));
    const theirs = [{ ...stored[0], content: "changed there" }];
    expect(mergeChat(stored, theirs, shown)).toEqual({ messages: theirs, own: false });
  });
});
