import type { RuntimeClient, RuntimeModel, RuntimeSystem } from "./runtimeClient";
import type { Translate } from "../i18n/translate";
import type { Timers } from "./timers";

export interface TrayModel {
  id: string;
  name: string;
}

export interface TrayState {
  running: boolean;
  loadedModel: string | null;
  models: TrayModel[];
  labels: Record<string, string>;
}

export const TRAY_LABELS = {
  running: "Runtime работает",
  stopped: "Runtime остановлен",
  model: "Модель",
  noModel: "Модель не загружена",
  start: "Запустить runtime",
  stop: "Остановить runtime",
  load: "Загрузить модель",
  unload: "Выгрузить модель",
  show: "Показать Velquin Desktop",
  quit: "Завершить Velquin",
} as const;

export const TRAY_MODEL_LIMIT = 30;

export function trayLabels(t: Translate): Record<string, string> {
  return Object.fromEntries(Object.entries(TRAY_LABELS).map(([key, text]) => [key, t(text)]));
}

const text = (value: unknown) => (typeof value === "string" && value ? value : null);

function asTrayModel(model: RuntimeModel): TrayModel | null {
  const id = text(model.id) ?? (typeof model.id === "number" ? String(model.id) : null);
  if (!id) return null;
  return { id, name: text(model.name) ?? id };
}

export function trayModels(models: RuntimeModel[]): TrayModel[] {
  const out: TrayModel[] = [];
  for (const model of models) {
    if (out.length >= TRAY_MODEL_LIMIT) break;
    if (model.status === "downloading") continue;
    const entry = asTrayModel(model);
    if (entry) out.push(entry);
  }
  return out;
}

/** The system state's current model, matched against the list by id or by name. */
export function currentModel(system: RuntimeSystem, models: RuntimeModel[]): TrayModel | null {
  const raw = system.current_model;
  const wanted =
    text(raw) ??
    (raw && typeof raw === "object" ? text((raw as RuntimeModel).id) ?? text((raw as RuntimeModel).name) : null);
  if (!wanted) return null;
  for (const model of models) {
    const entry = asTrayModel(model);
    if (entry && (entry.id === wanted || text(model.name) === wanted)) return entry;
  }
  return { id: wanted, name: wanted };
}

export async function readTrayState(client: RuntimeClient, labels: Record<string, string>): Promise<TrayState> {
  let system: RuntimeSystem;
  try {
    system = await client.getSystem();
  } catch {
    return { running: false, loadedModel: null, models: [], labels };
  }
  const all = await client.listModels().catch(() => [] as RuntimeModel[]);
  return {
    running: true,
    loadedModel: currentModel(system, all)?.name ?? null,
    models: trayModels(all),
    labels,
  };
}

export interface TrayAction {
  action?: unknown;
  model?: unknown;
}

export interface TrayDeps {
  client(): RuntimeClient;
  labels(): Record<string, string>;
  send(state: TrayState): Promise<unknown> | unknown;
  startRuntime(): Promise<unknown>;
  stopRuntime(): Promise<unknown>;
  listen(handler: (payload: TrayAction) => void): Promise<() => unknown> | null;
  timers: Timers;
  refreshEveryMs: number;
  log?: (...items: unknown[]) => void;
}

async function runTrayAction(deps: TrayDeps, payload: TrayAction): Promise<void> {
  const client = deps.client();
  switch (payload?.action) {
    case "start":
      await deps.startRuntime();
      break;
    case "stop":
      await deps.stopRuntime();
      break;
    case "load":
      if (typeof payload.model === "string" && payload.model) await client.loadModel(payload.model);
      break;
    case "unload": {
      const system = await client.getSystem();
      const loaded = currentModel(system, await client.listModels().catch(() => []));
      if (loaded) await client.unloadModel(loaded.id);
      break;
    }
  }
}

/** Keeps the tray menu in step with the runtime until the returned stop is called. */
export function startTray(deps: TrayDeps): () => void {
  let stopped = false;
  const log = deps.log ?? ((...items: unknown[]) => console.error(...items));

  const refresh = async () => {
    const state = await readTrayState(deps.client(), deps.labels());
    if (stopped) return;
    try {
      await deps.send(state);
    } catch {
      // a tray that cannot be updated keeps its last menu
    }
  };

  const onAction = async (payload: TrayAction) => {
    if (stopped) return;
    try {
      await runTrayAction(deps, payload);
    } catch (error) {
      log("[tray]", error);
    }
    await refresh();
  };

  const interval = deps.timers.setInterval(() => void refresh(), deps.refreshEveryMs);
  let unlisten: (() => unknown) | null = null;
  const pending = deps.listen((payload) => void onAction(payload));
  Promise.resolve(pending)
    .then((un) => {
      if (!un) return;
      if (stopped) void Promise.resolve(un()).catch(() => undefined);
      else unlisten = un;
    })
    // without the subscription the tray's menu does nothing, as in a host without a tray
    .catch(() => undefined);

  return () => {
    stopped = true;
    deps.timers.clearInterval(interval);
    try {
      void Promise.resolve(unlisten?.()).catch(() => undefined);
    } catch {
      // the listener is gone with the page anyway
    }
  };
}
