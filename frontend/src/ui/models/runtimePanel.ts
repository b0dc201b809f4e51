// What the models view shows of the local runtime: the core's status snapshot and release check
// read into plain records, the state line, the actions that make sense in each state, and the
// diagnostics report told check by check.
import type { InstallProgress } from "../../effects/runtimeInstall";

const isObj = (v: unknown): v is Record<string, unknown> => !!v && typeof v === "object" && !Array.isArray(v);
const text = (v: unknown): string | null => (typeof v === "string" && v.trim() ? v : null);
const count = (v: unknown): number | null => (typeof v === "number" && Number.isFinite(v) && v >= 0 ? v : null);

export type RuntimeState = "running" | "starting" | "installing" | "stopped" | "error" | "missing" | "unknown";

export interface RuntimeStatus {
  state: RuntimeState;
  detail: string | null;
  error: string | null;
  binaryFound: boolean;
  managed: boolean;
  modelsDir: string | null;
  logPath: string | null;
  currentModel: string | null;
  /** the automatic switch from the Vulkan build to the CPU one, when it is in effect */
  fellBackToCpu: boolean;
}

export const UNKNOWN_STATUS: RuntimeStatus = {
  state: "unknown",
  detail: null,
  error: null,
  binaryFound: false,
  managed: false,
  modelsDir: null,
  logPath: null,
  currentModel: null,
  fellBackToCpu: false,
};

const STATES = new Set(["running", "starting", "installing", "stopped", "error"]);

/** The core's status snapshot; a stopped runtime without a binary is a missing one. */
export function readStatus(answer: unknown): RuntimeStatus {
  if (!isObj(answer)) return UNKNOWN_STATUS;
  const raw = typeof answer.state === "string" && STATES.has(answer.state) ? (answer.state as RuntimeState) : "unknown";
  const binaryFound = answer.binaryFound === true;
  const system = isObj(answer.system) ? answer.system : null;
  const fallback = isObj(answer.computeFallback) ? answer.computeFallback : null;
  return {
    state: raw === "stopped" && !binaryFound ? "missing" : raw,
    detail: text(answer.detail),
    error: text(answer.error),
    binaryFound,
    managed: answer.managed === true,
    modelsDir: text(answer.modelsDir),
    logPath: text(answer.logPath),
    currentModel: system ? text(system.current_model) : null,
    // the record outlives the run it was made for: only a running runtime is the CPU build at work
    fellBackToCpu: fallback?.fromVariant === "vulkan" && raw === "running",
  };
}

export const STATE_LABELS: Record<RuntimeState, string> = {
  running: "Работает",
  starting: "Запускается",
  installing: "Устанавливается",
  stopped: "Остановлен",
  error: "Ошибка",
  missing: "Не установлен",
  unknown: "Состояние неизвестно",
};

export interface RuntimeRelease {
  version: string | null;
  installedVersion: string | null;
  variant: string | null;
  updateAvailable: boolean;
  critical: boolean;
  notes: string | null;
}

/** The release check's record, or null when the answer is not one. */
export function readRelease(answer: unknown): RuntimeRelease | null {
  if (!isObj(answer)) return null;
  return {
    version: text(answer.runtimeVersion),
    installedVersion: text(answer.installedVersion),
    variant: text(answer.variant),
    updateAvailable: answer.updateAvailable === true,
    critical: answer.critical === true,
    notes: text(answer.notes),
  };
}

/** The line under the release check. */
export function releaseLine(release: RuntimeRelease): string {
  const version = release.version ?? "—";
  if (!release.updateAvailable) return `Установлена последняя версия ${release.installedVersion ?? version}`;
  return release.critical ? `Доступна важная версия ${version}` : `Доступна версия ${version}`;
}

export type RuntimeAction = "install" | "start" | "stop" | "restart" | "update" | "diagnose" | "sync";

/**
 * The buttons shown for a state. Nothing is offered while an install runs; a local build folder
 * offers its sync, and a runtime that is not installed offers only its install.
 */
export function runtimeActions(status: RuntimeStatus, installing: boolean, localBuild: boolean): RuntimeAction[] {
  if (installing || status.state === "installing") return [];
  const sync: RuntimeAction[] = localBuild ? ["sync"] : [];
  switch (status.state) {
    case "missing":
      return [...sync, "install"];
    case "running":
      return ["stop", "restart", "update", "diagnose", ...sync];
    case "starting":
      return ["stop"];
    case "unknown":
      return [];
    default:
      return ["start", "update", "diagnose", ...sync];
  }
}

export const ACTION_LABELS: Record<RuntimeAction, string> = {
  install: "Установить runtime",
  start: "Запустить",
  stop: "Остановить",
  restart: "Перезапустить",
  update: "Проверить обновление",
  diagnose: "Диагностика",
  sync: "Подключить локальную сборку",
};

/** The install's progress line: what is downloaded and how far. */
export function installLine(progress: InstallProgress, percent: number | null): string {
  if (progress.phase === "done") return "Runtime установлен";
  if (progress.phase === "error") return progress.error ?? "Runtime не установился";
  if (progress.what === "worker") return percent == null ? "Скачивается worker…" : `Скачивается worker · ${percent}%`;
  if (progress.what === "doctor")
    return percent == null ? "Скачивается средство диагностики…" : `Скачивается средство диагностики · ${percent}%`;
  return percent == null ? "Скачивается runtime…" : `Скачивается runtime · ${percent}%`;
}

export interface CheckLine {
  name: string;
  label: string;
  status: "pass" | "fail" | "warning" | "skipped";
  code: string | null;
}

// Each check's name and whether it is masculine, so that its state agrees with it ("Запуск runtime
// пройден", "Загрузка модели пройдена"); a check this view does not know is a "проверка".
const CHECK_LABELS: Record<string, readonly [string, "m" | "f"]> = {
  host_start: ["Запуск runtime", "m"],
  worker_start: ["Запуск worker", "m"],
  model_load: ["Загрузка модели", "f"],
  text_generation: ["Генерация текста", "f"],
  text_stream: ["Потоковый ответ", "m"],
};

const CHECK_STATUS_LABELS: Record<"m" | "f", Record<CheckLine["status"], string>> = {
  m: { pass: "пройден", fail: "не пройден", warning: "с предупреждением", skipped: "пропущен" },
  f: { pass: "пройдена", fail: "не пройдена", warning: "с предупреждением", skipped: "пропущена" },
};

/** What became of a check, in the form its name takes. */
export const checkStatusText = (check: CheckLine): string => CHECK_STATUS_LABELS[CHECK_LABELS[check.name]?.[1] ?? "f"][check.status];

export interface DiagnosticsSummary {
  id: string | null;
  passed: boolean;
  checks: CheckLine[];
}

/** The diagnostics answer {id, report}: its checks in their order, passed when none failed. */
export function readDiagnostics(answer: unknown): DiagnosticsSummary {
  const id = isObj(answer) ? text(answer.id) : null;
  const report = isObj(answer) && isObj(answer.report) ? answer.report : null;
  const checks: CheckLine[] = [];
  for (const c of Array.isArray(report?.checks) ? report.checks : []) {
    if (!isObj(c) || typeof c.name !== "string") continue;
    const status = c.status;
    if (status !== "pass" && status !== "fail" && status !== "warning" && status !== "skipped") continue;
    checks.push({ name: c.name, label: CHECK_LABELS[c.name]?.[0] ?? c.name, status, code: text(c.code) });
  }
  return { id, passed: checks.length > 0 && !checks.some((c) => c.status === "fail"), checks };
}

/** Bytes as the lists show them: steps of 1024, one decimal from a megabyte on. */
export function sizeText(bytes: number | null): string {
  if (bytes == null || !(bytes >= 0)) return "";
  if (bytes < 1024) return `${bytes} B`;
  if (bytes < 1024 ** 2) return `${Math.round(bytes / 1024)} KB`;
  if (bytes < 1024 ** 3) return `${(bytes / 1024 ** 2).toFixed(1)} MB`;
  return `${(bytes / 1024 ** 3).toFixed(1)} GB`;
}

export interface RuntimeModelRow {
  id: string;
  name: string;
  status: string;
  loaded: boolean;
  size: string;
  path: string | null;
}

/** The runtime's model list; the current model counts as loaded whatever its own entry says. */
export function runtimeModelRows(models: readonly Record<string, unknown>[], currentModel: string | null): RuntimeModelRow[] {
  const rows: RuntimeModelRow[] = [];
  for (const m of models) {
    const id = text(m.id) ?? text(m.name);
    if (!id) continue;
    const status = text(m.status) ?? "available";
    rows.push({
      id,
      name: text(m.name) ?? id,
      status,
      loaded: status === "loaded" || id === currentModel,
      size: text(m.size_human) ?? sizeText(count(m.size) ?? count(m.size_bytes)),
      path: text(m.path) ?? text(m.file),
    });
  }
  return rows;
}

export interface ExternalModel {
  source: string;
  name: string;
  path: string;
  sizeBytes: number | null;
  needsLink: boolean;
  imported: boolean;
}

/** The discovery's records; an entry without a path or a name is dropped. */
export function readExternalModels(answer: unknown): ExternalModel[] {
  const out: ExternalModel[] = [];
  for (const m of Array.isArray(answer) ? answer : []) {
    if (!isObj(m)) continue;
    const path = text(m.path);
    const name = text(m.name);
    if (!path || !name) continue;
    out.push({
      source: text(m.source) ?? "",
      name,
      path,
      sizeBytes: count(m.sizeBytes),
      needsLink: m.needsLink === true,
      imported: m.imported === true,
    });
  }
  return out;
}

/** The folder a prepared import lies in: the runtime imports a folder, not a file. */
export function importFolder(preparedPath: string): string {
  const cut = Math.max(preparedPath.lastIndexOf("/"), preparedPath.lastIndexOf("\\"));
  return cut > 0 ? preparedPath.slice(0, cut) : preparedPath;
}
