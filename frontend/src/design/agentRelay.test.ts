import { describe, expect, it, vi } from "vitest";
import { AgentRelay, type RelayEvent } from "./agentRelay";

const ORIGIN = "http://127.0.0.1:1420";

function setup(home: () => Promise<string | null> = async () => null) {
  const posted: { message: Record<string, unknown>; origin: string }[] = [];
  const frame = { postMessage: (message: Record<string, unknown>, origin: string) => posted.push({ message, origin }) } as unknown as Window;
  let listener: ((e: MessageEvent) => void) | null = null;
  const target = {
    addEventListener: (_: string, l: (e: MessageEvent) => void) => (listener = l),
    removeEventListener: () => (listener = null),
  } as unknown as Window;
  const outside: { program: string; args: string[]; env: Record<string, string>; onEvent: (e: RelayEvent) => void; killed: boolean; written: Uint8Array[] }[] = [];
  let codexHandler: ((payload: unknown) => void) | null = null;
  const sendTurn = vi.fn(async () => "turn-1");
  const relay = new AgentRelay(
    {
      frame: () => frame,
      origin: ORIGIN,
      home,
      spawn: async (program, args, env, onEvent) => {
        const child = { program, args, env, onEvent, killed: false, written: [] as Uint8Array[] };
        outside.push(child);
        return { write: (b) => child.written.push(b), kill: () => (child.killed = true) };
      },
      codex: {
        model: "gpt-d",
        newDesignThread: async () => "thread-1",
        sendTurn,
        onCodexEvent: (h) => ((codexHandler = h), () => (codexHandler = null)),
      },
    },
    target,
  );
  relay.attach();
  const send = (data: Record<string, unknown>, origin = ORIGIN, source: unknown = frame) =>
    listener?.({ data: { type: "velquin-acp", ...data }, origin, source } as MessageEvent);
  const settle = () => new Promise((r) => setTimeout(r, 0));
  const lines = (id: string) =>
    posted
      .filter((p) => p.message.id === id && p.message.op === "stdout")
      .flatMap((p) => new TextDecoder().decode(p.message.data as Uint8Array).split("\n").filter(Boolean).map((l) => JSON.parse(l)));
  return { relay, posted, outside, send, settle, lines, sendTurn, codex: (p: unknown) => codexHandler?.(p) };
}

describe("design editor agent relay", () => {
  it("hears only the frame on the editor's exact origin and posts only there", async () => {
    const t = setup();
    t.send({ id: "a", op: "spawn", agent: "gemini-cli" }, "http://localhost:1420");
    t.send({ id: "a", op: "spawn", agent: "gemini-cli" }, ORIGIN, {});
    t.send({ id: "a", op: "spawn", agent: "gemini-cli" }, "http://evil.example");
    await t.settle();
    expect(t.outside).toEqual([]);
    t.send({ id: "a", op: "spawn", agent: "gemini-cli" });
    t.send({ id: "b", op: "spawn", agent: "vim" });
    await t.settle();
    expect(t.outside.map((c) => [c.program, c.args])).toEqual([["gemini", ["--acp"]]]);
    expect(t.outside[0].env.PATH.split(":")).toContain("/usr/bin");
    t.outside[0].onEvent({ event: "Stdout", payload: [104, 105] });
    t.outside[0].onEvent({ event: "Stderr", payload: [111, 104] });
    t.outside[0].onEvent({ event: "Terminated", payload: { code: 3 } });
    const ops = t.posted.map((p) => [p.message.id, p.message.op]);
    expect(ops).toEqual([["b", "error"], ["a", "spawned"], ["a", "stdout"], ["a", "stderr"], ["a", "close"]]);
    expect(t.posted.every((p) => p.origin === ORIGIN)).toBe(true);
    expect(t.posted[0].message.message).toBe("Unknown agent: vim");
    expect(t.posted[3].message.text).toBe("oh");
    expect(t.posted[4].message.code).toBe(3);
  });

  it("looks for the agents in the home folder's bin folders first and runs them there", async () => {
    let asked = 0;
    const t = setup(async () => ((asked += 1), "/home/u"));
    t.send({ id: "a", op: "spawn", agent: "claude-code" });
    // sent while the start still waits for the home folder: kept, and in order
    t.send({ id: "a", op: "write", data: [7] });
    t.send({ id: "b", op: "spawn", agent: "codex" });
    await t.settle();
    await t.settle();
    expect(asked).toBe(1);
    expect(t.outside[0].env.HOME).toBe("/home/u");
    expect(t.outside[0].env.PATH.split(":").slice(0, 5)).toEqual([
      "/home/u/.bun/bin", "/home/u/.local/bin", "/home/u/.npm-global/bin", "/home/u/.nvm/current/bin", "/opt/homebrew/bin",
    ]);
    expect(Array.from(t.outside[0].written[0])).toEqual([7]);
    expect(t.posted.filter((p) => p.message.op === "spawned").map((p) => p.message.cwd)).toEqual(["/home/u", "/home/u"]);
  });

  it("without a home folder the agents get the system folders only and no HOME", async () => {
    const t = setup(async () => {
      throw new Error("not_built: plugin:path|resolve_directory");
    });
    t.send({ id: "a", op: "spawn", agent: "gemini-cli" });
    await t.settle();
    await t.settle();
    expect(t.outside[0].env.HOME).toBeUndefined();
    expect(t.outside[0].env.PATH.startsWith("/opt/homebrew/bin:")).toBe(true);
  });

  it("an agent whose start ends after the window closed is killed", async () => {
    let release: (home: string) => void = () => undefined;
    const t = setup(() => new Promise((r) => (release = r)));
    t.send({ id: "a", op: "spawn", agent: "gemini-cli" });
    t.relay.detach();
    release("/home/u");
    await t.settle();
    await t.settle();
    expect(t.outside).toEqual([]);
  });

  it("writes to and kills an outside agent; detaching kills every one left", async () => {
    const t = setup();
    t.send({ id: "a", op: "spawn", agent: "claude-code" });
    t.send({ id: "b", op: "spawn", agent: "gemini-cli" });
    await t.settle();
    t.send({ id: "a", op: "write", data: [1, 2] });
    t.send({ id: "a", op: "kill" });
    expect(Array.from(t.outside[0].written[0])).toEqual([1, 2]);
    expect(t.outside[0].killed).toBe(true);
    t.relay.detach();
    expect(t.outside[1].killed).toBe(true);
  });

  it("serves Codex over ACP: a bad line is skipped, a cancelled prompt is answered once", async () => {
    const t = setup();
    t.send({ id: "c", op: "spawn", agent: "codex" });
    const write = (msg: unknown) => t.send({ id: "c", op: "write", data: Array.from(new TextEncoder().encode(typeof msg === "string" ? msg : JSON.stringify(msg) + "\n")) });
    write("{not json\n");
    write({ jsonrpc: "2.0", id: 1, method: "initialize", params: {} });
    write({ jsonrpc: "2.0", id: 2, method: "session/new", params: { cwd: "/p" } });
    await t.settle();
    write({ jsonrpc: "2.0", id: 3, method: "session/prompt", params: { sessionId: "thread-1", prompt: [{ type: "text", text: "a" }, { type: "image" }, { type: "text", text: "b" }] } });
    await t.settle();
    expect(t.sendTurn).toHaveBeenCalledWith("thread-1", "a\nb", "gpt-d");
    t.codex({ method: "item/agentMessage/delta", params: { threadId: "thread-1", turnId: "turn-1", delta: "hi" } });
    t.codex({ method: "item/agentMessage/delta", params: { threadId: "other", turnId: "turn-1", delta: "no" } });
    write({ jsonrpc: "2.0", method: "session/cancel", params: { sessionId: "thread-1" } });
    t.codex({ method: "turn/completed", params: { threadId: "thread-1", turn: { id: "turn-1" } } });
    write({ jsonrpc: "2.0", id: 4, method: "nope" });
    await t.settle();
    const out = t.lines("c");
    expect(out[0]).toMatchObject({ id: 1, result: { protocolVersion: 1, authMethods: [] } });
    expect(out[1]).toEqual({ jsonrpc: "2.0", id: 2, result: { sessionId: "thread-1" } });
    expect(out[2].params.update).toEqual({ sessionUpdate: "agent_message_chunk", content: { type: "text", text: "hi" } });
    expect(out.filter((m) => m.id === 3)).toEqual([{ jsonrpc: "2.0", id: 3, result: { stopReason: "cancelled" } }]);
    expect(out.at(-1)).toEqual({ jsonrpc: "2.0", id: 4, error: { code: -32601, message: "Method not found: nope" } });
    t.send({ id: "c", op: "kill" });
    expect(t.posted.at(-1)?.message).toMatchObject({ id: "c", op: "close", code: 0 });
  });
});
