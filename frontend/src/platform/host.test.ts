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

async function browserHostWithToken() {
  vi.resetModules();
  window.history.replaceState(null, "", "/?token=launch-token");
  vi.stubGlobal("EventSource", HeldStream);
  const { host } = await import("./host");
  return host()!;
}

afterEach(() => {
  vi.unstubAllGlobals();
  sessionStorage.clear();
  HeldStream.last = null;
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
    const fetched: RequestInit[] = [];
    vi.stubGlobal("fetch", async (_url: string, init: RequestInit) => (fetched.push(init), new Response(JSON.stringify({ ok: true, value: 1 }))));
    await h.invoke("agent_kernel_request", { payload: {} }, { keepalive: true });
    await h.invoke("agent_kernel_request", { payload: {} });
    expect(fetched.map((i) => i.keepalive === true)).toEqual([true, false]);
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
