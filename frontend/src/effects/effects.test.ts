import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { DEFAULT_SETTINGS, setSettingPath, normaliseSettings, type Settings } from "../settings/settings";
import { applyDocumentLook, documentLook, monoFontStack, MONO_FALLBACK } from "./documentStyle";
import { runtimeOptions, sameRuntimeOptions } from "./runtimeOptions";
import { createRuntimeStarter } from "./runtimeStart";
import { checkRuntimeRelease, isNewerVersion, updateNotice, type ReleaseOutcome } from "./releaseCheck";
import type { RuntimeCommands } from "./runtimeCommands";
import { startReleasePolling } from "./releasePolling";
import { currentModel, readTrayState, startTray, trayModels, TRAY_LABELS, type TrayState } from "./tray";
import { createRuntimeClient, type RuntimeClient } from "./runtimeClient";
import { createKeepAwakeQueue, KEEP_AWAKE_UNCONFIRMED, type DesktopPower } from "./keepAwake";
import {
  createRuntimeInstaller,
  installErrorText,
  installPercent,
  INSTALL_FAILED_TEXT,
  NO_RELEASE_TEXT,
  OFFLINE_TEXT,
  type InstallProgress,
} from "./runtimeInstall";
import { editMenuRequest, installEditMenu } from "./editMenu";
import { browserTimers, type Timers } from "./timers";

const base = (): Settings => normaliseSettings(JSON.parse(JSON.stringify(DEFAULT_SETTINGS)));
const withSetting = (path: string, value: unknown, s: Settings = base()) => setSettingPath(s, path, value);

// Vitest's fake clock drives both the timers and `now`.
const fakeTimers: Timers = { ...browserTimers, now: () => Date.now() };
const flush = async () => {
  for (let i = 0; i < 10; i++) await Promise.resolve();
};

describe("document look", () => {
  it.each([
    ["JetBrains Mono", `'JetBrains Mono', ${MONO_FALLBACK}`],
    [`Fira "Code"\\`, `'Fira Code', ${MONO_FALLBACK}`],
    ["'; } body { x", `'; } body { x', ${MONO_FALLBACK}`],
    ["", MONO_FALLBACK],
    ["   ", MONO_FALLBACK],
    [undefined, MONO_FALLBACK],
  ])("the code font %j gives --mono %j", (family, expected) => {
    expect(monoFontStack(family)).toBe(expected);
  });

  it.each([
    ["light", true, "simple", "velquin-light"],
    ["dark", false, "advanced", "monokai"],
    ["system", true, "advanced", "monokai"],
    ["system", false, "simple", "velquin-light"],
    ["sepia", true, "advanced", "monokai"],
  ])("appearance %s with a dark system %s is %s with the %s theme", (appearance, systemDark, mode, theme) => {
    let s = withSetting("appearance", appearance);
    s = withSetting("code.darkTheme", "monokai", s);
    const look = documentLook(s, systemDark);
    expect(look.mode).toBe(mode);
    const expectedBg = theme === "monokai" ? "#272822" : "#f6f6f8";
    expect(look.vars["--code-bg"]).toBe(expectedBg);
  });

  it("puts mode, fonts and code flags on the root element and takes them off again", () => {
    const root = document.createElement("html");
    let s = withSetting("code.fontSize", "big");
    s = withSetting("code.wrap", true, s);
    s = withSetting("code.ligatures", false, s);
    applyDocumentLook(root, documentLook(s, true));
    expect(root.dataset.mode).toBe("advanced");
    expect(root.style.getPropertyValue("--code-font-size")).toBe("13px");
    expect(root.style.getPropertyValue("--mono")).toBe(`'JetBrains Mono', ${MONO_FALLBACK}`);
    expect(root.hasAttribute("data-code-wrap")).toBe(true);
    expect(root.hasAttribute("data-code-no-ligatures")).toBe(true);

    s = withSetting("code.wrap", false, s);
    s = withSetting("code.ligatures", "maybe", s);
    s = withSetting("code.fontSize", 15, s);
    applyDocumentLook(root, documentLook(withSetting("appearance", "light", s), true));
    expect(root.dataset.mode).toBe("simple");
    expect(root.style.getPropertyValue("--code-font-size")).toBe("15px");
    expect(root.hasAttribute("data-code-wrap")).toBe(false);
    expect(root.hasAttribute("data-code-no-ligatures")).toBe(false);
  });
});

describe("runtime options", () => {
  it("are built from the runtime settings", () => {
    let s = withSetting("runtime.idleUnloadMinutes", 2.51);
    s = withSetting("runtime.localBuildDir", "  /src/rt/build  ", s);
    expect(runtimeOptions(s)).toEqual({
      baseUrl: "http://localhost:8100",
      modelsDir: "",
      contextLength: 0,
      idleTimeoutSeconds: 151,
      logLevel: "info",
      memoryGuard: "fit",
      compute: "auto",
      exposeToNetwork: false,
      channel: "stable",
      manifestBaseUrl: DEFAULT_SETTINGS.runtime.manifestBaseUrl,
      localBuildDir: "/src/rt/build",
    });
    const plain = runtimeOptions(withSetting("runtime.idleUnloadMinutes", "soon"));
    expect(plain.idleTimeoutSeconds).toBe(600);
    expect("localBuildDir" in plain).toBe(false);
  });

  it.each([
    ["runtime.idleUnloadMinutes", 5, false],
    ["runtime.compute", "vulkan", false],
    ["runtime.updateChannel", "beta", false],
    ["runtime.autoDownloadUpdates", true, true],
    ["appearance", "dark", true],
    ["runtime.localBuildDir", "   ", true],
  ])("changing %s to %j keeps the same options: %s", (path, value, same) => {
    expect(sameRuntimeOptions(runtimeOptions(base()), runtimeOptions(withSetting(path, value)))).toBe(same);
  });
});

describe("runtime start", () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  function starter(outcome: ReleaseOutcome | null = null) {
    const calls = {
      check: [] as Array<[number, boolean]>,
      start: [] as number[],
      notices: [] as string[][],
      errors: [] as string[],
    };
    let fail = false;
    const s = createRuntimeStarter({
      timers: fakeTimers,
      restartDelayMs: 1000,
      checkRelease: async (o, allow) => {
        calls.check.push([o.idleTimeoutSeconds, allow]);
        return outcome;
      },
      start: async (o) => {
        calls.start.push(o.idleTimeoutSeconds);
        if (fail) throw "not_built: runtime_manager_start";
      },
      notify: (title, description) => calls.notices.push([title, description]),
      countError: (code) => calls.errors.push(code),
    });
    return { s, calls, failNext: () => (fail = true) };
  }

  it("starts at once on page load, restarts a second after a runtime change and ignores other settings", async () => {
    const { s, calls } = starter();
    const no = () => false;
    s.update(runtimeOptions(base()), no);
    await vi.advanceTimersByTimeAsync(0);
    expect(calls.start).toEqual([600]);

    s.update(runtimeOptions(withSetting("appearance", "dark")), no);
    await vi.advanceTimersByTimeAsync(5000);
    expect(calls.start).toEqual([600]);

    s.update(runtimeOptions(withSetting("runtime.idleUnloadMinutes", 3)), no);
    await vi.advanceTimersByTimeAsync(999);
    expect(calls.start).toEqual([600]);
    await vi.advanceTimersByTimeAsync(1);
    expect(calls.start).toEqual([600, 180]);
  });

  it("lets a newer change cancel the wait, and a change back to the running options start nothing", async () => {
    const { s, calls } = starter();
    const no = () => false;
    s.update(runtimeOptions(base()), no);
    await vi.advanceTimersByTimeAsync(0);
    s.update(runtimeOptions(withSetting("runtime.idleUnloadMinutes", 3)), no);
    await vi.advanceTimersByTimeAsync(500);
    s.update(runtimeOptions(withSetting("runtime.idleUnloadMinutes", 4)), no);
    await vi.advanceTimersByTimeAsync(1000);
    expect(calls.start).toEqual([600, 240]);
    s.update(runtimeOptions(withSetting("runtime.idleUnloadMinutes", 7)), no);
    s.update(runtimeOptions(withSetting("runtime.idleUnloadMinutes", 4)), no);
    await vi.advanceTimersByTimeAsync(5000);
    expect(calls.start).toEqual([600, 240]);
  });

  it("allows releases when auto-download is on or the compute choice changed", async () => {
    const { s, calls } = starter();
    s.update(runtimeOptions(base()), () => false);
    await vi.advanceTimersByTimeAsync(0);
    s.update(runtimeOptions(withSetting("runtime.compute", "cpu")), () => false);
    await vi.advanceTimersByTimeAsync(1000);
    s.update(runtimeOptions(withSetting("runtime.idleUnloadMinutes", 1, withSetting("runtime.compute", "cpu"))), () => true);
    await vi.advanceTimersByTimeAsync(1000);
    expect(calls.check.map(([, allow]) => allow)).toEqual([false, true, true]);
  });

  it("shows the update notice and counts a failed start", async () => {
    const { s, calls, failNext } = starter({ updated: true, version: "1.4.0", previousVersion: "1.3.2", answer: {} });
    failNext();
    s.update(runtimeOptions(base()), () => true);
    await vi.advanceTimersByTimeAsync(0);
    expect(calls.notices).toEqual([["Runtime обновлён до 1.4.0", "Было 1.3.2. Модели загружаются уже новым движком."]]);
    expect(calls.errors).toEqual(["runtime_start"]);
    expect(updateNotice({ updated: true, version: null, previousVersion: null, answer: null })).toEqual({
      title: "Runtime обновлён",
      description: "Модели загружаются уже новым движком.",
    });
  });
});

type Answers = {
  status?: unknown[];
  check?: unknown;
  install?: unknown;
  sync?: unknown;
};

function fakeCommands(answers: Answers) {
  const sent: Array<[string, unknown]> = [];
  const statuses = [...(answers.status ?? [])];
  const reply = (name: string, value: unknown) => (payload: unknown) => {
    sent.push([name, payload]);
    return value instanceof Error ? Promise.reject(value) : Promise.resolve(value);
  };
  const commands: RuntimeCommands = {
    status: (p) => reply("status", statuses.length > 1 ? statuses.shift() : statuses[0])(p),
    checkUpdate: (p) => reply("checkUpdate", answers.check ?? {})(p),
    installUpdate: (p) => reply("installUpdate", answers.install ?? { release: { runtimeVersion: "2.0.0" } })(p),
    syncLocalBuild: (p) => reply("syncLocalBuild", answers.sync ?? { updated: false, reason: "unchanged" })(p),
    start: (p) => reply("start", null)(p),
    stop: (p) => reply("stop", null)(p),
  };
  return { commands, sent, names: () => sent.map(([n]) => n) };
}

describe("release check", () => {
  const running = (version: unknown, extra: Record<string, unknown> = {}) => ({
    binaryFound: true,
    system: { version, engine_state: "idle", queue_depth: 0, ...extra },
  });
  const update = (extra: Record<string, unknown> = {}) => ({
    updateAvailable: true,
    runtimeVersion: "1.5.0",
    installedVersion: "1.4.0",
    binaryPath: "/rt/quorvanta-runtime",
    ...extra,
  });

  const cases: Array<[string, Answers, boolean, string[]]> = [
    ["releases not allowed", { status: [running("1.4.0")], check: update() }, false, ["status"]],
    ["no update available", { status: [running("1.4.0")], check: update({ updateAvailable: false }) }, true, ["status", "checkUpdate"]],
    ["a newer release", { status: [running("1.4.0")], check: update() }, true, ["status", "checkUpdate", "status", "installUpdate"]],
    ["a newer release with a leading v", { status: [running("v1.4.9")], check: update() }, true, ["status", "checkUpdate", "status", "installUpdate"]],
    ["the same release", { status: [running("1.5.0")], check: update() }, true, ["status", "checkUpdate", "status"]],
    ["an older release", { status: [running("1.10.0")], check: update() }, true, ["status", "checkUpdate", "status"]],
    ["a stopped runtime uses the recorded version", { status: [{ binaryFound: true }], check: update() }, true, ["status", "checkUpdate", "status", "installUpdate"]],
    [
      "a binary without any known version",
      { status: [running("nightly")], check: update({ installedVersion: null }) },
      true,
      ["status", "checkUpdate", "status"],
    ],
    ["a busy engine", { status: [running("1.4.0", { engine_state: "generating" })], check: update() }, true, ["status", "checkUpdate", "status"]],
    ["a queue", { status: [running("1.4.0", { queue_depth: 2 })], check: update() }, true, ["status", "checkUpdate", "status"]],
    [
      "a variant switch on the same version",
      { status: [running("1.5.0")], check: update({ variant: "vulkan", installedVariant: "cpu" }) },
      true,
      ["status", "checkUpdate", "status", "installUpdate"],
    ],
    [
      "no variant switch while the fallback is active",
      { status: [running("1.5.0")], check: update({ variant: "vulkan", installedVariant: "cpu", autoFallbackActive: true }) },
      true,
      ["status", "checkUpdate", "status"],
    ],
    ["no runtime at all installs it", { status: [{ binaryFound: false }] }, false, ["status", "firstInstall"]],
  ];

  it.each(cases)("%s", async (_name, answers, allow, expected) => {
    const fake = fakeCommands(answers);
    const firstInstall = vi.fn(async () => {
      fake.sent.push(["firstInstall", null]);
      return true;
    });
    const outcome = await checkRuntimeRelease({ commands: fake.commands, firstInstall }, runtimeOptions(base()), allow);
    expect(fake.names()).toEqual(expected);
    expect(outcome?.updated ?? false).toBe(expected.includes("installUpdate"));
  });

  it("installs with start-after-install when the runtime ran and names both versions", async () => {
    const fake = fakeCommands({ status: [running("1.4.0")], check: update() });
    const outcome = await checkRuntimeRelease({ commands: fake.commands, firstInstall: vi.fn() }, runtimeOptions(base()), true);
    expect(fake.sent.at(-1)?.[1]).toMatchObject({ startAfterInstall: true, channel: "stable" });
    expect(outcome).toMatchObject({ updated: true, version: "2.0.0", previousVersion: "1.4.0" });
    const stopped = fakeCommands({ status: [{ binaryFound: true }], check: update() });
    await checkRuntimeRelease({ commands: stopped.commands, firstInstall: vi.fn() }, runtimeOptions(base()), true);
    expect(stopped.sent.at(-1)?.[1]).toMatchObject({ startAfterInstall: false });
  });

  it("swallows a failed install into the console and passes a failed status on", async () => {
    const log = vi.fn();
    const fake = fakeCommands({ status: [running("1.4.0")], check: update(), install: new Error("disk full") });
    expect(await checkRuntimeRelease({ commands: fake.commands, firstInstall: vi.fn(), log }, runtimeOptions(base()), true)).toBeNull();
    expect(log).toHaveBeenCalledWith("[runtime] release update:", expect.any(Error));
    const broken = fakeCommands({ status: [new Error("not_built: runtime_manager_status")] });
    await expect(checkRuntimeRelease({ commands: broken.commands, firstInstall: vi.fn() }, runtimeOptions(base()), true)).rejects.toThrow(
      "not_built",
    );
  });

  it("with a local build folder only synchronises it, whatever the status says", async () => {
    const options = runtimeOptions(withSetting("runtime.localBuildDir", "/src/rt"));
    const log = vi.fn();
    for (const sync of [{ updated: true, status: { system: { version: "0.9.0" } } }, { updated: false }, new Error("gone")]) {
      const fake = fakeCommands({ status: [{ binaryFound: false }], check: update(), sync });
      const firstInstall = vi.fn();
      const outcome = await checkRuntimeRelease({ commands: fake.commands, firstInstall, log }, options, true);
      expect(fake.names()).toEqual(["syncLocalBuild"]);
      expect(firstInstall).not.toHaveBeenCalled();
      expect(outcome?.updated ?? false).toBe(sync === undefined ? false : (sync as { updated?: boolean }).updated === true);
    }
    expect(log).toHaveBeenCalledWith("[runtime] local build:", expect.any(Error));
  });

  it.each([
    ["1.10.0", "1.9.9", true],
    ["v2.0.0", "1.99.99", true],
    ["1.2.3", "1.2.3", false],
    ["1.2", "1.2.0", false],
    ["1.2.4-beta", "1.2.3", false],
  ])("%s is newer than %s: %s", (a, b, newer) => {
    expect(isNewerVersion(a, b)).toBe(newer);
  });
});

describe("release polling", () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it("checks every minute, allows releases once per four hours, and never overlaps checks", async () => {
    const allows: boolean[] = [];
    let release: () => void = () => undefined;
    let slow = false;
    const stop = startReleasePolling({
      timers: fakeTimers,
      everyMs: 60_000,
      allowEveryMs: 4 * 3600_000,
      autoDownload: () => true,
      check: (allow) => {
        allows.push(allow);
        return slow ? new Promise((r) => (release = () => r(null))) : Promise.resolve(null);
      },
      notify: vi.fn(),
    });
    await vi.advanceTimersByTimeAsync(60_000);
    expect(allows).toEqual([false]);
    await vi.advanceTimersByTimeAsync(4 * 3600_000 - 60_000);
    expect(allows.filter(Boolean)).toHaveLength(1);
    expect(allows.at(-1)).toBe(true);
    slow = true;
    await vi.advanceTimersByTimeAsync(60_000);
    const count = allows.length;
    await vi.advanceTimersByTimeAsync(180_000);
    expect(allows).toHaveLength(count);
    release();
    await vi.advanceTimersByTimeAsync(60_000);
    expect(allows).toHaveLength(count + 1);
    expect(allows.slice(-2)).toEqual([false, false]);
    stop();
  });
});

describe("tray", () => {
  const model = (i: number, status = "ready") => ({ id: `m${i}`, name: i % 2 ? `Model ${i}` : "", status });

  it("lists the first 30 models that are not downloading, named by id when nameless", () => {
    const models = Array.from({ length: 40 }, (_, i) => model(i, i % 4 === 1 ? "downloading" : "ready"));
    const listed = trayModels(models);
    expect(listed).toHaveLength(30);
    expect(listed.some((m) => models.find((x) => x.id === m.id)?.status === "downloading")).toBe(false);
    expect(listed[0]).toEqual({ id: "m0", name: "m0" });
    expect(listed.at(-1)?.id).toBe("m39");
  });

  it.each([
    ["m3", "Model 3"],
    ["Model 3", "Model 3"],
    ["unlisted", "unlisted"],
    [null, null],
  ])("the current model %j shows as %j", (current, name) => {
    expect(currentModel({ current_model: current }, [model(2), model(3)])?.name ?? null).toBe(name);
  });

  function fakeClient(overrides: Partial<RuntimeClient> = {}): RuntimeClient {
    return {
      getSystem: async () => ({ current_model: "m1" }),
      listModels: async () => [model(1), model(2, "downloading")],
      loadModel: vi.fn(async () => ({})),
      unloadModel: vi.fn(async () => ({})),
      deleteModel: vi.fn(async () => ({})),
      importFromDirectory: vi.fn(async () => ({})),
      ...overrides,
    };
  }

  it("reads a stopped runtime as stopped with no models", async () => {
    const state = await readTrayState(fakeClient({ getSystem: () => Promise.reject(new TypeError("Failed to fetch")) }), {});
    expect(state).toEqual({ running: false, loadedModel: null, models: [], labels: {} });
    expect(await readTrayState(fakeClient(), { x: "y" })).toEqual({
      running: true,
      loadedModel: "Model 1",
      models: [{ id: "m1", name: "Model 1" }],
      labels: { x: "y" },
    });
  });

  describe("refresh and actions", () => {
    beforeEach(() => vi.useFakeTimers());
    afterEach(() => vi.useRealTimers());

    function tray(client: RuntimeClient) {
      const sent: TrayState[] = [];
      let handler: (p: { action?: unknown; model?: unknown }) => void = () => undefined;
      const unlisten = vi.fn();
      const log = vi.fn();
      const startRuntime = vi.fn(async () => null);
      const stopRuntime = vi.fn(async () => null);
      const stop = startTray({
        client: () => client,
        labels: () => ({ ...TRAY_LABELS }),
        send: (state) => {
          sent.push(state);
          return Promise.reject("not_built: tray_update");
        },
        startRuntime,
        stopRuntime,
        listen: (h) => {
          handler = h;
          return Promise.resolve(unlisten);
        },
        timers: fakeTimers,
        refreshEveryMs: 10_000,
        log,
      });
      return { sent, act: (p: { action?: unknown; model?: unknown }) => handler(p), stop, unlisten, log, startRuntime, stopRuntime };
    }

    it("sends the state every ten seconds, even when the core refuses it", async () => {
      const t = tray(fakeClient());
      await vi.advanceTimersByTimeAsync(9_999);
      expect(t.sent).toHaveLength(0);
      await vi.advanceTimersByTimeAsync(1);
      await vi.advanceTimersByTimeAsync(10_000);
      expect(t.sent).toHaveLength(2);
      expect(t.sent[0].labels.quit).toBe("Завершить Velquin");
      t.stop();
      expect(t.unlisten).toHaveBeenCalled();
    });

    it("sends nothing for a refresh that ends after the tray stopped", async () => {
      let answer: (v: unknown) => void = () => undefined;
      const t = tray(fakeClient({ getSystem: () => new Promise((r) => (answer = r as never)) }));
      await vi.advanceTimersByTimeAsync(10_000);
      t.stop();
      answer({});
      await flush();
      expect(t.sent).toHaveLength(0);
    });

    it("runs tray actions, logs failures and refreshes after each", async () => {
      const client = fakeClient({ loadModel: vi.fn(() => Promise.reject(new Error("runtime load: no memory"))) });
      const t = tray(client);
      await flush();
      t.act({ action: "start", model: null });
      await flush();
      expect(t.startRuntime).toHaveBeenCalledTimes(1);
      t.act({ action: "load", model: "m1:q4" });
      await flush();
      expect(client.loadModel).toHaveBeenCalledWith("m1:q4");
      expect(t.log).toHaveBeenCalledWith("[tray]", expect.any(Error));
      t.act({ action: "unload", model: null });
      await flush();
      expect(client.unloadModel).toHaveBeenCalledWith("m1");
      t.act({ action: "stop", model: null });
      await flush();
      expect(t.stopRuntime).toHaveBeenCalledTimes(1);
      expect(t.sent).toHaveLength(4);
      t.stop();
    });
  });

  it("speaks the runtime's HTTP API at its base address", async () => {
    const seen: Array<[string, string | undefined, unknown]> = [];
    const fetcher = async (url: string, init?: RequestInit) => {
      seen.push([url, init?.method, init?.body]);
      if (url.endsWith("/api/models")) return new Response(JSON.stringify({ models: [{ id: "a" }] }));
      if (url.endsWith("/unload")) return new Response("", { status: 500 });
      if (init?.method === "DELETE") return new Response("model is loaded", { status: 409 });
      return new Response(JSON.stringify({ current_model: "a" }));
    };
    const client = createRuntimeClient(" http://127.0.0.1:8100/ ", fetcher);
    expect(await client.listModels()).toEqual([{ id: "a" }]);
    await client.loadModel("org/a b");
    await expect(client.unloadModel("a")).rejects.toThrow("runtime unload: 500");
    await expect(client.deleteModel("a")).rejects.toThrow("runtime delete: model is loaded");
    await client.importFromDirectory("/m/imported/x");
    expect(seen.map(([u, m]) => `${m ?? "GET"} ${u}`)).toEqual([
      "GET http://127.0.0.1:8100/api/models",
      "POST http://127.0.0.1:8100/api/models/org%2Fa%20b/load",
      "POST http://127.0.0.1:8100/api/models/a/unload",
      "DELETE http://127.0.0.1:8100/api/models/a",
      "POST http://127.0.0.1:8100/api/models/import",
    ]);
    expect(JSON.parse(String(seen[1][2]))).toEqual({ gpu_layers: -1, context_size: 8192 });
    expect(JSON.parse(String(seen[4][2]))).toEqual({ path: "/m/imported/x" });
  });
});

describe("keep-awake queue", () => {
  function queue(answer: (enabled: boolean) => Promise<unknown>) {
    const states: DesktopPower[] = [];
    const switchOff = vi.fn();
    const q = createKeepAwakeQueue({
      call: answer,
      switchOff,
      onChange: (s) => states.push(s),
      errorText: (e) => (e instanceof Error ? e.message : String(e)),
    });
    return { q, states, switchOff };
  }

  it.each([
    ["the core answers false", () => Promise.resolve(false), KEEP_AWAKE_UNCONFIRMED],
    ["the core refuses", () => Promise.reject("inhibitor unavailable"), "inhibitor unavailable"],
  ])("switching on when %s turns the setting back off with the error", async (_name, answer, error) => {
    const { q, switchOff } = queue(answer);
    await q.request(true);
    expect(switchOff).toHaveBeenCalledTimes(1);
    expect(q.state()).toEqual({ available: true, pending: false, error });
  });

  it("keeps a failed switch-off's error without touching the setting, and clears it on the next switch-on", async () => {
    let answer: unknown = true;
    const { q, switchOff } = queue(async () => answer);
    await q.request(false);
    expect(q.state().error).toBe(KEEP_AWAKE_UNCONFIRMED);
    expect(switchOff).not.toHaveBeenCalled();
    answer = true;
    await q.request(true);
    expect(q.state().error).toBeNull();
  });

  it("never lets two calls overlap and stays pending until the last ends", async () => {
    const order: string[] = [];
    const releases: Array<() => void> = [];
    const { q, states } = queue(
      (enabled) =>
        new Promise((resolve) => {
          order.push(`start ${enabled}`);
          releases.push(() => {
            order.push(`end ${enabled}`);
            resolve(enabled);
          });
        }),
    );
    const first = q.request(true);
    const second = q.request(false);
    await flush();
    expect(order).toEqual(["start true"]);
    expect(q.state().pending).toBe(true);
    releases[0]();
    await flush();
    expect(order).toEqual(["start true", "end true", "start false"]);
    expect(q.state().pending).toBe(true);
    releases[1]();
    await Promise.all([first, second]);
    expect(q.state().pending).toBe(false);
    expect(states.filter((s) => !s.pending)).toHaveLength(1);
  });

  it("is unavailable and sends nothing without the bridge member", async () => {
    const states: DesktopPower[] = [];
    const q = createKeepAwakeQueue({ call: undefined, switchOff: vi.fn(), onChange: (s) => states.push(s), errorText: String });
    await q.request(true);
    expect(q.state()).toEqual({ available: false, pending: false, error: null });
    expect(states).toEqual([]);
  });
});

describe("first install", () => {
  it.each([
    ["install: Нет runtime artifact для linux-x64", NO_RELEASE_TEXT],
    ["error sending request: Connection refused", OFFLINE_TEXT],
    ["Failed to fetch manifest", OFFLINE_TEXT],
    ["operation timed out", OFFLINE_TEXT],
    ["DNS lookup failed", OFFLINE_TEXT],
    ["sha256 mismatch for quorvanta-runtime", "sha256 mismatch for quorvanta-runtime"],
    ["  ", INSTALL_FAILED_TEXT],
  ])("the failure %j is shown as %j", (message, shown) => {
    expect(installErrorText(message)).toBe(shown);
  });

  it.each([
    [{ received: 0, total: 0 }, null],
    [{ received: 512, total: 1024 }, 50],
    [{ received: 2048, total: 1024 }, 100],
    [{ received: 1, total: 3 }, 33],
  ])("progress %j is %j percent", (counts, percent) => {
    expect(installPercent({ phase: "installing", what: "", error: null, ...counts })).toBe(percent);
  });

  describe("installer", () => {
    beforeEach(() => vi.useFakeTimers());
    afterEach(() => vi.useRealTimers());

    function installer(answer: () => Promise<unknown>) {
      const progress: InstallProgress[] = [];
      let emit: (e: unknown) => void = () => undefined;
      const unlisten = vi.fn();
      const install = vi.fn((_p: unknown) => answer());
      const commands = { ...fakeCommands({}).commands, installUpdate: install };
      const i = createRuntimeInstaller({
        commands,
        listenProgress: (h) => {
          emit = h as never;
          return Promise.resolve(unlisten);
        },
        onChange: (p) => progress.push(p),
        errorText: (e) => (e instanceof Error ? e.message : String(e)),
        timers: fakeTimers,
        retryAfterMs: 30 * 60_000,
        doneResetMs: 4000,
      });
      return { i, progress, install, emit: (e: unknown) => emit(e), unlisten };
    }

    it("joins a running install, reports progress, and goes idle four seconds after success", async () => {
      let finish: () => void = () => undefined;
      const t = installer(() => new Promise((r) => (finish = () => r({}))));
      const a = t.i.install(runtimeOptions(base()));
      const b = t.i.install(runtimeOptions(base()));
      await flush();
      expect(t.install).toHaveBeenCalledTimes(1);
      expect(t.install.mock.calls[0][0]).toMatchObject({ startAfterInstall: true });
      t.emit({ received: 10, total: 40, what: "quorvanta-runtime" });
      expect(t.i.progress()).toMatchObject({ phase: "installing", received: 10, total: 40, what: "quorvanta-runtime" });
      finish();
      expect(await a).toBe(true);
      expect(await b).toBe(true);
      expect(t.i.progress().phase).toBe("done");
      expect(t.unlisten).toHaveBeenCalled();
      await vi.advanceTimersByTimeAsync(3999);
      expect(t.i.progress().phase).toBe("done");
      await vi.advanceTimersByTimeAsync(1);
      expect(t.i.progress().phase).toBe("idle");
    });

    it("does not retry within thirty minutes of a failure unless forced", async () => {
      const t = installer(() => Promise.reject("manifest: Нет runtime artifact"));
      expect(await t.i.install(runtimeOptions(base()))).toBe(false);
      expect(t.i.progress()).toMatchObject({ phase: "error", error: NO_RELEASE_TEXT });
      await vi.advanceTimersByTimeAsync(29 * 60_000);
      expect(await t.i.install(runtimeOptions(base()))).toBe(false);
      expect(t.install).toHaveBeenCalledTimes(1);
      await t.i.install(runtimeOptions(base()), true);
      expect(t.install).toHaveBeenCalledTimes(2);
      await vi.advanceTimersByTimeAsync(30 * 60_000);
      await t.i.install(runtimeOptions(base()));
      expect(t.install).toHaveBeenCalledTimes(3);
    });
  });
});

describe("edit menu", () => {
  beforeEach(() => {
    document.body.innerHTML = `
      <input id="text" value="abc"><input id="ro" readonly value="x"><input id="check" type="checkbox">
      <input id="range" type="RANGE"><textarea id="off" disabled></textarea>
      <div id="rich" contenteditable="true"><b id="bold">b</b></div>
      <div contenteditable="true"><span id="locked" contenteditable="false">x</span></div>
      <p id="plain">plain text</p>`;
  });
  const el = (id: string) => document.getElementById(id);

  it.each([
    ["text", "", { field: "text", editable: true }],
    ["ro", "", { field: "ro", editable: false }],
    ["off", "", { field: "off", editable: false }],
    ["bold", "", { field: "rich", editable: true }],
    ["check", "", null],
    ["range", "", null],
    ["locked", "", null],
    ["plain", "", null],
    ["plain", "plain", { field: null, editable: false }],
    ["check", "plain", { field: null, editable: false }],
  ])("right-clicking #%s with selection %j asks for %j", (id, selection, expected) => {
    const request = editMenuRequest(el(id), selection);
    expect(request && { field: request.field?.id ?? null, editable: request.editable }).toEqual(expected);
  });

  it("suppresses the browser menu, focuses the field without scrolling, and leaves handled events alone", () => {
    const show = vi.fn(async () => undefined);
    const uninstall = installEditMenu(window, { show, labels: () => ({ copy: "Скопировать" }), failed: () => undefined });
    const fire = (target: Element, handled = false) => {
      const event = new MouseEvent("contextmenu", { bubbles: true, cancelable: true });
      if (handled) target.addEventListener("contextmenu", (e) => e.preventDefault(), { once: true });
      target.dispatchEvent(event);
      return event;
    };
    const focus = vi.spyOn(el("text") as HTMLInputElement, "focus");
    expect(fire(el("check")!).defaultPrevented).toBe(true);
    expect(show).not.toHaveBeenCalled();
    fire(el("text")!);
    expect(focus).toHaveBeenCalledWith({ preventScroll: true });
    expect(show).toHaveBeenCalledWith(true, { copy: "Скопировать" });
    fire(el("text")!, true);
    expect(show).toHaveBeenCalledTimes(1);
    uninstall();
    expect(fire(el("check")!).defaultPrevented).toBe(false);
  });

  it.each([
    ["rejects", () => Promise.reject("the edit menu could not be shown: the pointer is held by another program")],
    ["throws", () => {
      throw "the edit menu could not be shown: the pointer is held by another program";
    }],
  ])("hands the core's refusal on when the call %s", async (_how, show) => {
    const failed = vi.fn();
    const uninstall = installEditMenu(window, { show, labels: () => ({}), failed });
    el("text")!.dispatchEvent(new MouseEvent("contextmenu", { bubbles: true, cancelable: true }));
    await new Promise((r) => setTimeout(r, 0));
    uninstall();
    expect(failed).toHaveBeenCalledWith("the edit menu could not be shown: the pointer is held by another program");
  });
});
