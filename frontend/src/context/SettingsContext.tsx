import { createContext, useCallback, useContext, useEffect, useMemo, useState, type ReactNode } from "react";
import { deploymentProfile, isLocalOnlyEdition } from "../boot/profile";
import { applyDocumentLanguage } from "../i18n/documentTranslator";
import { makeTranslator, normaliseLanguage, type Translate } from "../i18n/translate";
import {
  defaultSettings,
  filterForEdition,
  getSettingPath,
  loadProviders,
  loadSettings,
  normaliseSettings,
  saveSettings,
  setSettingPath,
  type Settings,
} from "../settings/settings";
import { readPersistedState } from "./appState";
import { useAuth } from "./AuthContext";
import { setTelemetrySettings, startTelemetry } from "./usage";

export interface SettingsContextValue {
  settings: Settings;
  language: "ru" | "en";
  t: Translate;
  updateSetting(path: string, value: unknown): void;
  resetSettings(): void;
  runtimeUrl: string;
  setRuntimeUrl(url: string): void;
}

const Ctx = createContext<SettingsContextValue | null>(null);

export function useSettings(): SettingsContextValue {
  const value = useContext(Ctx);
  if (!value) throw new Error("useSettings outside the settings provider");
  return value;
}

/** The settings of the signed-in account; it lives inside the auth provider. */
export function SettingsProvider({ children }: { children: ReactNode }) {
  const { accountKey } = useAuth();
  const localOnly = isLocalOnlyEdition();
  const profile = deploymentProfile();
  const scope = useMemo(
    () => ({ account: accountKey, localOnly, modelsDir: profile.modelsDir }),
    [accountKey, localOnly, profile.modelsDir],
  );
  const [boot] = useState(() => {
    const stored = readPersistedState();
    let settings = loadSettings(scope);
    if (!localOnly && typeof stored.runtimeUrl === "string" && stored.runtimeUrl.trim()) {
      settings = setSettingPath(settings, "runtime.baseUrl", stored.runtimeUrl);
    }
    return settings;
  });
  const [settings, setSettings] = useState<Settings>(boot);
  const [providersAccount, setProvidersAccount] = useState<string | null>(accountKey);

  // the model providers are kept per account
  useEffect(() => {
    setSettings((current) => {
      const providers = loadProviders(accountKey);
      return filterForEdition(normaliseSettings({ ...current, modelProviders: providers }), scope);
    });
    setProvidersAccount(accountKey);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [accountKey]);

  useEffect(() => {
    saveSettings(settings, accountKey, providersAccount);
  }, [settings, accountKey, providersAccount]);
  // during the render, before any effect records an event
  setTelemetrySettings(settings);
  useEffect(() => startTelemetry(), []);

  const language = normaliseLanguage(getSettingPath(settings, "general.language"));
  useEffect(() => {
    document.documentElement.lang = language;
    document.documentElement.dataset.locale = language;
    applyDocumentLanguage(language);
  }, [language]);
  const t = useMemo(() => makeTranslator(language), [language]);

  const updateSetting = useCallback(
    (path: string, value: unknown) => setSettings((s) => filterForEdition(setSettingPath(s, path, value), scope)),
    [scope],
  );
  const resetSettings = useCallback(() => setSettings(defaultSettings(scope)), [scope]);
  const setRuntimeUrl = useCallback((url: string) => updateSetting("runtime.baseUrl", url), [updateSetting]);
  const runtimeUrl = String(getSettingPath(settings, "runtime.baseUrl") || "http://localhost:8100");

  const value = useMemo(
    () => ({ settings, language, t, updateSetting, resetSettings, runtimeUrl, setRuntimeUrl }),
    [settings, language, t, updateSetting, resetSettings, runtimeUrl, setRuntimeUrl],
  );
  return <Ctx.Provider value={value}>{children}</Ctx.Provider>;
}
