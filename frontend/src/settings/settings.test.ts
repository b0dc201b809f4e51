import { beforeEach, describe, expect, it } from "vitest";
import {
  applyLocalOnlyFilter,
  getSettingPath,
  loadProviders,
  loadSettings,
  normaliseSettings,
  saveSettings,
  setSettingPath,
} from "./settings";

const standard = { account: "acc-1", localOnly: false };

beforeEach(() => localStorage.clear());

describe("normaliseSettings", () => {
  it.each([
    ["orb switched off by older builds", { orb: { enabled: false, animated: false } }, "orb", { mode: "off", motion: "reduced" }],
    ["orb calm", { orb: { mode: "calm" } }, "orb.mode", "working"],
    ["orb character", { orb: { mode: "character" } }, "orb.mode", "always"],
    ["orb unknown mode", { orb: { mode: "dance", motion: "wild" } }, "orb", { mode: "working", motion: "system" }],
    ["orb enabled false beside a mode", { orb: { enabled: false, mode: "always" } }, "orb.mode", "always"],
    ["unknown language", { general: { language: "de" } }, "general.language", "ru"],
    ["english kept", { general: { language: "en" } }, "general.language", "en"],
    ["dock icon", { dockIcon: "rainbow" }, "dockIcon", "default"],
    ["old shortcut", { desktop: { quickAccessShortcut: "double-option" } }, "desktop.quickAccessShortcut", "CommandOrControl+Shift+Space"],
    ["blank runtime address", { runtime: { baseUrl: "   " } }, "runtime.baseUrl", "http://localhost:8100"],
    ["runtime address trimmed", { runtime: { baseUrl: " http://h:1 " } }, "runtime.baseUrl", "http://h:1"],
    ["list replaces the default", { version: 4, profile: { uses: ["code", "mail"] } }, "profile.uses", ["code", "mail"]],
    ["null replaces the default", { version: 4, profile: { work: null } }, "profile.work", null],
    ["not an object", "garbage", "version", 4],
    ["defaults fill missing fields", { version: 4, code: { wrap: true } }, "code.fontSize", 13],
    ["Duvod's public API by default", {}, "modelProviders.duvod.baseUrl", "https://api.duvod.ai/api/v1"],
    ["Duvod's old default read as the new one", { modelProviders: { duvod: { baseUrl: "https://api.duvod.ai/v1/" } } }, "modelProviders.duvod.baseUrl", "https://api.duvod.ai/api/v1"],
    ["the old manifest address read as the new default", { runtime: { manifestBaseUrl: "https://releases.quorvanta.ai/manifests/" } }, "runtime.manifestBaseUrl", "https://raw.githubusercontent.com/velquin/quorvanta-runtime/main/release-manifests"],
    ["an own manifest address kept", { runtime: { manifestBaseUrl: "https://mirror.example/manifests" } }, "runtime.manifestBaseUrl", "https://mirror.example/manifests"],
    ["Duvod's own address kept", { modelProviders: { duvod: { baseUrl: "https://relay.example/v1" } } }, "modelProviders.duvod.baseUrl", "https://relay.example/v1"],
  ])("%s", (_name, stored, path, expected) => {
    expect(getSettingPath(normaliseSettings(stored), path)).toEqual(expected);
  });

  it.each([
    // a privacy choice the user made survives the migration of old versions
    [1, { privacy: { localStorageOnly: true } }, "privacy.localStorageOnly", true],
    [undefined, { privacy: { localStorageOnly: true } }, "privacy.localStorageOnly", true],
    [1, {}, "privacy.localStorageOnly", false],
    [1, { design: { syncEnabled: false, uploadOnReconnect: false } }, "design", { syncEnabled: true, uploadOnReconnect: true }],
    [2, { design: { syncEnabled: false } }, "design.syncEnabled", false],
    [2, { runtime: { contextLength: -5 } }, "runtime.contextLength", 0],
    [2, { runtime: { contextLength: "big" } }, "runtime.contextLength", 0],
    [3, { runtime: { contextLength: 4096 } }, "runtime.contextLength", 4096],
  ])("migrates version %s: %j", (version, stored, path, expected) => {
    const s = normaliseSettings({ ...stored, version });
    expect(getSettingPath(s, path)).toEqual(expected);
    expect(s.version).toBe(4);
  });
});

describe("setSettingPath", () => {
  it("sets a dotted path through missing objects and normalises", () => {
    const s = setSettingPath(normaliseSettings({}), "runtime.baseUrl", "  ");
    expect(getSettingPath(s, "runtime.baseUrl")).toBe("http://localhost:8100");
    const t = setSettingPath(s, ["brand", "new"], 1);
    expect(getSettingPath(t, "brand.new")).toBe(1);
  });

  it("does not re-run the old-version migrations on a changed object", () => {
    const s = setSettingPath(normaliseSettings({ version: 4 }), "design.syncEnabled", false);
    expect(getSettingPath(s, "design.syncEnabled")).toBe(false);
  });
});

describe("loading and saving", () => {
  it("moves the legacy key only when the new one is absent", () => {
    localStorage.setItem("velquin_quorvanta_settings_v1", JSON.stringify({ version: 4, appearance: "light" }));
    localStorage.setItem("velquin_desktop_settings_v1", JSON.stringify({ version: 4, appearance: "dark" }));
    expect(loadSettings(standard).appearance).toBe("dark");
    expect(localStorage.getItem("velquin_quorvanta_settings_v1")).toBeNull();
  });

  it("turns 8192 into automatic once per installation", () => {
    localStorage.setItem("velquin_desktop_settings_v1", JSON.stringify({ version: 4, runtime: { contextLength: 8192 } }));
    const first = loadSettings(standard);
    expect(getSettingPath(first, "runtime.contextLength")).toBe(0);
    saveSettings(setSettingPath(first, "runtime.contextLength", 8192), "acc-1", "acc-1");
    expect(getSettingPath(loadSettings(standard), "runtime.contextLength")).toBe(8192);
  });

  it("keeps providers per account and out of the shared object", () => {
    const s = setSettingPath(loadSettings(standard), "modelProviders.ollama.baseUrl", "http://localhost:9999");
    saveSettings(s, "acc-1", "acc-1");
    expect(JSON.parse(localStorage.getItem("velquin_desktop_settings_v1") ?? "{}").modelProviders).toBeUndefined();
    expect(getSettingPath(loadSettings(standard), "modelProviders.ollama.baseUrl")).toBe("http://localhost:9999");
    expect(getSettingPath(loadSettings({ account: "acc-2", localOnly: false }), "modelProviders.ollama.baseUrl")).toBe(
      "http://localhost:11434",
    );
  });

  it("reads a stored Duvod address equal to the old default as the new one", () => {
    localStorage.setItem("velquin_desktop_model_providers_v1:acc-1", JSON.stringify({ duvod: { enabled: true, baseUrl: "https://api.duvod.ai/v1" } }));
    expect(getSettingPath(loadSettings(standard), "modelProviders.duvod")).toEqual({ enabled: true, baseUrl: "https://api.duvod.ai/api/v1" });
    expect(loadProviders("acc-1").duvod).toEqual({ enabled: true, baseUrl: "https://api.duvod.ai/api/v1" });
  });

  it("does not write providers loaded for another account", () => {
    saveSettings(loadSettings(standard), "acc-2", "acc-1");
    expect(localStorage.getItem("velquin_desktop_model_providers_v1:acc-2")).toBeNull();
  });

  it("reads corrupt storage as the defaults", () => {
    localStorage.setItem("velquin_desktop_settings_v1", "{not json");
    expect(loadSettings(standard).general.language).toBe("ru");
  });
});

describe("local-only edition", () => {
  const base = (providers: Record<string, unknown>) => normaliseSettings({ version: 4, modelProviders: providers });
  it.each([
    ["ollama on localhost", { ollama: { enabled: true, baseUrl: "http://localhost:11434" } }, "ollama", true],
    ["ollama on a network address", { ollama: { enabled: true, baseUrl: "http://10.0.0.5:11434" } }, "ollama", false],
    ["lmstudio on ::1", { lmstudio: { enabled: true, baseUrl: "http://[::1]:1234" } }, "lmstudio", true],
    ["loopback with credentials", { ollama: { enabled: true, baseUrl: "http://u:p@127.0.0.1:1" } }, "ollama", false],
    ["disabled stays disabled", { ollama: { enabled: false, baseUrl: "http://127.0.0.1:1" } }, "ollama", false],
    ["cloud provider", { api: { enabled: true, baseUrl: "http://localhost:1" } }, "api", false],
  ])("%s", (_n, providers, id, enabled) => {
    const s = applyLocalOnlyFilter(base(providers));
    expect(getSettingPath(s, `modelProviders.${id}.enabled`)).toBe(enabled);
  });

  it("forces the privacy and runtime choices", () => {
    const s = applyLocalOnlyFilter(normaliseSettings({ version: 4, runtime: { exposeToNetwork: true } }), "/models");
    expect(getSettingPath(s, "privacy.localStorageOnly")).toBe(true);
    expect(getSettingPath(s, "sync")).toEqual({ notes: false, draw: false });
    expect(getSettingPath(s, "runtime.baseUrl")).toBe("http://127.0.0.1:8100");
    expect(getSettingPath(s, "runtime.exposeToNetwork")).toBe(false);
    expect(getSettingPath(s, "runtime.modelsDir")).toBe("/models");
  });
});
