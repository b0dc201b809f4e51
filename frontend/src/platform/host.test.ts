import { afterEach, describe, expect, it, vi } from "vitest";

// A stand-in for the browser's event stream that opens only when the test says so.
class HeldStream extends EventTarget {
  static last: HeldStream | null = null;
  onmessage: ((message: { data: string }) => void) | null = null;
  constructor(readonly url: string) {
    super();
    HeldStream.last = this;
  }
  open() {
    this.dispatchEvent(new Event("open"));
  }
  send(event: string, payload: unknown) {
    this.onmessage?.({ data: JSON.stringify({ event, payload }) });
  }
}

// A stand-in for the page's socket to the core: it opens, answers and drops when the test says so.
class HeldSocket {
  static readonly OPEN = 1;
  static made: HeldSocket[] = [];
  readyState = 0;
  sent: string[] = [];
  onopen: (() => void) | null = null;
  onmessage: ((message: { data: string }) => void) | null = null;
  onclose: (() => void) | null = null;
  constructor(readonly url: string) {
    HeldSocket.made.push(this);
  }
  open() {
    this.readyState = HeldSocket.OPEN;
    this.onopen?.();
  }
  send(text: string) {
    this.sent.push(text);
  }
  answer(id: string, reply: unknown) {
    this.onmessage?.({ data: `${id}\n${JSON.stringify(reply)}` });
  }
  drop() {
    this.readyState = 3;
    this.onclose?.();
  }
}

// What went by fetch: each call's command, answered with `value`.
function fetchedCommands(value: unknown = "by fetch") {
  const fetched: Array<{ cmd: string; keepalive: boolean }> = [];
  vi.stubGlobal("fetch", async (_url: string, init: RequestInit) => {
    fetched.push({ cmd: JSON.parse(String(init.body)).cmd, keepalive: init.keepalive === true });
    return new Response(JSON.stringify({ ok: true, value }));
  });
  return fetched;
}

async function browserHostWithToken() {
  vi.resetModules();
  window.history.replaceState(null, "", "/?token=launch-token");
  vi.stubGlobal("EventSource", HeldStream);
  vi.stubGlobal("WebSocket", HeldSocket);
  const { host } = await import("./host");
  return host()!;
}

afterEach(() => {
  vi.unstubAllGlobals();
  sessionStorage.clear();
  HeldStream.last = null;
  HeldSocket.made = [];
});

describe("the browser host's events", () => {
  it("holds a listener until its stream is open, so a command started after it misses no event", async () => {
    const h = await browserHostWithToken();
    const seen: unknown[] = [];
    let listening = false;
    const listened = h.listen("dictation-event", (e) => seen.push(e.payload)).then(() => (listening = true));
    await Promise.resolve();
    expect(listening).toBe(false);
    HeldStream.last!.open();
    await listened;
    HeldStream.last!.send("dictation-event", { type: "error" });
    expect(seen).toEqual([{ type: "error" }]);
    expect(HeldStream.last!.url).toBe("/__bridge/events?token=launch-token");
  });

  it("does not hold a listener on a stream that fails to open, and later listeners share the open stream", async () => {
    const h = await browserHostWithToken();
    const first = HeldStream;
    const waiting = h.listen("a", () => undefined);
    first.last!.dispatchEvent(new Event("error"));
    await expect(waiting).resolves.toBeTypeOf("function");
    const stream = first.last;
    await h.listen("b", () => undefined);
    expect(first.last).toBe(stream);
  });

  it("tells each time the stream opens again after it broke: the core came back", async () => {
    const h = await browserHostWithToken();
    let back = 0;
    const unlisten = h.onReconnect!(() => (back += 1));
    const stream = HeldStream.last!;
    stream.open();
    expect(back).toBe(0);
    stream.dispatchEvent(new Event("error"));
    stream.dispatchEvent(new Event("error"));
    stream.open();
    expect(back).toBe(1);
    stream.open();
    expect(back).toBe(1);
    unlisten();
    stream.dispatchEvent(new Event("error"));
    stream.open();
    expect(back).toBe(1);
  });

  it("sends a request that must outlive the page as one the browser keeps alive", async () => {
    const h = await browserHostWithToken();
    const fetched = fetchedCommands();
    await h.invoke("agent_kernel_request", { payload: {} }, { keepalive: true });
    await h.invoke("agent_kernel_request", { payload: {} });
    expect(fetched.map((i) => i.keepalive)).toEqual([true, false]);
  });
});

describe("the browser host's socket", () => {
  it("carries the calls once it is open, each answer matched to its call whatever the order", async () => {
    const h = await browserHostWithToken();
    const fetched = fetchedCommands();
    const socket = HeldSocket.made[0];
    expect(socket.url).toBe("ws://localhost:3000/__bridge/socket?token=launch-token");
    await expect(h.invoke("before_open")).resolves.toBe("by fetch");
    socket.open();
    const first = h.invoke("first", { n: 1 });
    const second = h.invoke("second");
    expect(socket.sent).toEqual(['1\n{"cmd":"first","args":{"n":1}}', '2\n{"cmd":"second","args":{}}']);
    socket.answer("2", { ok: false, error: "refused" });
    socket.answer("1", { ok: true, value: "over the socket" });
    await expect(first).resolves.toBe("over the socket");
    await expect(second).rejects.toBe("refused");
    expect(fetched.map((f) => f.cmd)).toEqual(["before_open"]);
  });

  it("goes by fetch for a body past its limit and for a request that must outlive the page", async () => {
    const h = await browserHostWithToken();
    const fetched = fetchedCommands();
    HeldSocket.made[0].open();
    await h.invoke("long", { text: "x".repeat(300_000) });
    await h.invoke("leaving", {}, { keepalive: true });
    expect(fetched.map((f) => f.cmd)).toEqual(["long", "leaving"]);
    expect(HeldSocket.made[0].sent).toEqual([]);
  });

  it("fails what was on a socket that closed as a lost fetch fails, and the next call opens another", async () => {
    const h = await browserHostWithToken();
    const fetched = fetchedCommands();
    HeldSocket.made[0].open();
    const lost = h.invoke("lost");
    HeldSocket.made[0].drop();
    await expect(lost).rejects.toBeInstanceOf(TypeError);
    await expect(h.invoke("next")).resolves.toBe("by fetch");
    expect(fetched.map((f) => f.cmd)).toEqual(["next"]);
    expect(HeldSocket.made).toHaveLength(2);
  });

  it("tries a socket that could not open again only once the core is back", async () => {
    const h = await browserHostWithToken();
    fetchedCommands();
    h.onReconnect!(() => undefined);
    HeldStream.last!.open();
    HeldSocket.made[0].drop();
    await h.invoke("meanwhile");
    expect(HeldSocket.made).toHaveLength(1);
    HeldStream.last!.dispatchEvent(new Event("error"));
    HeldStream.last!.open();
    expect(HeldSocket.made).toHaveLength(2);
  });
});

describe("a request's body", () => {
  it("splices a value's written text in once; the next send of it writes it out again", async () => {
    const { invokeBody, writtenAs } = await import("./host");
    const payload: Record<string, unknown> = { command: "Start", n: 1 };
    const args = { payload: writtenAs(payload, JSON.stringify(payload)), skipped: undefined, flag: null };
    expect(invokeBody("agent_kernel_request", args)).toBe(JSON.stringify({ cmd: "agent_kernel_request", args }));
    payload.n = 2;
    expect(invokeBody("agent_kernel_request", args)).toBe(JSON.stringify({ cmd: "agent_kernel_request", args }));
  });
});
