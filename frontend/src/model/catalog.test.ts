// @vitest-environment node
// Cloud catalogues: the kernel's admission before each request, the gate of four, the cache's
// reuse and back-off rules, and the connection check against a real loopback provider.
import { afterAll, beforeAll, beforeEach, describe, expect, it } from "vitest";
import { AUXILIARY_REFUSED, AuxiliaryGate, catalogRequest } from "./catalogRequest";
import { CATALOGUE_CHANGED, CatalogueCache, cloudModels, type DiscoveryDeps, type ModelEntry } from "./modelList";
import { discoverModels } from "./discovery";
import { ModelClient } from "./modelClient";
import { NOT_ANSWERING, probeExternalProviders } from "./probe";
import { CodexModelSource, CODEX_MISSING, CODEX_SIGNED_OUT } from "./codexModels";
// @ts-expect-error plain script module
import { startJsonServer } from "../../scripts/standins.mjs";

type Seen = { method: string; url: string; headers: Record<string, unknown>; body: string };
let server: { base: string; state: { answers: Record<string, [number, unknown]>; seen: Seen[] }; stop: () => Promise<void> };
let base = "";
let seen: Seen[] = [];
// path → [status, body]
let answers: Record<string, [number, unknown]> = {};

beforeAll(async () => {
  server = await startJsonServer();
  base = server.base;
});
afterAll(() => server.stop());
beforeEach(() => {
  seen = server.state.seen = [];
  answers = server.state.answers = {};
});

const deps = (extra: Partial<DiscoveryDeps> = {}): DiscoveryDeps => ({ fetch: (...a) => fetch(...a), gate: new AuxiliaryGate(), ...extra });
const admitting = (log: unknown[]) => async (payload: unknown) => (log.push(payload), { accepted: true });

describe("catalogue requests", () => {
  it("are each admitted by the kernel first, GigaChat through its proxy with room for four upstream requests", async () => {
    answers["/v1/models"] = [200, { data: [{ id: "gpt-5" }] }];
    answers["/GIGACHAT_API_PERS/v1/models"] = [200, { data: [{ id: "GigaChat-2" }] }];
    const log: Array<Record<string, unknown>> = [];
    await cloudModels("api", { enabled: true, baseUrl: `${base}/v1` }, "sk-1", deps({ kernel: admitting(log) }));
    await cloudModels("gigachat", { enabled: true, baseUrl: "https://giga.example.test/api/v1" }, "k", deps({ kernel: admitting(log), gigaProxyUrl: async () => `${base}/GIGACHAT_API_PERS/v1` }));
    expect(log.map((p) => [p.command, p.category, p.httpAllowance, p.scope])).toEqual([
      ["BeginAuxiliary", "catalog", 1, { accountId: "device-provider-discovery", workspaceId: "background" }],
      ["BeginAuxiliary", "catalog", 4, { accountId: "device-provider-discovery", workspaceId: "background" }],
    ]);
    expect(log.every((p) => /^aux:[0-9a-f-]{36}$/.test(String(p.reservationId)))).toBe(true);
    expect(seen.map((s) => [s.url, s.headers.authorization, s.headers["x-velquin-budgeted"]])).toEqual([
      ["/v1/models", "Bearer sk-1", undefined],
      ["/GIGACHAT_API_PERS/v1/models", "Bearer k", "1"],
    ]);
  });

  it.each([
    ["refused", async () => ({ accepted: false, reason: "budget_exhausted" })],
    ["answered without a verdict", async () => ({})],
    ["failed", async () => Promise.reject(new Error("Kernel: invalid_command"))],
  ])("fail without sending anything when the admission is %s", async (_, kernel) => {
    answers["/v1/models"] = [200, { data: [] }];
    await expect(cloudModels("api", { enabled: true, baseUrl: `${base}/v1` }, null, deps({ kernel }))).rejects.toThrow(AUXILIARY_REFUSED);
    expect(seen).toEqual([]);
  });

  it("go through the core's client to public addresses, and from the page to this computer", async () => {
    const native: unknown[] = [];
    const t = deps({ native: async (r) => (native.push(r), { status: 200, body: '{"data":["m"]}' }) });
    await catalogRequest(t, { method: "GET", url: "https://api.example.test/v1/models", headers: { Accept: "application/json" } }, t.gate);
    expect(native).toEqual([{ method: "GET", url: "https://api.example.test/v1/models", headers: { Accept: "application/json" }, body: null, timeoutSecs: 30, followRedirects: false }]);
    answers["/v1/models"] = [200, { data: [] }];
    await catalogRequest(t, { method: "GET", url: `${base}/v1/models`, headers: {} }, t.gate);
    expect([native.length, seen.length]).toEqual([1, 1]);
  });

  it("run four at a time, the others in the order they came", async () => {
    const gate = new AuxiliaryGate();
    const started: number[] = [];
    const release: Array<() => void> = [];
    let active = 0;
    let most = 0;
    const tasks = [0, 1, 2, 3, 4, 5].map((n) =>
      gate.run(async () => {
        started.push(n);
        most = Math.max(most, ++active);
        await new Promise<void>((r) => release.push(r));
        active--;
      }),
    );
    await new Promise((r) => setTimeout(r, 0));
    expect(started).toEqual([0, 1, 2, 3]);
    release[2]();
    await new Promise((r) => setTimeout(r, 0));
    expect(started).toEqual([0, 1, 2, 3, 4]);
    release[0]();
    await new Promise((r) => setTimeout(r, 0));
    release.forEach((r) => r());
    await Promise.all(tasks);
    expect([started, most]).toEqual([[0, 1, 2, 3, 4, 5], 4]);
  });

  it("name the provider's own words where its answer has some, Timeweb's key mix-up with a hint", async () => {
    answers["/v1/models"] = [401, { error: { message: "Invalid key; gateway keys start with sk-" } }];
    await expect(cloudModels("timeweb", { enabled: true, baseUrl: `${base}/v1` }, "agent-token", deps())).rejects.toThrow(
      "Timeweb: Invalid key; gateway keys start with sk- Для AI Gateway нужен его ключ (начинается с sk-), а не токен AI-агента.",
    );
    answers["/v1/models"] = [502, "<html>bad gateway</html>"];
    await expect(cloudModels("api", { enabled: true, baseUrl: `${base}/v1` }, null, deps())).rejects.toThrow("api /models: 502");
  });
});

describe("the catalogue cache", () => {
  const list = (id: string): ModelEntry[] => [{ id, name: id, provider: "api", runtime: "API", status: "ready" }];
  let t = 0;
  let loads = 0;
  let cache: CatalogueCache;
  beforeEach(() => {
    t = 0;
    loads = 0;
    cache = new CatalogueCache(() => t);
  });
  const ok = (id: string) => async () => (loads++, list(id));
  const failing = async (): Promise<ModelEntry[]> => {
    loads++;
    throw new Error("down");
  };

  it("reuses a list for 15 minutes and then asks again", async () => {
    await cache.get("api", "k", ok("a"));
    t = 15 * 60_000 - 1;
    await cache.get("api", "k", ok("b"));
    t = 15 * 60_000;
    expect((await cache.get("api", "k", ok("b")))[0].id).toBe("b");
    expect(loads).toBe(2);
  });

  it("asks nothing for 30 s after a failure, and serves a list up to a day old meanwhile", async () => {
    await expect(cache.get("api", "k", failing)).rejects.toThrow("down");
    t = 29_999;
    await expect(cache.get("api", "k", failing)).rejects.toThrow("down");
    expect(loads).toBe(1);
    t = 30_000;
    expect(await cache.get("api", "k", ok("a"))).toEqual(list("a"));
    // failing for two minutes after the list went stale: the old list is shown throughout
    t += 16 * 60_000;
    for (let i = 0; i < 5; i++, t += 30_000) expect(await cache.get("api", "k", failing)).toEqual(list("a"));
    expect(loads).toBe(2 + 5);
    t = 30_000 + 24 * 3_600_000;
    await expect(cache.get("api", "k", failing)).rejects.toThrow("down");
  });

  it("answers the connection check afresh, without a stale list in place of the error", async () => {
    await cache.get("api", "k", ok("a"));
    expect(await cache.get("api", "k", ok("b"), { fresh: true })).toEqual(list("b"));
    await expect(cache.get("api", "k", failing, { fresh: true })).rejects.toThrow("down");
  });

  it("shares one load among readers at the same time", async () => {
    const both = await Promise.all([cache.get("api", "k", ok("a")), cache.get("api", "k", ok("b"))]);
    expect([both[0], both[1], loads]).toEqual([list("a"), list("a"), 1]);
  });

  it.each([
    ["other settings", (c: CatalogueCache) => c.get("api", "k2", ok("new"))],
    ["the provider turned off", (c: CatalogueCache) => (c.drop("api"), Promise.resolve(list("none")))],
  ])("fails a load whose entry was replaced meanwhile (%s)", async (_, replace) => {
    let finish: (m: ModelEntry[]) => void = () => {};
    const slow = cache.get("api", "k1", () => new Promise((r) => (finish = r)));
    await replace(cache);
    finish(list("old"));
    await expect(slow).rejects.toThrow(CATALOGUE_CHANGED);
  });

  it("is dropped for a provider the list no longer asks", async () => {
    answers["/v1/models"] = [200, { data: ["m"] }];
    const run = (enabled: boolean) =>
      discoverModels({
        client: new ModelClient("http://127.0.0.1:9", async () => Promise.reject(new TypeError("down"))),
        providers: { ollama: { enabled: false }, lmstudio: { enabled: false }, api: { enabled, baseUrl: `${base}/v1` } },
        networkAllowed: true,
        readKey: async () => null,
        deps: deps(),
        cache,
      });
    expect((await run(true)).models.map((m) => m.id)).toEqual(["api:m"]);
    await run(false);
    await run(true);
    expect(seen.length).toBe(2);
  });
});

describe("the connection check", () => {
  const codexOf = (status: Record<string, unknown>, models: unknown[] = []) =>
    new CodexModelSource(() => ({ codexCheckStatus: async () => status, codexListModels: async () => models }));

  it("names each enabled source with its model count or what went wrong", async () => {
    answers["/v1/models"] = [200, { data: [{ id: "gpt-5" }, { id: "gpt-4o" }] }];
    answers["/bad/v1/models"] = [401, { error: { message: "Incorrect API key" } }];
    const cache = new CatalogueCache();
    const results = await probeExternalProviders({
      providers: {
        ollama: { enabled: true, baseUrl: "http://127.0.0.1:9" },
        lmstudio: { enabled: false, baseUrl: base },
        api: { enabled: true, baseUrl: `${base}/v1` },
        duvod: { enabled: true, baseUrl: `${base}/bad/v1` },
        gigachat: { enabled: false },
        codex: { enabled: true },
      },
      networkAllowed: true,
      readKey: async (p) => `key-${p}`,
      deps: deps(),
      cache,
      codex: codexOf({ available: true, loggedIn: true }, [{ id: "gpt-5-codex" }, { id: "o3" }]),
    });
    expect(results).toEqual([
      { provider: "ollama", label: "Ollama", ok: false, error: NOT_ANSWERING },
      { provider: "api", label: "API", ok: true, count: 2 },
      { provider: "duvod", label: "Duvod", ok: false, error: "Duvod: Incorrect API key" },
      { provider: "codex", label: "Codex", ok: true, count: 2 },
    ]);
  });

  it.each([
    [{ available: false, loggedIn: false }, CODEX_MISSING],
    [{ available: true, loggedIn: false }, CODEX_SIGNED_OUT],
  ])("says what Codex lacks (%o)", async (status, error) => {
    const results = await probeExternalProviders({
      providers: { ollama: { enabled: false }, lmstudio: { enabled: false }, codex: { enabled: true } },
      networkAllowed: true,
      readKey: async () => null,
      deps: deps(),
      cache: new CatalogueCache(),
      codex: codexOf(status),
    });
    expect(results).toEqual([{ provider: "codex", label: "Codex", ok: false, error }]);
  });

  it("leaves the cloud and Codex out while cloud models are not allowed", async () => {
    const results = await probeExternalProviders({
      providers: { ollama: { enabled: false }, lmstudio: { enabled: false }, api: { enabled: true, baseUrl: `${base}/v1` }, codex: { enabled: true } },
      networkAllowed: false,
      readKey: async () => null,
      deps: deps(),
      cache: new CatalogueCache(),
      codex: codexOf({ available: true, loggedIn: true }),
    });
    expect([results, seen]).toEqual([[], []]);
  });

  it.each([
    [200, { ok: true, count: 1 }],
    [401, { ok: false, error: "Ключ не подошёл (HTTP 401)" }],
    [404, { ok: false, error: "Адрес не найден: {base}/agents/a1/v1/chat/completions" }],
  ])("pings a Timeweb agent with one token first (HTTP %i)", async (status, expected) => {
    answers["/agents/a1/v1/chat/completions"] = [status, { choices: [] }];
    const [result] = await probeExternalProviders({
      providers: { ollama: { enabled: false }, lmstudio: { enabled: false }, timeweb: { enabled: true, baseUrl: `${base}/agents/a1/v1` } },
      networkAllowed: true,
      readKey: async () => "tw-token",
      deps: deps(),
      cache: new CatalogueCache(),
    });
    const want = "error" in expected ? { ...expected, error: expected.error.replace("{base}", base) } : expected;
    expect(result).toEqual({ provider: "timeweb", label: "Timeweb", ...want });
    expect(seen.map((s) => [s.method, s.headers.authorization, JSON.parse(s.body)])).toEqual([
      ["POST", "Bearer tw-token", { model: "agent", messages: [{ role: "user", content: "ping" }], max_tokens: 1, stream: false }],
    ]);
  });
});
