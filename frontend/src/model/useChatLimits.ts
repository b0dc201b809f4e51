// The open chat's window, output cap, tool and history budgets and the composer's banner,
// recomputed when the model, its overrides, the settings or the last tool budget change.
import { useEffect, useMemo, useState, useSyncExternalStore } from "react";
import { member } from "../bridge/bridge";
import { getSettingPath, type Settings } from "../settings/settings";
import { chatLimits, composerBanner, LOCAL_KINDS, memorySuggestion, type Banner, type Limits, type MemoryFacts, type ToolBudgetReport } from "./limits";
import type { ModelClient } from "./modelClient";
import type { ModelEntry } from "./modelList";
import { OVERRIDES_EVENT, readOverride, writeOverride } from "./overrides";

// ---- the last tool budget of each chat, as its turn reported it ----

const toolReports = new Map<string, ToolBudgetReport>();
const reportListeners = new Set<() => void>();

/** What a turn's tool selection left in and out; the chat's banner follows it. */
export function reportToolBudget(chatId: string, report: ToolBudgetReport): void {
  const old = toolReports.get(chatId);
  if (old && old.usedTokens === report.usedTokens && old.budget === report.budget && old.dropped.join("\n") === report.dropped.join("\n")) return;
  toolReports.set(chatId, { dropped: [...report.dropped], usedTokens: report.usedTokens, budget: report.budget });
  for (const fn of reportListeners) fn();
}

function useToolReport(chatId: string): ToolBudgetReport | null {
  return useSyncExternalStore(
    (fn) => {
      reportListeners.add(fn);
      return () => reportListeners.delete(fn);
    },
    () => toolReports.get(chatId) ?? null,
  );
}

// ---- what the runtime, Ollama and the machine say about the model ----

interface NativeInfo {
  nativeWindow: number | null;
  recommendedWindow: number | null;
}

const infoCache = new Map<string, Promise<NativeInfo>>();

function nativeInfo(client: ModelClient, model: ModelEntry): Promise<NativeInfo> {
  const key = JSON.stringify([model.provider, model.id, model.baseUrl ?? client.baseUrl]);
  let found = infoCache.get(key);
  if (!found) {
    found = readNativeInfo(client, model).catch(() => {
      infoCache.delete(key);
      return { nativeWindow: null, recommendedWindow: null };
    });
    infoCache.set(key, found);
  }
  return found;
}

async function readNativeInfo(client: ModelClient, model: ModelEntry): Promise<NativeInfo> {
  if (model.provider === "quorvanta") {
    const info = await client.getRuntimeModelInfo(model.id);
    return { nativeWindow: info?.contextLength ?? null, recommendedWindow: info?.recommendedContext ?? null };
  }
  if (model.provider === "ollama" && model.baseUrl) {
    const info = await client.getLocalModelInfo(model.baseUrl, model.id);
    return { nativeWindow: info.contextLength, recommendedWindow: null };
  }
  return { nativeWindow: null, recommendedWindow: null };
}

async function freeMemory(): Promise<number | null> {
  const ask = member("machineMemory");
  if (!ask) return null;
  try {
    const answer = (await ask()) as { availableBytes?: unknown } | null;
    return typeof answer?.availableBytes === "number" && answer.availableBytes > 0 ? answer.availableBytes : null;
  } catch {
    return null;
  }
}

function useOverridesVersion(): number {
  const [version, setVersion] = useState(0);
  useEffect(() => {
    const bump = () => setVersion((v) => v + 1);
    window.addEventListener(OVERRIDES_EVENT, bump);
    window.addEventListener("storage", bump);
    return () => {
      window.removeEventListener(OVERRIDES_EVENT, bump);
      window.removeEventListener("storage", bump);
    };
  }, []);
  return version;
}

export interface ChatLimits {
  limits: Limits | null;
  banner: Banner | null;
  /** Writes the suggested window as the model's override; null when there is nothing to raise. */
  increase: (() => void) | null;
}

export function useChatLimits(model: ModelEntry | null, settings: Settings, client: ModelClient, chatId: string): ChatLimits {
  const [info, setInfo] = useState<NativeInfo & { model: string } | null>(null);
  const [available, setAvailable] = useState<number | null>(null);
  const local = !!model && LOCAL_KINDS.has(model.provider);
  const modelKey = model ? `${model.provider}:${model.id}` : "";
  useEffect(() => {
    if (!model || !local) return;
    let live = true;
    void nativeInfo(client, model).then((found) => live && setInfo({ ...found, model: modelKey }));
    void freeMemory().then((free) => live && setAvailable(free));
    return () => {
      live = false;
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [modelKey, client]);
  const overrides = useOverridesVersion();
  const tools = useToolReport(chatId);
  const setting = getSettingPath(settings, "runtime.contextLength");

  return useMemo(() => {
    if (!model) return { limits: null, banner: null, increase: null };
    const known = info?.model === modelKey ? info : null;
    const override = readOverride(model);
    // LM Studio names its own loaded or largest window; Ollama's list rarely does
    const nativeWindow = known?.nativeWindow ?? (local ? model.context_size : null) ?? null;
    const memory: MemoryFacts = { availableBytes: available, modelBytes: model.size ?? null, loaded: model.status === "loaded" };
    const toolTokens = tools?.usedTokens ?? 0;
    const suggestion = local ? memorySuggestion(toolTokens, nativeWindow, memory) : null;
    const limits = chatLimits(
      {
        provider: model.provider,
        nativeWindow,
        recommendedWindow: known?.recommendedWindow,
        overrideContextLength: override.contextLength,
        settingContextLength: typeof setting === "number" ? setting : null,
        modelContextSize: model.context_size,
        overrideMaxOutput: override.maxOutputTokens,
        declaredMaxOutput: model.max_output,
        toolTokens,
        memorySuggestion: suggestion?.window,
      },
      model.name,
    );
    const banner = composerBanner({ window: limits.window, guard: limits.guard, tools, local, suggestion, memory });
    const target = banner?.increaseTo;
    return { limits, banner, increase: target ? () => void writeOverride(model, { contextLength: target }) : null };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [model, modelKey, info, available, overrides, tools, setting, local]);
}
