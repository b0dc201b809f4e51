// The model list shared by the chat views: refreshed every 5 s while a chat view is shown.
import { useCallback, useEffect, useRef, useSyncExternalStore } from "react";
import { member } from "../../bridge/bridge";
import { getSettingPath, type Settings } from "../../settings/settings";
import { ModelClient } from "../../model/modelClient";
import { CatalogueCache, type DiscoveryDeps, type ProviderSettings } from "../../model/modelList";
import { probeExternalProviders, type ProbeResult } from "../../model/probe";
import { discoverModels, KeyMemory, type ModelListResult } from "../../model/discovery";
import { CodexModelSource, codexModelBridgeOf } from "../../model/codexModels";

export const REFRESH_MS = 5000;

let sharedClient: ModelClient | null = null;
/** One client for the whole front end; its base is the runtime address of the settings. */
export function modelClient(runtimeUrl: string): ModelClient {
  if (!sharedClient) sharedClient = new ModelClient(runtimeUrl);
  else sharedClient.setBaseUrl(runtimeUrl);
  return sharedClient;
}

const cache = new CatalogueCache();
const codexModels = new CodexModelSource(() => codexModelBridgeOf(window.velquinDesktop));
const keys = new KeyMemory(async (name) => {
  const get = member("getSecret");
  return get ? get(name) : null;
});

let last: ModelListResult & { checked: boolean } = {
  checked: false,
  status: "disconnected",
  system: null,
  models: [],
  loadedModel: null,
  error: null,
};
const listeners = new Set<() => void>();
let generation = 0;
let running = 0;

export function networkAllowed(settings: Settings): boolean {
  return getSettingPath(settings, "capabilities.networkAccess") === true && getSettingPath(settings, "privacy.localStorageOnly") !== true;
}

function discoveryDeps(): DiscoveryDeps {
  const giga = member("gigaProxyUrl");
  const relay = member("relayProxyUrl");
  const native = member("flowHttpRequest");
  const kernel = member("agentKernelRequest");
  return {
    fetch: (...a) => fetch(...a),
    gigaProxyUrl: giga ? async (u, s) => String(await giga(u, s)) : undefined,
    relayProxyUrl: relay ? async (u) => String(await relay(u)) : undefined,
    native: native ? (r) => native(r) : undefined,
    kernel: kernel ? (payload) => kernel(payload) : undefined,
  };
}

/** What both the list and the connection check read the sources with. */
const sources = (settings: Settings) => ({
  providers: (getSettingPath(settings, "modelProviders") ?? {}) as Record<string, ProviderSettings>,
  networkAllowed: networkAllowed(settings),
  readKey: (p: string) => keys.get(p),
  deps: discoveryDeps(),
  cache,
  codex: codexModels,
});

async function refreshList(runtimeUrl: string, settings: Settings) {
  const mine = ++generation;
  running += 1;
  let result: ModelListResult;
  try {
    result = await discoverModels({ client: modelClient(runtimeUrl), ...sources(settings) });
  } finally {
    running -= 1;
  }
  // an overtaken refresh is dropped
  if (mine !== generation) return;
  last = { ...result, checked: true };
  for (const fn of listeners) fn();
}

// The periodic check leaves a running one be: where asking the sources takes longer than the period,
// each check would overtake the last and the list would never fill.
async function refreshWhenIdle(runtimeUrl: string, settings: Settings) {
  if (running === 0) await refreshList(runtimeUrl, settings);
}

/** The connection check: keys are read again, every enabled source is asked afresh, then the list follows. */
export async function probeProviders(runtimeUrl: string, settings: Settings): Promise<ProbeResult[]> {
  keys.clear();
  const results = await probeExternalProviders(sources(settings));
  void refreshList(runtimeUrl, settings).catch(() => {});
  return results;
}

/** After a key was saved or removed: the list reads it again at once. */
export function forgetProviderKeys(runtimeUrl: string, settings: Settings) {
  keys.clear();
  void refreshList(runtimeUrl, settings).catch(() => {});
}

export function useModels(runtimeUrl: string, settings: Settings) {
  const state = useSyncExternalStore(
    (fn) => {
      listeners.add(fn);
      return () => listeners.delete(fn);
    },
    () => last,
  );
  const inputs = useRef({ runtimeUrl, settings });
  inputs.current = { runtimeUrl, settings };
  const refresh = useCallback(() => refreshList(inputs.current.runtimeUrl, inputs.current.settings).catch(() => {}), []);
  const providers = JSON.stringify(getSettingPath(settings, "modelProviders") ?? {});
  const network = networkAllowed(settings);
  useEffect(() => {
    void refresh();
    const tick = () => void refreshWhenIdle(inputs.current.runtimeUrl, inputs.current.settings).catch(() => {});
    const t = setInterval(tick, REFRESH_MS);
    return () => clearInterval(t);
  }, [refresh, runtimeUrl, providers, network]);
  const probe = useCallback(() => probeProviders(inputs.current.runtimeUrl, inputs.current.settings), []);
  return { ...state, status: state.checked ? state.status : ("checking" as const), refresh, probeProviders: probe };
}
