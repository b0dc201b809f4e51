import { KEYS, readJson, writeJson } from "../storage/keys";

export type ServiceId =
  | "quorvanta" | "worker" | "notes" | "draw" | "messenger" | "design" | "inbox" | "plugins" | "models" | "id";

export interface Service {
  id: ServiceId;
  label: string;
  view?: string;
  page?: string;
  soon?: boolean;
  rail: boolean;
}

export const SERVICES: readonly Service[] = [
  { id: "quorvanta", label: "Quorvanta", view: "chat", rail: true },
  { id: "worker", label: "Worker", page: "/worker", soon: true, rail: true },
  { id: "notes", label: "Notes", view: "notion", rail: true },
  { id: "draw", label: "Draw", view: "draw", rail: true },
  { id: "messenger", label: "Messenger", page: "/messenger/#/home", rail: false },
  { id: "design", label: "Design", view: "design", rail: true },
  { id: "inbox", label: "Входящие", view: "inbox", rail: true },
  { id: "plugins", label: "Маркетплейс", view: "plugins", rail: true },
  { id: "models", label: "Модели", view: "models", rail: true },
  { id: "id", label: "ID", page: "/account", rail: false },
];

const QUORVANTA_VIEWS = ["chat", "lex", "agents", "newtab", "web"];

export const serviceById = (id: unknown) => SERVICES.find((s) => s.id === id);
const serviceOfView = (view: string) =>
  QUORVANTA_VIEWS.includes(view) ? serviceById("quorvanta") : SERVICES.find((s) => s.view === view);

export interface WorkShell {
  view: string;
  service: ServiceId;
  mode: "cowork" | "work";
  workerBase: string | null;
  urls: Record<string, string>;
  innerCollapsed: boolean;
}

const isObj = (v: unknown): v is Record<string, unknown> => !!v && typeof v === "object" && !Array.isArray(v);

export function normaliseWorkShell(raw: unknown): WorkShell {
  const r = isObj(raw) ? raw : {};
  const stored = serviceById(r.service);
  const storedView = typeof r.view === "string" && r.view ? r.view : null;
  let service: Service =
    stored && (r.mode === "work" || storedView) ? stored : (serviceById("quorvanta") as Service);
  let view = storedView ?? service.view ?? "service";
  if (service.id === "id" || service.id === "messenger") {
    service = serviceById("quorvanta") as Service;
    view = "chat";
  }
  const owner = serviceOfView(view);
  if (owner) service = owner;
  else if (view === "settings" || (view === "service" && service.page)) {
    // stays on the current service
  } else {
    service = serviceById("quorvanta") as Service;
    view = "chat";
  }
  if (service.soon) {
    service = serviceById("quorvanta") as Service;
    view = "chat";
  }
  return {
    view,
    service: service.id,
    mode: service.id === "quorvanta" ? "cowork" : "work",
    workerBase: typeof r.workerBase === "string" ? r.workerBase : null,
    urls: isObj(r.urls) ? (r.urls as Record<string, string>) : {},
    innerCollapsed: r.innerCollapsed === true,
  };
}

/** The next record for a view, or null when the view cannot be shown. */
export function withView(state: WorkShell, view: string): WorkShell | null {
  const owner = serviceOfView(view);
  if (owner) return { ...state, view, service: owner.id, mode: owner.id === "quorvanta" ? "cowork" : "work" };
  if (view === "settings") return { ...state, view };
  if (view === "service" && serviceById(state.service)?.page) return { ...state, view };
  return null;
}

export function withService(state: WorkShell, id: string): WorkShell | null {
  const service = serviceById(id);
  if (!service || service.soon) return null;
  return {
    ...state,
    service: service.id,
    view: service.view ?? "service",
    mode: service.id === "quorvanta" ? "cowork" : "work",
  };
}

export function createWorkShell(initial?: unknown) {
  let state = normaliseWorkShell(initial === undefined ? readJson(KEYS.workShell, {}) : initial);
  const listeners = new Set<(s: WorkShell) => void>();
  const commit = (next: WorkShell | null) => {
    if (!next) return;
    state = next;
    writeJson(KEYS.workShell, state);
    for (const l of Array.from(listeners)) l(state);
  };
  return {
    get: () => state,
    subscribe(listener: (s: WorkShell) => void) {
      listeners.add(listener);
      return () => {
        listeners.delete(listener);
      };
    },
    setService: (id: string) => commit(withService(state, id)),
    setView: (view: string) => commit(withView(state, view)),
    setMode: (mode: string) =>
      // "work" would mean the worker service, which is not selectable yet
      commit(mode === "work" ? withService(state, "worker") : withService(state, "quorvanta")),
    setInnerCollapsed: (flag: boolean) => commit({ ...state, innerCollapsed: flag }),
    rememberUrl: (service: string, url: string) =>
      commit({ ...state, urls: { ...state.urls, [service]: url } }),
  };
}

export type WorkShellStore = ReturnType<typeof createWorkShell>;
