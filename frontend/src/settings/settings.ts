import { KEYS, moveLegacyKey, readJson, readScoped, readText, writeJson, writeScoped, writeText } from "../storage/keys";

export type Json = null | boolean | number | string | Json[] | { [key: string]: Json };
export type Settings = { [key: string]: Json } & {
  version: number;
  general: { language: string };
  privacy: { localStorageOnly: boolean };
};

const RUNTIME_DEFAULT_URL = "http://localhost:8100";
const DEFAULT_SHORTCUT = "CommandOrControl+Shift+Space";

export const PROVIDER_DEFAULTS = {
  ollama: { enabled: true, baseUrl: "http://localhost:11434" },
  lmstudio: { enabled: true, baseUrl: "http://localhost:1234" },
  gigachat: { enabled: false, baseUrl: "https://gigachat.devices.sberbank.ru/api/v1", scope: "GIGACHAT_API_PERS" },
  api: { enabled: false, baseUrl: "https://api.openai.com/v1" },
  duvod: { enabled: false, baseUrl: "https://api.duvod.ai/api/v1" },
  timeweb: { enabled: false, baseUrl: "" },
  codex: { enabled: false },
};

export const DEFAULT_SETTINGS = {
  version: 4,
  general: { language: "ru" },
  appearance: "system",
  dockIcon: "default",
  notifications: { responseComplete: true },
  orb: { mode: "working", motion: "system" },
  privacy: { localStorageOnly: false },
  design: { syncEnabled: true, uploadOnReconnect: true },
  sync: { notes: true, draw: true },
  memory: { searchChats: false, generate: true, sensitive: false },
  profile: { work: "", uses: [], instructions: "" },
  // the first wait before a model step that failed on its way is asked again; later waits double
  agent: { retryBaseMs: 1000 },
  capabilities: { chatMemory: true, artifacts: true, objects: true, networkAccess: false },
  runtime: {
    baseUrl: RUNTIME_DEFAULT_URL,
    autoStart: true,
    autoDownloadUpdates: false,
    localBuildDir: "",
    exposeToNetwork: false,
    modelsDir: "",
    contextLength: 0,
    idleUnloadMinutes: 10,
    logLevel: "info",
    memoryGuard: "fit",
    compute: "auto",
    updateChannel: "stable",
    // the core reads this address and the maker's download page as its pair of built-in sources
    manifestBaseUrl: "https://raw.githubusercontent.com/velquin/quorvanta-runtime/main/release-manifests",
  },
  modelProviders: PROVIDER_DEFAULTS,
  desktop: {
    launchAtLogin: false,
    quickAccessShortcut: DEFAULT_SHORTCUT,
    voiceShortcut: "none",
    menuBar: true,
    keepAwake: false,
  },
  code: {
    fontFamily: "JetBrains Mono",
    fontSize: 13,
    wrap: false,
    ligatures: true,
    lightTheme: "velquin-light",
    darkTheme: "velquin-dark",
    classifySessions: true,
    autoPullRequests: false,
    autofixPullRequests: false,
    autoArchive: false,
  },
} as const;

type Obj = Record<string, unknown>;

export const isPlainObject = (v: unknown): v is Obj =>
  typeof v === "object" && v !== null && !Array.isArray(v);

const clone = <T>(v: T): T => JSON.parse(JSON.stringify(v)) as T;

// Earlier builds offered this address for Duvod; a stored copy of it means the default.
const OLD_DUVOD_DEFAULT = "https://api.duvod.ai/v1";

function currentDuvodBase(providers: unknown): void {
  const duvod = isPlainObject(providers) ? providers.duvod : null;
  if (isPlainObject(duvod) && typeof duvod.baseUrl === "string" && duvod.baseUrl.trim().replace(/\/+$/, "") === OLD_DUVOD_DEFAULT)
    duvod.baseUrl = PROVIDER_DEFAULTS.duvod.baseUrl;
}

function deepMerge(defaults: unknown, stored: unknown): unknown {
  if (!isPlainObject(defaults)) return stored === undefined ? clone(defaults) : stored;
  if (!isPlainObject(stored)) return clone(defaults);
  const out: Obj = clone(defaults);
  for (const [key, value] of Object.entries(stored)) {
    if (value === undefined) continue;
    out[key] = isPlainObject(defaults[key]) ? deepMerge(defaults[key], value) : value;
  }
  return out;
}

function normaliseOrb(raw: unknown, stored: unknown): Obj {
  const orb: Obj = isPlainObject(raw) ? { ...raw } : {};
  const given = isPlainObject(stored) ? stored : {};
  if (given.enabled === false && given.mode === undefined) orb.mode = "off";
  if (given.animated === false && given.motion === undefined) orb.motion = "reduced";
  if (orb.mode === "calm") orb.mode = "working";
  else if (orb.mode === "character") orb.mode = "always";
  else if (!["off", "working", "always"].includes(orb.mode as string)) orb.mode = "working";
  if (!["system", "reduced"].includes(orb.motion as string)) orb.motion = "system";
  delete orb.enabled;
  delete orb.animated;
  return orb;
}

function section(s: Obj, name: string): Obj {
  if (!isPlainObject(s[name])) s[name] = {};
  return s[name] as Obj;
}

export function normaliseSettings(value: unknown): Settings {
  const stored = isPlainObject(value) ? value : {};
  const s = deepMerge(DEFAULT_SETTINGS, stored) as Obj;

  if (!["default", "orb", "quorvanta"].includes(s.dockIcon as string)) s.dockIcon = "default";
  s.orb = normaliseOrb(s.orb, stored.orb);

  const version = typeof stored.version === "number" && Number.isFinite(stored.version) ? stored.version : 0;
  if (version < 2) {
    // Older builds had no design switches: they start on. A stored privacy choice is the user's
    // own and is kept; only a missing one takes the default (off).
    const privacy = section(s, "privacy");
    if (typeof privacy.localStorageOnly !== "boolean") privacy.localStorageOnly = false;
    const design = section(s, "design");
    design.syncEnabled = true;
    design.uploadOnReconnect = true;
  }
  if (version < 3) {
    const runtime = section(s, "runtime");
    const n = runtime.contextLength;
    if (typeof n !== "number" || !Number.isFinite(n) || n < 0) runtime.contextLength = 0;
  }
  const general = section(s, "general");
  if (!["ru", "en"].includes(general.language as string)) general.language = "ru";
  const desktop = section(s, "desktop");
  if (desktop.quickAccessShortcut === "double-option") desktop.quickAccessShortcut = DEFAULT_SHORTCUT;
  const runtime = section(s, "runtime");
  const baseUrl = typeof runtime.baseUrl === "string" ? runtime.baseUrl.trim() : "";
  runtime.baseUrl = baseUrl || RUNTIME_DEFAULT_URL;
  // an address no release was ever published under, once the default
  if (typeof runtime.manifestBaseUrl === "string" && runtime.manifestBaseUrl.trim().replace(/\/+$/, "") === OLD_MANIFEST_BASE)
    runtime.manifestBaseUrl = DEFAULT_SETTINGS.runtime.manifestBaseUrl;
  currentDuvodBase(s.modelProviders);
  s.version = 4;
  return s as Settings;
}

const OLD_MANIFEST_BASE = "https://releases.quorvanta.ai/manifests";

export function setSettingPath(settings: Settings, path: string | string[], value: unknown): Settings {
  const parts = Array.isArray(path) ? path : path.split(".");
  const root: Obj = { ...settings };
  let node = root;
  for (const part of parts.slice(0, -1)) {
    const next = node[part];
    node[part] = isPlainObject(next) ? { ...next } : {};
    node = node[part] as Obj;
  }
  node[parts[parts.length - 1]] = value;
  // the version must not re-run migrations on an object already migrated
  return normaliseSettings({ ...root, version: 4 });
}

export function getSettingPath(settings: unknown, path: string): unknown {
  let node: unknown = settings;
  for (const part of path.split(".")) {
    if (!isPlainObject(node)) return undefined;
    node = node[part];
  }
  return node;
}

// --- local-only edition -------------------------------------------------------------------

export function isLoopbackUrl(text: unknown): boolean {
  if (typeof text !== "string") return false;
  let url: URL;
  try {
    url = new URL(text);
  } catch {
    return false;
  }
  if (url.protocol !== "http:" && url.protocol !== "https:") return false;
  if (url.username || url.password) return false;
  return ["127.0.0.1", "localhost", "[::1]"].includes(url.hostname);
}

export function applyLocalOnlyFilter(settings: Settings, modelsDir?: string): Settings {
  const s = clone(settings) as Obj;
  const providers = section(s, "modelProviders");
  for (const [id, raw] of Object.entries(providers)) {
    const entry: Obj = isPlainObject(raw) ? { ...raw } : {};
    const local = id === "ollama" || id === "lmstudio";
    entry.enabled = local && entry.enabled !== false && isLoopbackUrl(entry.baseUrl);
    providers[id] = entry;
  }
  section(s, "privacy").localStorageOnly = true;
  Object.assign(section(s, "sync"), { notes: false, draw: false });
  Object.assign(section(s, "design"), { syncEnabled: false, uploadOnReconnect: false });
  section(s, "capabilities").networkAccess = false;
  const runtime = section(s, "runtime");
  Object.assign(runtime, {
    baseUrl: "http://127.0.0.1:8100",
    autoDownloadUpdates: false,
    localBuildDir: "",
    exposeToNetwork: false,
    manifestBaseUrl: "",
  });
  if (!runtime.modelsDir) runtime.modelsDir = modelsDir ?? "";
  return s as Settings;
}

export interface SettingsScope {
  account: string | null;
  localOnly: boolean;
  modelsDir?: string;
}

export function filterForEdition(settings: Settings, scope: SettingsScope): Settings {
  return scope.localOnly ? applyLocalOnlyFilter(settings, scope.modelsDir) : settings;
}

export function defaultSettings(scope: SettingsScope): Settings {
  return filterForEdition(normaliseSettings({}), scope);
}

export function loadProviders(account: string | null): Obj {
  const stored = readScoped<unknown>(KEYS.modelProviders, null, account);
  const providers = deepMerge(PROVIDER_DEFAULTS, stored) as Obj;
  currentDuvodBase(providers);
  return providers;
}

export function loadSettings(scope: SettingsScope): Settings {
  try {
    moveLegacyKey(KEYS.legacySettings, KEYS.settings);
    const stored = readJson<unknown>(KEYS.settings, {});
    const base: Obj = isPlainObject(stored) ? { ...stored } : {};
    delete base.modelProviders;
    let settings = normaliseSettings({ ...base, modelProviders: loadProviders(scope.account) });
    if (readText(KEYS.contextAuto) == null) {
      writeText(KEYS.contextAuto, "1");
      if (getSettingPath(settings, "runtime.contextLength") === 8192) {
        settings = setSettingPath(settings, "runtime.contextLength", 0);
      }
    }
    return filterForEdition(settings, scope);
  } catch {
    return defaultSettings(scope);
  }
}

/** The first wait, in ms, before a model step that failed on its way is asked again. */
export function stepRetryBaseMs(): number {
  const stored = getSettingPath(readJson<unknown>(KEYS.settings, {}), "agent.retryBaseMs");
  return Number.isInteger(stored) && (stored as number) >= 0 && (stored as number) <= 60_000 ? (stored as number) : DEFAULT_SETTINGS.agent.retryBaseMs;
}

/** Providers go under the account only when the section in memory was loaded for it. */
export function saveSettings(settings: Settings, account: string | null, providersAccount: string | null): void {
  const s = normaliseSettings(settings) as Obj;
  const { modelProviders, ...rest } = s;
  writeJson(KEYS.settings, rest);
  if (account && account === providersAccount) writeScoped(KEYS.modelProviders, modelProviders, account);
}
