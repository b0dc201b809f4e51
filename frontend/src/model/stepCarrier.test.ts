import { describe, expect, it } from "vitest";
import { carriedFetch, canCarrySteps, leftStepStop, type StepCarrierBridge, type StepKey } from "./stepCarrier";

// The core's side as the bridge shows it: an answer given in pieces, read from any offset.
function core(answer: { status?: number; headers?: Record<string, string>; pieces?: string[]; error?: string; refuse?: string } = {}) {
  const calls: Array<{ cmd: string; args: unknown[] }> = [];
  const pieces = answer.pieces ?? ["data: a\n\n", "data: b\n\n"];
  const all = pieces.join("");
  const bridge: StepCarrierBridge = {
    async modelStepOpen(...args) {
      calls.push({ cmd: "open", args });
      if (answer.refuse) throw answer.refuse;
      return { streamId: "s1", attached: (args[0] as StepKey).attach };
    },
    async modelStepRead(streamId, offset) {
      calls.push({ cmd: "read", args: [streamId, offset] });
      if (calls.some((c) => c.cmd === "cancel")) throw "Поток ответа модели уже закрыт";
      // one piece a read, as the model sends them
      let at = 0;
      const piece = pieces.find((p) => (at += p.length) > offset) ?? "";
      const next = offset + piece.length;
      const done = next === all.length && !answer.error;
      return {
        status: answer.status ?? 200,
        headers: answer.headers ?? { "content-type": "text/event-stream" },
        data: btoa(String.fromCharCode(...new TextEncoder().encode(piece))),
        next,
        done,
        ...(next === all.length && answer.error ? { error: answer.error } : {}),
      };
    },
    async modelStepCancel(streamId) {
      calls.push({ cmd: "cancel", args: [streamId] });
      return { cancelled: true };
    },
  };
  return { bridge, calls };
}

const KEY: StepKey = { runId: "run-1", workId: "work:1", attemptId: "attempt:1", step: "[1,0,0,0,0]", attach: true };
const post = (fetch: typeof globalThis.fetch, signal?: AbortSignal) =>
  fetch("http://127.0.0.1:1234/v1/chat/completions", {
    method: "POST",
    headers: { "Content-Type": "application/json", Authorization: "Bearer sk" },
    body: '{"model":"m"}',
    ...(signal ? { signal } : {}),
  });

describe("a model step carried by the core", () => {
  it("sends the page's request as it is and reads the answer as a provider's", async () => {
    const { bridge, calls } = core({ pieces: ["data: при", "вет\n\n"], headers: { "content-type": "text/event-stream", "x-request-id": "r-1" } });
    const res = await post(carriedFetch(bridge, KEY));
    expect(res.status).toBe(200);
    expect(res.headers.get("x-request-id")).toBe("r-1");
    expect(await res.text()).toBe("data: привет\n\n");
    expect(calls[0]).toEqual({
      cmd: "open",
      args: [KEY, "http://127.0.0.1:1234/v1/chat/completions", [["Content-Type", "application/json"], ["Authorization", "Bearer sk"]], '{"model":"m"}'],
    });
    expect(calls.some((c) => c.cmd === "cancel")).toBe(false);
  });

  it("frees the core's copy of an answer its reader is done with, in a task after the one that read it", async () => {
    const { bridge, calls } = core({ pieces: ["data: a\n\n", "data: [DONE]\n\n", "\n"] });
    const reader = (await post(carriedFetch(bridge, KEY))).body!.getReader();
    await reader.read();
    await reader.read();
    await reader.cancel();
    for (let i = 0; i < 20; i++) await Promise.resolve();
    expect(calls.some((c) => c.cmd === "cancel")).toBe(false);
    await new Promise((r) => setTimeout(r, 0));
    expect(calls.filter((c) => c.cmd === "cancel")).toEqual([{ cmd: "cancel", args: ["s1"] }]);
  });

  it("reads on only in a task after the piece it handed on, so the piece goes its way first", async () => {
    const { bridge, calls } = core({ pieces: ["data: a\n\n", "data: b\n\n", "data: c\n\n"] });
    const res = await post(carriedFetch(bridge, KEY));
    const reader = res.body!.getReader();
    const reads = () => calls.filter((c) => c.cmd === "read").length;
    expect(new TextDecoder().decode((await reader.read()).value)).toBe("data: a\n\n");
    const before = reads();
    for (let i = 0; i < 20; i++) await Promise.resolve();
    expect(reads()).toBe(before);
    await new Promise((r) => setTimeout(r, 0));
    expect(reads()).toBe(before + 1);
    expect(new TextDecoder().decode((await reader.read()).value)).toBe("data: b\n\n");
    expect(new TextDecoder().decode((await reader.read()).value)).toBe("data: c\n\n");
    expect((await reader.read()).done).toBe(true);
  });

  it("takes up a held answer only with the attempt's first request", async () => {
    const { bridge, calls } = core();
    const fetch = carriedFetch(bridge, KEY);
    await (await post(fetch)).text();
    await (await post(fetch)).text();
    expect(calls.filter((c) => c.cmd === "open").map((c) => (c.args[0] as StepKey).attach)).toEqual([true, false]);
  });

  it.each([
    ["an answer that broke off", { error: "incomplete_stream" }, TypeError, undefined],
    ["an answer past the step's bound", { error: "response_limit" }, Error, "response_limit"],
  ])("fails the body of %s as fetch would", async (_label, answer, type, code) => {
    const { bridge } = core(answer);
    const res = await post(carriedFetch(bridge, KEY));
    const failure = await res.text().catch((e: unknown) => e);
    expect(failure).toBeInstanceOf(type);
    expect((failure as { code?: string }).code).toBe(code);
  });

  it("fails a refused request as a network failure with the core's words", async () => {
    const { bridge } = core({ refuse: "Адрес модели не принят: это не адрес ответа модели" });
    await expect(post(carriedFetch(bridge, KEY))).rejects.toThrow(new TypeError("Адрес модели не принят: это не адрес ответа модели"));
  });

  it.each([
    ["the person's stop, a steer or a timeout ends the core's stream", undefined, 1],
    ["a step its page leaves as it stands (the page goes away, its driver broke) leaves the answer to the core", leftStepStop(), 0],
  ])("%s, and reads as an abort", async (_label, reason, cancels) => {
    const { bridge, calls } = core({ pieces: ["data: a\n\n", "data: b\n\n", "data: c\n\n"] });
    const stop = new AbortController();
    const res = await post(carriedFetch(bridge, KEY), stop.signal);
    const reader = res.body!.getReader();
    await reader.read();
    stop.abort(reason);
    await expect(reader.read()).rejects.toMatchObject({ name: "AbortError" });
    expect(calls.filter((c) => c.cmd === "cancel")).toHaveLength(cancels);
  });

  it("leaves the answer to the core when a read fails, as when the page goes away: the page that takes the step back reads it", async () => {
    const { bridge, calls } = core({ pieces: ["data: a\n\n", "data: b\n\n"] });
    let reads = 0;
    const read = bridge.modelStepRead;
    bridge.modelStepRead = (...args) => (++reads === 2 ? Promise.reject(new TypeError("Failed to fetch")) : read(...args));
    const res = await post(carriedFetch(bridge, KEY));
    await expect(res.text()).rejects.toBeInstanceOf(TypeError);
    expect(calls.filter((c) => c.cmd === "cancel")).toEqual([]);
  });

  it("asks the attempt's admission with its first request only, and reads the request the core opened once admitted", async () => {
    const { bridge, calls } = core();
    const admits: unknown[] = [];
    const fetch = carriedFetch(bridge, KEY, undefined, async (open) => {
      admits.push("asked");
      return open({ command: "BeginAttempt" });
    });
    expect(await (await post(fetch)).text()).toBe("data: a\n\ndata: b\n\n");
    await (await post(fetch)).text();
    expect(admits).toEqual(["asked"]);
    expect(calls.filter((c) => c.cmd === "open").map((c) => c.args.length)).toEqual([5, 4]);
  });

  it.each([
    ["the person's stop", undefined, 1],
    ["a page going away, which leaves the request to the core", leftStepStop(), 0],
  ])("a step ended by %s while its admitted request opened leaves no request going but the core's own", async (_label, reason, cancels) => {
    const { bridge, calls } = core();
    const stop = new AbortController();
    const fetch = carriedFetch(bridge, KEY, undefined, async (open) => {
      await open({ command: "BeginAttempt" });
      stop.abort(reason);
      throw Object.assign(new Error("Операция отменена"), { name: "AbortError" });
    });
    await expect(post(fetch, stop.signal)).rejects.toMatchObject({ name: "AbortError" });
    expect(calls.filter((c) => c.cmd === "cancel")).toHaveLength(cancels);
  });

  it("is there only where the bridge has the commands", () => {
    expect(canCarrySteps(core().bridge)).toBe(true);
    expect(canCarrySteps({ modelStepOpen: () => null })).toBe(false);
    expect(canCarrySteps(null)).toBe(false);
  });
});
