// Anonymous usage events: queued in localStorage, sent in batches through the core.
// Only the event queue lives here; counters and the daily opening are not part of this build.
import { member } from "../bridge/bridge";
import { isLocalOnlyEdition } from "../boot/profile";
import { detectPlatform } from "../platform/environment";
import { getSettingPath } from "../settings/settings";
import { readJson, readText, removeKey, writeJson, writeText } from "../storage/local";
import { APP_VERSION } from "../boot/site";

const QUEUE_KEY = "velquin-desktop.telemetry.queue";
const INSTALL_KEY = "velquin-desktop.install-id";
const QUEUE_LIMIT = 300;
const BATCH = 100;
const UUID = /^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$/;

export interface UsageEvent {
  id: string;
  name: string;
  at: string;
  props: Record<string, unknown>;
}

let settingsNow: unknown = null;
let generation = 0;
let sending = false;

export function telemetryEnabled(settings: unknown = settingsNow): boolean {
  return (
    !isLocalOnlyEdition() &&
    typeof member("telemetrySend") === "function" &&
    getSettingPath(settings, "privacy.localStorageOnly") === false
  );
}

/** Called with the settings after every change; switching off empties the queue. */
export function setTelemetrySettings(settings: unknown): void {
  settingsNow = settings;
  if (!telemetryEnabled(settings)) {
    removeKey(QUEUE_KEY);
    generation += 1;
  }
}

const isObj = (v: unknown): v is Record<string, unknown> => !!v && typeof v === "object" && !Array.isArray(v);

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

export function recordEvent(name: string, props: Record<string, unknown> = {}): void {
  if (!telemetryEnabled()) return;
  const queue = readQueue();
  queue.push({ id: crypto.randomUUID(), name, at: new Date().toISOString(), props });
  writeJson(QUEUE_KEY, queue.slice(-QUEUE_LIMIT));
}

function installId(): string {
  const stored = readText(INSTALL_KEY);
  if (stored && UUID.test(stored)) return stored;
  const id = crypto.randomUUID();
  writeText(INSTALL_KEY, id);
  return id;
}

function context(): Record<string, unknown> {
  let timezone: string | undefined;
  try {
    timezone = Intl.DateTimeFormat().resolvedOptions().timeZone;
  } catch {
    timezone = undefined;
  }
  return {
    app_version: APP_VERSION,
    channel: getSettingPath(settingsNow, "runtime.updateChannel"),
    os: detectPlatform(),
    locale: navigator.language,
    timezone,
  };
}

/** Sends what is queued, 100 events a batch; a failure keeps the rest for the next pass. */
export async function flushTelemetry(): Promise<void> {
  if (sending) return;
  if (!telemetryEnabled()) {
    removeKey(QUEUE_KEY);
    return;
  }
  sending = true;
  const started = generation;
  try {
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
