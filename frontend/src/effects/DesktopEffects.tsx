import { createContext, useContext, useEffect, useLayoutEffect, useMemo, useRef, useState, type ReactNode } from "react";
import { countUsage } from "../context/usage";
import { useAuth, useSettings, useNotices } from "../context/AppContext";
import { member, memberByName, errorText, type MemberName } from "../bridge/bridge";
import { host } from "../platform/host";
import { hostHasOwnMenus } from "../platform/shellServices";
import { isLocalOnlyEdition } from "../boot/profile";
import { editMenuLabels } from "../i18n/translate";
import { getSettingPath } from "../settings/settings";
import { applyDocumentLook, documentLook, systemPrefersDark, watchSystemScheme } from "./documentStyle";
import { createKeepAwakeQueue, type DesktopPower } from "./keepAwake";
import { installEditMenu } from "./editMenu";
import { startTray, trayLabels } from "./tray";
import { createRuntimeClient } from "./runtimeClient";
import { runtimeOptions } from "./runtimeOptions";
import { bridgeRuntimeCommands } from "./runtimeCommands";
import { checkRuntimeRelease } from "./releaseCheck";
import { createRuntimeInstaller, IDLE_PROGRESS, installPercent, type InstallProgress } from "./runtimeInstall";
import { createRuntimeStarter } from "./runtimeStart";
import { startReleasePolling } from "./releasePolling";
import { browserTimers, EFFECT_TIMINGS, type EffectTimings, type Timers } from "./timers";

export interface RuntimeInstallState {
  progress: InstallProgress;
  percent: number | null;
  install(force?: boolean): Promise<boolean>;
}

interface EffectsValue {
  desktopPower: DesktopPower;
  runtimeInstall: RuntimeInstallState;
}

const EffectsContext = createContext<EffectsValue | null>(null);

/** The keep-awake guard's state for the settings screens. */
export function useDesktopPower(): DesktopPower {
  const value = useContext(EffectsContext);
  return value?.desktopPower ?? { available: false, pending: false, error: null };
}

/** The first-install progress shared by the screens. */
export function useRuntimeInstall(): RuntimeInstallState | null {
  return useContext(EffectsContext)?.runtimeInstall ?? null;
}

function listenTo<T>(event: string, handler: (payload: T) => void): Promise<() => unknown> | null {
  const shell = host();
  if (!shell) return null;
  return shell.listen(event, (e) => handler(e.payload as T));
}

// The settings these calls carry to the core are changed on screens that show the core's own
// answer; repeating a refusal here on every start would only be noise.
const call = (name: MemberName, ...args: unknown[]) => {
  const fn = memberByName(name);
  if (!fn) return;
  try {
    Promise.resolve(fn(...args)).catch(() => undefined);
  } catch {
    // effects never break the page
  }
};

const countUsageError = (code: string) => countUsage("errors", code);

export function DesktopEffects({
  children,
  timers = browserTimers,
  timings = EFFECT_TIMINGS,
}: {
  children?: ReactNode;
  timers?: Timers;
  timings?: EffectTimings;
}) {
  const { step } = useAuth();
  const { settings, t, language, updateSetting } = useSettings();
  const { notify } = useNotices();
  const latest = useRef({ settings, t, language, updateSetting, notify });
  latest.current = { settings, t, language, updateSetting, notify };
  const get = (path: string) => getSettingPath(settings, path);

  // --- colour mode and code fonts ------------------------------------------------------------
  const [systemDark, setSystemDark] = useState(systemPrefersDark);
  useEffect(() => watchSystemScheme(setSystemDark), []);
  const look = useMemo(() => documentLook(settings, systemDark), [settings, systemDark]);
  const lookKey = JSON.stringify(look);
  // before the first paint, so a light page never flashes dark
  useLayoutEffect(() => applyDocumentLook(document.documentElement, look), [lookKey]); // eslint-disable-line react-hooks/exhaustive-deps

  // --- global shortcuts and the application icon ---------------------------------------------
  const quick = get("desktop.quickAccessShortcut");
  const voice = get("desktop.voiceShortcut");
  useEffect(() => call("setGlobalShortcuts", { quickAccessShortcut: quick, voiceShortcut: voice }), [quick, voice]);
  const dockIcon = get("dockIcon");
  useEffect(() => call("setDockIcon", typeof dockIcon === "string" && dockIcon ? dockIcon : "default"), [dockIcon]);

  // --- keep-awake ----------------------------------------------------------------------------
  const [desktopPower, setDesktopPower] = useState<DesktopPower>({
    available: !!member("setKeepAwake"),
    pending: false,
    error: null,
  });
  // the core starts with the guard off, so only a change from that needs a call
  const sentAwake = useRef(false);
  const [keepAwake] = useState(() =>
    createKeepAwakeQueue({
      call: member("setKeepAwake") ? (enabled) => Promise.resolve(member("setKeepAwake")?.(enabled)) : undefined,
      // the guard never came on, so the switch goes back without another call that would hide the error
      switchOff: () => {
        sentAwake.current = false;
        latest.current.updateSetting("desktop.keepAwake", false);
      },
      onChange: setDesktopPower,
      errorText,
    }),
  );
  const awake = get("desktop.keepAwake") === true;
  useEffect(() => {
    if (awake === sentAwake.current) return;
    sentAwake.current = awake;
    void keepAwake.request(awake);
  }, [awake, keepAwake]);

  // --- edit menu -----------------------------------------------------------------------------
  useEffect(() => {
    if (!hostHasOwnMenus()) return;
    return installEditMenu(window, {
      show: member("showEditMenu") ? (editable, labels) => member("showEditMenu")?.(editable, labels) : undefined,
      labels: () => editMenuLabels(latest.current.language),
      failed: (error) => latest.current.notify(errorText(error), undefined, "error"),
    });
  }, []);

  // --- local runtime: first install, start, release polling ----------------------------------
  const [progress, setProgress] = useState<InstallProgress>(IDLE_PROGRESS);
  const runtime = useMemo(() => {
    const commands = bridgeRuntimeCommands(memberByName);
    const installer = createRuntimeInstaller({
      commands,
      listenProgress: (handler) => listenTo("runtime-install-progress", handler),
      onChange: setProgress,
      errorText,
      timers,
      retryAfterMs: timings.installRetryAfterMs,
      doneResetMs: timings.installDoneResetMs,
    });
    const localOnly = isLocalOnlyEdition();
    const checkRelease = async (options: ReturnType<typeof runtimeOptions>, allow: boolean) =>
      localOnly ? null : checkRuntimeRelease({ commands, firstInstall: (o) => installer.install(o) }, options, allow);
    const notify = (title: string, description: string) => latest.current.notify(title, description);
    const starter = createRuntimeStarter({
      timers,
      restartDelayMs: timings.restartDelayMs,
      checkRelease,
      start: (options) => commands.start(options),
      notify,
      countError: countUsageError,
    });
    return { commands, installer, checkRelease, starter, notify };
  }, [timers, timings]);

  const autoDownload = () => getSettingPath(latest.current.settings, "runtime.autoDownloadUpdates") === true;
  const autoStart = get("runtime.autoStart") === true;
  const bridged = !!member("startRuntime");
  const startActive = bridged && autoStart && (step === "setup" || step === "workspace");
  const options = runtimeOptions(settings);
  const optionsKey = JSON.stringify(options);
  useEffect(() => {
    if (startActive) runtime.starter.update(options, autoDownload);
    else runtime.starter.cancel();
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [startActive, optionsKey, runtime]);
  useEffect(() => () => runtime.starter.cancel(), [runtime]);

  const pollActive = bridged && autoStart && step === "workspace";
  useEffect(() => {
    if (!pollActive) return;
    return startReleasePolling({
      timers,
      everyMs: timings.releasePollMs,
      allowEveryMs: timings.releaseAllowEveryMs,
      autoDownload,
      check: (allow) => runtime.checkRelease(runtimeOptions(latest.current.settings), allow),
      notify: runtime.notify,
    });
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [pollActive, runtime, timers, timings]);

  // --- tray ----------------------------------------------------------------------------------
  const trayActive = step === "workspace" && !!member("trayUpdate");
  useEffect(() => {
    if (!trayActive) return;
    const current = () => runtimeOptions(latest.current.settings);
    return startTray({
      client: () => createRuntimeClient(String(getSettingPath(latest.current.settings, "runtime.baseUrl") ?? "")),
      labels: () => trayLabels(latest.current.t),
      send: (state) => member("trayUpdate")?.(state),
      startRuntime: () => runtime.commands.start(current()),
      stopRuntime: () => runtime.commands.stop(current()),
      listen: (handler) => listenTo("tray-action", handler),
      timers,
      refreshEveryMs: timings.trayRefreshMs,
    });
  }, [trayActive, runtime, timers, timings]);

  const value = useMemo<EffectsValue>(
    () => ({
      desktopPower,
      runtimeInstall: {
        progress,
        percent: installPercent(progress),
        install: (force = false) => runtime.installer.install(runtimeOptions(latest.current.settings), force),
      },
    }),
    [desktopPower, progress, runtime],
  );
  return <EffectsContext.Provider value={value}>{children}</EffectsContext.Provider>;
}
