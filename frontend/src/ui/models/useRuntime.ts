// The local runtime as the models view and the local-model settings see it: the core's status,
// asked again while a screen shows it, the runtime's own model list, and the machine's memory.
import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import { errorText, memberByName, type MemberName } from "../../bridge/bridge";
import { useSettings } from "../../context/AppContext";
import { createRuntimeClient, type RuntimeClient, type RuntimeModel } from "../../effects/runtimeClient";
import { runtimeOptions, type RuntimeOptions } from "../../effects/runtimeOptions";
import { getSettingPath } from "../../settings/settings";
import { readStatus, runtimeModelRows, UNKNOWN_STATUS, type RuntimeStatus } from "./runtimePanel";

export const STATUS_POLL_MS = 3000;
export const MODELS_POLL_MS = 5000;

/** Calls a core command; a host without it refuses the way a failed command does. */
export async function coreCall(name: MemberName, ...args: unknown[]): Promise<unknown> {
  const fn = memberByName(name);
  if (!fn) throw new Error("Доступно в приложении Velquin Desktop");
  return fn(...args);
}

export function useRuntimeOptions(): RuntimeOptions {
  const { settings } = useSettings();
  return runtimeOptions(settings);
}

export function useRuntimeClient(): RuntimeClient {
  const { settings } = useSettings();
  const base = String(getSettingPath(settings, "runtime.baseUrl") ?? "");
  return useMemo(() => createRuntimeClient(base), [base]);
}

/** Polls the core's status snapshot; an answer overtaken by a newer request is dropped. */
export function useRuntimeStatus(everyMs = STATUS_POLL_MS) {
  const options = useRuntimeOptions();
  const key = JSON.stringify(options);
  const latest = useRef(options);
  latest.current = options;
  const [status, setStatus] = useState<RuntimeStatus>(UNKNOWN_STATUS);
  const [error, setError] = useState<string | null>(null);
  const asked = useRef(0);

  const refresh = useCallback(async () => {
    const mine = ++asked.current;
    try {
      const answer = await coreCall("getRuntimeManagerStatus", latest.current);
      if (mine !== asked.current) return;
      setStatus(readStatus(answer));
      setError(null);
    } catch (e) {
      if (mine === asked.current) setError(errorText(e));
    }
  }, []);

  useEffect(() => {
    void refresh();
    const timer = setInterval(() => void refresh(), everyMs);
    return () => clearInterval(timer);
  }, [refresh, everyMs, key]);

  return { status, error, refresh };
}

/** The runtime's models while it runs; none while it does not. */
export function useRuntimeModels(running: boolean, currentModel: string | null, everyMs = MODELS_POLL_MS) {
  const client = useRuntimeClient();
  const [models, setModels] = useState<RuntimeModel[]>([]);
  const [error, setError] = useState<string | null>(null);
  const asked = useRef(0);

  const refresh = useCallback(async () => {
    const mine = ++asked.current;
    try {
      const list = await client.listModels();
      if (mine !== asked.current) return;
      setModels(list);
      setError(null);
    } catch (e) {
      if (mine === asked.current) setError(errorText(e));
    }
  }, [client]);

  useEffect(() => {
    if (!running) {
      asked.current++;
      setModels([]);
      setError(null);
      return;
    }
    void refresh();
    const timer = setInterval(() => void refresh(), everyMs);
    return () => clearInterval(timer);
  }, [running, refresh, everyMs]);

  const rows = useMemo(() => runtimeModelRows(models, currentModel), [models, currentModel]);
  return { rows, error, refresh, client };
}

export interface MachineInfo {
  totalBytes: number;
  availableBytes: number | null;
  cpuName: string | null;
  cpuCount: number | null;
  osName: string | null;
  gpu: { name: string; vendor: string; memoryBytes: number | null } | null;
}

/** The machine probe's answer; null unless it names the memory size. */
export function readMachine(answer: unknown): MachineInfo | null {
  const a = answer && typeof answer === "object" ? (answer as Record<string, unknown>) : null;
  const num = (v: unknown) => (typeof v === "number" && Number.isFinite(v) && v >= 0 ? v : null);
  const str = (v: unknown) => (typeof v === "string" && v.trim() ? v : null);
  const total = num(a?.totalBytes);
  if (!a || !total) return null;
  const g = a.gpu && typeof a.gpu === "object" ? (a.gpu as Record<string, unknown>) : null;
  return {
    totalBytes: total,
    availableBytes: num(a.availableBytes),
    cpuName: str(a.cpuName),
    cpuCount: num(a.cpuCount),
    osName: str(a.osName),
    gpu: g && str(g.name) ? { name: String(g.name), vendor: str(g.vendor) ?? "", memoryBytes: num(g.memoryBytes) } : null,
  };
}

/** Asks the machine probe once per screen. */
export function useMachine() {
  const [machine, setMachine] = useState<MachineInfo | null>(null);
  const [error, setError] = useState<string | null>(null);
  useEffect(() => {
    let live = true;
    coreCall("machineMemory").then(
      (answer) => {
        if (!live) return;
        const read = readMachine(answer);
        setMachine(read);
        if (!read) setError("Не удалось узнать объём памяти");
      },
      (e) => live && setError(errorText(e)),
    );
    return () => {
      live = false;
    };
  }, []);
  return { machine, error };
}

/** One action at a time: its name while it runs, and the error it ended with. */
export function useAction() {
  const [busy, setBusy] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  const run = async (name: string, work: () => Promise<void>) => {
    setBusy(name);
    setError(null);
    try {
      await work();
    } catch (e) {
      setError(errorText(e));
    } finally {
      setBusy(null);
    }
  };
  return { busy, error, run };
}
