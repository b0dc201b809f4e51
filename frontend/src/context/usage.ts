// Anonymous usage events and counters: queued in localStorage, sent in batches through the core.
// Nothing is kept or sent unless the user allows it, and an event carries only short codes and
// numbers: never a path, an address, a secret or a message's text.
import { member } from "../bridge/bridge";
import { isLocalOnlyEdition } from "../boot/profile";
import { detectPlatform } from "../platform/environment";
import { getSettingPath } from "../settings/settings";
import { readJson, readText, removeKey, writeJson, writeText } from "../storage/local";
import { APP_VERSION } from "../boot/site";

const QUEUE_KEY = "velquin-desktop.telemetry.queue";
const COUNTERS_KEY = "velquin-desktop.telemetry.counters";
const ONCE_KEY = "velquin-desktop.telemetry.once";
const OPEN_DAY_KEY = "velquin-desktop.telemetry.open-day";
const FIRST_OPEN_KEY = "velquin-desktop.telemetry.first-open";
const INSTALL_KEY = "velquin-desktop.install-id";
const QUEUE_LIMIT = 300;
const BATCH = 100;
const COUNTER_CAP = 10_000_000;
const UUID = /^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$/;

/** When the first send happens after start, and how often after that. */
export const TELEMETRY_TIMINGS = { firstSendMs: 8_000, everyMs: 30 * 60_000 };

export interface UsageEvent {
  id: string;
  name: string;
  at: string;
  props: Record<string, unknown>;
}

export interface UsageCounters {
  messages: number;
  providers: Record<string, number>;
  views: Record<string, number>;
  errors: Record<string, number>;
}

type CounterKind = keyof UsageCounters;

let settingsNow: unknown = null;
let generation = 0;
let sending = false;
let machine: Record<string, unknown> = {};

export function telemetryEnabled(settings: unknown = settingsNow): boolean {
  return (
    !isLocalOnlyEdition() &&
    typeof member("telemetrySend") === "function" &&
    getSettingPath(settings, "privacy.localStorageOnly") === false
  );
}

function forget(): void {
  removeKey(QUEUE_KEY);
  removeKey(COUNTERS_KEY);
}

/** Called with the settings after every change; switching off empties the queue and counters. */
export function setTelemetrySettings(settings: unknown): void {
  settingsNow = settings;
  if (!telemetryEnabled(settings)) {
    forget();
    generation += 1;
  }
}

const isObj = (v: unknown): v is Record<string, unknown> => !!v && typeof v === "object" && !Array.isArray(v);

// A short code, a number or a flag; what could be a path, an address, an e-mail or a message is
// left out, whatever the caller passed.
const SAFE_TEXT = /^[\p{L}\p{N} _.:+-]{0,64}$/u;
const SAFE_KEY = /^[a-z][a-z0-9_]{0,31}$/;

export function safeProps(props: Record<string, unknown>): Record<string, unknown> {
  const out: Record<string, unknown> = {};
  for (const [key, value] of Object.entries(props)) {
    if (!SAFE_KEY.test(key)) continue;
    if (typeof value === "number" && Number.isFinite(value)) out[key] = value;
    else if (typeof value === "boolean" || value === null) out[key] = value;
    else if (typeof value === "string" && SAFE_TEXT.test(value) && !/\d{6,}/.test(value)) out[key] = value;
    else if (isObj(value)) out[key] = Object.fromEntries(Object.entries(value).filter(([k, n]) => SAFE_TEXT.test(k) && typeof n === "number" && Number.isFinite(n)));
  }
  return out;
}

export function readQueue(): UsageEvent[] {
  const raw = readJson<unknown>(QUEUE_KEY, []);
  if (!Array.isArray(raw)) return [];
  return raw
    .filter((e): e is Record<string, unknown> => isObj(e) && typeof e.name === "string")
    .map((e) => ({
      id: typeof e.id === "string" ? e.id : crypto.randomUUID(),
      name: e.name as string,
      at: typeof e.at === "string" ? e.at : new Date().toISOString(),
      props: isObj(e.props) ? e.props : {},
    }));
}

/** Queues one event; false when telemetry is off or the queue cannot be written. */
export function recordEvent(name: string, props: Record<string, unknown> = {}): boolean {
  if (!telemetryEnabled()) return false;
  const queue = readQueue();
  queue.push({ id: crypto.randomUUID(), name, at: new Date().toISOString(), props: safeProps(props) });
  return writeJson(QUEUE_KEY, queue.slice(-QUEUE_LIMIT));
}

/** Queues an event once per installation. */
export function recordOnce(name: string, props: Record<string, unknown> = {}): boolean {
  if (!telemetryEnabled()) return false;
  const once = readJson<unknown>(ONCE_KEY, {});
  const seen = isObj(once) ? once : {};
  if (seen[name] === true) return false;
  if (!recordEvent(name, props)) return false;
  return writeJson(ONCE_KEY, { ...seen, [name]: true });
}

const countOf = (v: unknown) => (typeof v === "number" && Number.isFinite(v) && v > 0 ? Math.min(v, COUNTER_CAP) : 0);
const countsOf = (v: unknown): Record<string, number> => {
  const out: Record<string, number> = {};
  if (isObj(v)) for (const [k, n] of Object.entries(v)) if (countOf(n)) out[k] = countOf(n);
  return out;
};

export function readCounters(): UsageCounters {
  const raw = readJson<unknown>(COUNTERS_KEY, {});
  const c = isObj(raw) ? raw : {};
  return { messages: countOf(c.messages), providers: countsOf(c.providers), views: countsOf(c.views), errors: countsOf(c.errors) };
}

const countersEmpty = (c: UsageCounters) =>
  !c.messages && !Object.keys(c.providers).length && !Object.keys(c.views).length && !Object.keys(c.errors).length;

/** Adds to a usage counter ("messages" takes no key; the others need one). */
export function countUsage(kind: CounterKind, key?: string, amount = 1): void {
  if (!telemetryEnabled() || !(typeof amount === "number" && Number.isFinite(amount) && amount > 0)) return;
  const counters = readCounters();
  if (kind === "messages") counters.messages = Math.min(counters.messages + amount, COUNTER_CAP);
  else {
    if (!key || !SAFE_TEXT.test(key)) return;
    const bucket = counters[kind];
    bucket[key] = Math.min((bucket[key] ?? 0) + amount, COUNTER_CAP);
  }
  writeJson(COUNTERS_KEY, counters);
}

/** The provider as telemetry names it: our own runtime, a local server, or any cloud. */
export function providerBucket(provider: string | null | undefined): string {
  if (!provider || provider === "quorvanta" || provider === "velquin") return "velquin";
  if (provider === "ollama" || provider === "lmstudio" || provider === "codex") return provider;
  return "cloud";
}

/** A completed answer: the counters, and once per installation how long the first one took. */
export function countAnswer(provider: string | null | undefined, failed: boolean): void {
  const bucket = providerBucket(provider);
  if (failed) return countUsage("errors", `answer_${bucket}`);
  countUsage("messages");
  countUsage("providers", bucket);
  const first = Date.parse(readText(FIRST_OPEN_KEY) ?? "");
  const seconds = Number.isFinite(first) ? Math.max(0, Math.round((Date.now() - first) / 1000)) : null;
  recordOnce("first_answer", { seconds, provider: bucket });
}

/** Records "app_open" once per UTC day, and the first opening ever. */
export function recordDailyOpen(now = new Date()): void {
  if (!telemetryEnabled()) return;
  if (!readText(FIRST_OPEN_KEY)) writeText(FIRST_OPEN_KEY, now.toISOString());
  const day = now.toISOString().slice(0, 10);
  if (readText(OPEN_DAY_KEY) === day) return;
  writeText(OPEN_DAY_KEY, day);
  recordEvent("app_open");
}

function installId(): string {
  const stored = readText(INSTALL_KEY);
  if (stored && UUID.test(stored)) return stored;
  const id = crypto.randomUUID();
  writeText(INSTALL_KEY, id);
  return id;
}

/** What the batch says of the machine, from the core's description of it. */
export function machineContext(description: unknown): Record<string, unknown> {
  if (!isObj(description)) return {};
  const out: Record<string, unknown> = {};
  const unified = description.unifiedMemory === true;
  if (unified) out.arch = "arm64";
  const vendor = typeof description.gpuVendor === "string" ? description.gpuVendor.toLowerCase() : "";
  const cpu = typeof description.cpuName === "string" ? description.cpuName.toLowerCase() : "";
  if (unified && detectPlatform() === "macos") out.chip = "apple";
  else if (["nvidia", "amd", "intel"].includes(vendor)) out.chip = vendor;
  else if (cpu.includes("intel")) out.chip = "intel";
  else if (cpu.includes("amd")) out.chip = "amd";
  if (typeof description.totalBytes === "number" && description.totalBytes > 0)
    out.ram_gb = Math.round(description.totalBytes / 1024 ** 3);
  if (typeof description.osVersion === "string" && SAFE_TEXT.test(description.osVersion)) out.os_version = description.osVersion;
  return out;
}

function context(): Record<string, unknown> {
  let timezone: string | undefined;
  try {
    timezone = Intl.DateTimeFormat().resolvedOptions().timeZone;
  } catch {
    timezone = undefined;
  }
  return {
    app_version: APP_VERSION || "0.0.16",
    channel: getSettingPath(settingsNow, "runtime.updateChannel"),
    os: detectPlatform(),
    ...machine,
    locale: navigator.language,
    timezone,
  };
}

/** Sends what is queued, 100 events a batch; a failure keeps the rest for the next pass. */
export async function flushTelemetry(): Promise<void> {
  if (sending) return;
  if (!telemetryEnabled()) {
    forget();
    return;
  }
  sending = true;
  const started = generation;
  try {
    recordDailyOpen();
    const counters = readCounters();
    if (!countersEmpty(counters) && recordEvent("usage", { ...counters })) removeKey(COUNTERS_KEY);
    const pending = new Set(readQueue().map((e) => e.id));
    while (pending.size && telemetryEnabled() && started === generation) {
      const batch = readQueue().filter((e) => pending.has(e.id)).slice(0, BATCH);
      if (!batch.length) break;
      await member("telemetrySend")?.({
        install_id: installId(),
        context: context(),
        events: batch.map(({ name, at, props }) => ({ name, at, props })),
      });
      if (!telemetryEnabled() || started !== generation) break;
      const sent = new Set(batch.map((e) => e.id));
      writeJson(QUEUE_KEY, readQueue().filter((e) => !sent.has(e.id)));
      for (const id of sent) pending.delete(id);
    }
  } catch {
    // the events stay queued
  } finally {
    sending = false;
  }
}

let started = false;

/** Once per page: the machine's description, the daily opening, the send schedule, page errors. */
export function startTelemetry(timings = TELEMETRY_TIMINGS): () => void {
  if (started) return () => undefined;
  started = true;
  const describe = member("machineMemory");
  if (describe)
    Promise.resolve(describe())
      .then((d) => (machine = machineContext(d)))
      .catch(() => undefined);
  recordDailyOpen();
  const onError = () => countUsage("errors", "ui_exception");
  const onRejection = () => countUsage("errors", "ui_rejection");
  window.addEventListener("error", onError);
  window.addEventListener("unhandledrejection", onRejection);
  let every: ReturnType<typeof setInterval> | undefined;
  const first = setTimeout(() => {
    void flushTelemetry();
    every = setInterval(() => void flushTelemetry(), timings.everyMs);
  }, timings.firstSendMs);
  return () => {
    started = false;
    clearTimeout(first);
    if (every) clearInterval(every);
    window.removeEventListener("error", onError);
    window.removeEventListener("unhandledrejection", onRejection);
  };
}
