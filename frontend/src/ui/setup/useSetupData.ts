// What the model page needs from the machine, the catalogue and the local providers, asked once
// when the wizard opens so the page is ready when it is reached.
import { useEffect, useState } from "react";
import { memberByName, type MemberName } from "../../bridge/bridge";
import { getSettingPath } from "../../settings/settings";
import { findLocalProviders } from "./localModels";
import { readCatalogue, type LocalProvider, type Machine, type Variant } from "./modelPage";

export type Loading<T> = { state: "pending" } | { state: "ready"; value: T } | { state: "failed" };

const pending = { state: "pending" } as const;

async function ask<T>(name: MemberName, read: (v: unknown) => T): Promise<Loading<T>> {
  const fn = memberByName(name);
  if (!fn) return { state: "failed" };
  try {
    return { state: "ready", value: read(await fn()) };
  } catch {
    return { state: "failed" };
  }
}

const readMachine = (v: unknown): Machine => {
  const total = v && typeof v === "object" ? (v as Record<string, unknown>).totalBytes : null;
  if (typeof total !== "number" || !(total > 0)) throw new Error("no memory size");
  return { totalBytes: total };
};

export function useSetupData(settings: unknown) {
  const [machine, setMachine] = useState<Loading<Machine>>(pending);
  const [catalogue, setCatalogue] = useState<Loading<Variant[]>>(pending);
  const [locals, setLocals] = useState<Loading<LocalProvider[]>>(pending);

  useEffect(() => {
    let live = true;
    void ask("machineMemory", readMachine).then((m) => live && setMachine(m));
    void ask("modelCatalogRemote", readCatalogue).then((c) => live && setCatalogue(c));
    return () => {
      live = false;
    };
  }, []);

  const providers = getSettingPath(settings, "modelProviders") as Record<string, { enabled?: unknown; baseUrl?: unknown }>;
  const key = JSON.stringify(["ollama", "lmstudio"].map((id) => [providers?.[id]?.enabled, providers?.[id]?.baseUrl]));
  useEffect(() => {
    const abort = new AbortController();
    let live = true;
    // a local server that accepts the connection and never answers must not hold the page
    const timer = setTimeout(() => abort.abort(), 5000);
    setLocals(pending);
    findLocalProviders(providers ?? {}, fetch.bind(window), abort.signal)
      .then((found) => live && setLocals({ state: "ready", value: found }))
      .catch(() => live && setLocals({ state: "failed" }))
      .finally(() => clearTimeout(timer));
    return () => {
      live = false;
      clearTimeout(timer);
      abort.abort();
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [key]);

  return { machine, catalogue, locals };
}
