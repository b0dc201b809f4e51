// Finite limits of an agent task: the record, its check, the profiles offered, and raising them.
import { PROVIDER_DEFAULTS } from "../../settings/settings";

export type LimitsProfile = "normal-v2" | "long-v2" | "custom-v1" | "normal-v1" | "long-v1";

export interface LimitsRecord {
  version: 2;
  profile: LimitsProfile;
  modelRequests: number;
  httpAttempts: number;
  activeMs: number;
  totalTokens: number;
  spendRub?: number;
}

export const MAX = {
  modelRequests: 1_000_000,
  httpAttempts: 1_000_000,
  activeMs: 720 * 3_600_000,
  totalTokens: 1_000_000_000,
  spendRub: 1_000_000_000,
};
export const MIN_SPEND = 0.00000001;

export function profileLimits(profile: "normal-v2" | "long-v2", provider?: string): LimitsRecord {
  const long = profile === "long-v2";
  const steps = long ? 256 : 64;
  // GigaChat retries more often: four times as many attempts
  const attempts = steps * 3 * (provider === "gigachat" ? 4 : 1);
  return {
    version: 2,
    profile,
    modelRequests: steps,
    httpAttempts: attempts,
    activeMs: (long ? 480 : 60) * 60_000,
    totalTokens: long ? 32_000_000 : 4_000_000,
  };
}

function positiveInt(v: unknown, max: number): v is number {
  return typeof v === "number" && Number.isInteger(v) && v >= 1 && v <= max;
}

const PROFILES = new Set(["normal-v2", "long-v2", "custom-v1", "normal-v1", "long-v1"]);

/** The limits check: whole positive numbers within the maxima, an optional spend in roubles. */
export function limitsValid(r: unknown): r is LimitsRecord {
  if (!r || typeof r !== "object") return false;
  const v = r as Partial<LimitsRecord> & { version?: unknown };
  if (v.version !== 2 && v.version !== 1) return false;
  if (typeof v.profile !== "string" || !PROFILES.has(v.profile)) return false;
  if (!positiveInt(v.modelRequests, MAX.modelRequests) || !positiveInt(v.httpAttempts, MAX.httpAttempts)) return false;
  if (!positiveInt(v.activeMs, MAX.activeMs) || !positiveInt(v.totalTokens, MAX.totalTokens)) return false;
  if (v.spendRub !== undefined && !(typeof v.spendRub === "number" && Number.isFinite(v.spendRub) && v.spendRub >= MIN_SPEND && v.spendRub <= MAX.spendRub))
    return false;
  return true;
}

// A version 1 record carried counts only: it is read as the normal profile's token reserve.
function asCurrent(stored: unknown): LimitsRecord | null {
  if (limitsValid(stored)) return stored;
  const v = stored as { version?: unknown } | null;
  if (!v || typeof v !== "object" || v.version !== 1) return null;
  const filled = { profile: "normal-v1", totalTokens: profileLimits("normal-v2").totalTokens, ...v };
  return limitsValid(filled) ? filled : null;
}

/** Whether a stored record of either version passes the check and is kept. */
export function storedLimitsKept(stored: unknown): boolean {
  return asCurrent(stored) !== null;
}

/** A stored record: a valid older one keeps its values, anything else becomes the normal profile. */
export function normaliseStored(stored: unknown, provider?: string): LimitsRecord {
  const current = asCurrent(stored);
  if (!current) return profileLimits("normal-v2", provider);
  const profile: LimitsProfile = current.profile === "normal-v2" || current.profile === "long-v2" || current.profile === "custom-v1" ? current.profile : "custom-v1";
  return { ...current, version: 2, profile };
}

export interface Binding {
  provider: string;
  model?: string;
  baseUrl?: string;
  modelSourceUrl?: string;
}

/** Rouble accounting exists only for Duvod at its public API address over https. */
export function roubleAccounting(binding: Binding): boolean {
  if (binding.provider !== "duvod") return false;
  const address = binding.modelSourceUrl || binding.baseUrl;
  if (!address) return false;
  try {
    const url = new URL(address);
    const official = new URL(PROVIDER_DEFAULTS.duvod.baseUrl);
    const path = url.pathname.replace(/\/+$/, "");
    return url.protocol === "https:" && url.hostname === official.hostname && !url.username && !url.password && path === official.pathname;
  } catch {
    return false;
  }
}

export interface Usage {
  modelRequests: number;
  httpAttempts: number;
  activeMs: number;
  confirmedTokens: number;
  reservedTokens: number;
  knownCostRub?: number;
}

export interface LimitsForm {
  profile: LimitsProfile;
  modelRequests: string;
  httpAttempts: string;
  minutes: string;
  totalTokens: string;
  spendRub: string;
}

export function formFromRecord(r: LimitsRecord): LimitsForm {
  return {
    profile: r.profile,
    modelRequests: String(r.modelRequests),
    httpAttempts: String(r.httpAttempts),
    minutes: String(r.activeMs / 60_000),
    totalTokens: String(r.totalTokens),
    spendRub: r.spendRub === undefined ? "" : String(r.spendRub),
  };
}

function number(text: string): number {
  const t = text.trim().replace(",", ".");
  return t === "" ? NaN : Number(t);
}

export type SaveCheck = { ok: true; record: LimitsRecord } | { ok: false; error: string };

/** The first failure of a save, or the record to store. */
export function checkSave(form: LimitsForm, binding: Binding, used: Usage | null): SaveCheck {
  const minutes = number(form.minutes);
  const record: LimitsRecord = {
    version: 2,
    profile: form.profile,
    modelRequests: number(form.modelRequests),
    httpAttempts: number(form.httpAttempts),
    activeMs: minutes * 60_000,
    totalTokens: number(form.totalTokens),
  };
  if (form.spendRub.trim() !== "") record.spendRub = number(form.spendRub);
  if (!Number.isInteger(minutes) || !limitsValid(record))
    return { ok: false, error: "Введите целые положительные лимиты запросов, токенов и времени." };
  if (record.spendRub !== undefined && !roubleAccounting(binding))
    return { ok: false, error: "Для выбранного подключения рублёвый учёт недоступен. Уберите сохранённый лимит расходов." };
  if (used && !exceedsUsage(record, used)) return { ok: false, error: "Увеличьте достигнутый лимит, чтобы продолжить ту же задачу." };
  return { ok: true, record };
}

function exceedsUsage(r: LimitsRecord, u: Usage): boolean {
  if (r.modelRequests <= u.modelRequests || r.httpAttempts <= u.httpAttempts || r.activeMs <= u.activeMs) return false;
  if (r.totalTokens <= u.confirmedTokens + u.reservedTokens) return false;
  if (r.spendRub !== undefined && u.knownCostRub !== undefined && r.spendRub <= u.knownCostRub) return false;
  return true;
}

/** A run stopped at its limits: the reason says so or one of the limits is reached. */
export function stoppedAtLimit(reason: string | null | undefined, limits: LimitsRecord, used: Usage): boolean {
  if (reason === "budget") return true;
  return used.activeMs >= limits.activeMs
    || used.modelRequests >= limits.modelRequests
    || used.httpAttempts >= limits.httpAttempts
    || (limits.spendRub !== undefined && used.knownCostRub !== undefined && used.knownCostRub >= limits.spendRub)
    || used.confirmedTokens + used.reservedTokens >= limits.totalTokens;
}

function raise(used: number, max: number): number {
  return Math.min(max, Math.max(used + 1, Math.ceil(used * 2)));
}

/** "Продолжить задачу" without the dialog: every limit doubled from what was used, when that passes. */
export function autoRaise(limits: LimitsRecord, used: Usage, binding: Binding): LimitsRecord | null {
  const minutesUsed = Math.ceil(used.activeMs / 60_000);
  const record: LimitsRecord = {
    version: 2,
    profile: "custom-v1",
    modelRequests: Math.max(limits.modelRequests, raise(used.modelRequests, MAX.modelRequests)),
    httpAttempts: Math.max(limits.httpAttempts, raise(used.httpAttempts, MAX.httpAttempts)),
    activeMs: Math.max(limits.activeMs, raise(minutesUsed, MAX.activeMs / 60_000) * 60_000),
    totalTokens: Math.max(limits.totalTokens, raise(used.confirmedTokens + used.reservedTokens, MAX.totalTokens)),
  };
  if (limits.spendRub !== undefined) record.spendRub = Math.max(limits.spendRub, Math.min(MAX.spendRub, Math.max((used.knownCostRub ?? 0) * 2, MIN_SPEND)));
  const check = checkSave(formFromRecord(record), binding, used);
  return check.ok ? check.record : null;
}

export function diagnosticsOn(): boolean {
  try {
    return localStorage.getItem("velquin.agentDiagnostics") === "1";
  } catch {
    return false;
  }
}

/** Times of the details panel: milliseconds, seconds with one decimal, or minutes. */
export function detailTime(ms: number): string {
  if (ms < 1000) return `${Math.round(ms)} мс`;
  if (ms < 60_000) return `${(ms / 1000).toFixed(1).replace(".", ",")} с`;
  return `${Math.round(ms / 60_000)} мин`;
}

/** Roubles with 2 to 8 decimals. */
export function roubles(value: number): string {
  if (value > 0 && value < MIN_SPEND) return "< 0,00000001 ₽";
  let text = value.toFixed(8).replace(/0+$/, "");
  const decimals = text.split(".")[1]?.length ?? 0;
  if (decimals < 2) text = value.toFixed(2);
  return `${text.replace(".", ",")} ₽`;
}

type Rec = Record<string, unknown>;

/** The run of an answer paused at its limits: the kernel resumes it only with a new budget. */
export function pausedAtLimit(agentRun: unknown): boolean {
  const run = agentRun as Rec | null | undefined;
  const interruption = run?.interruption as Rec | null | undefined;
  if (!interruption || interruption.status !== "paused" || run?.state === "cancelled" || run?.state === "stopping") return false;
  const execution = run?.execution as Rec | null | undefined;
  const used = usageFromExecution(execution);
  // a pause for another reason still needs new limits when one of them is used up
  return interruption.reason === "budget" || (!!used && limitsValid(execution?.budget) && stoppedAtLimit(null, execution!.budget as LimitsRecord, used));
}

export interface RunAccounting {
  modelRequests: number;
  httpAttempts: number;
  limits: LimitsRecord;
  phases?: { contract: number; work: number; review: number };
  activeMs: number;
  modelMs?: number;
  /** null: the last request has not answered yet; absent: not recorded. */
  firstAnswerMs?: number | null;
  confirmedTokens: number;
  reservedTokens?: number;
  knownCostRub?: number;
  costComplete?: boolean;
  legacy?: boolean;
  liveChannel?: "waiting" | "reasoning" | "tools" | "text" | null;
}

/** What the details panel shows of a run summary, from its execution record; null without one. */
export function runAccounting(agentRun: unknown): RunAccounting | null {
  const run = agentRun as Rec | null | undefined;
  const execution = run?.execution as Rec | null | undefined;
  const used = usageFromExecution(execution);
  if (!used) return null;
  const binding = (run?.accounting as Rec | undefined)?.binding as Rec | undefined;
  return {
    modelRequests: used.modelRequests,
    httpAttempts: used.httpAttempts,
    limits: normaliseStored(execution!.budget, typeof binding?.provider === "string" ? binding.provider : undefined),
    activeMs: used.activeMs,
    confirmedTokens: used.confirmedTokens,
    ...(used.reservedTokens ? { reservedTokens: used.reservedTokens } : {}),
    ...(used.knownCostRub !== undefined ? { knownCostRub: used.knownCostRub } : {}),
  };
}

const count = (v: unknown) => (typeof v === "number" && Number.isFinite(v) && v > 0 ? v : 0);

/** What a run used, from the kernel's execution record; null when there is none. */
export function usageFromExecution(execution: unknown): Usage | null {
  const x = execution as Rec | null | undefined;
  if (!x || typeof x !== "object") return null;
  const usage: Usage = {
    modelRequests: count(x.modelRequests),
    httpAttempts: count(x.httpAttempts),
    activeMs: count(x.activeMs),
    confirmedTokens: count(x.totalTokens),
    reservedTokens: count(x.reservedTokens),
  };
  if (typeof x.spendRub === "number" && x.spendRub > 0) usage.knownCostRub = x.spendRub;
  return usage;
}

export type ResumePlan = { kind: "resume"; budget: LimitsRecord } | { kind: "dialog"; budget: LimitsRecord; used: Usage };

/**
 * "Продолжить задачу" on a run paused at its limits: raised limits at once, or the dialog when the
 * diagnostics switch is on or the raise does not pass the checks.
 */
export function resumePlan(execution: unknown, binding: Binding, diagnostics: boolean): ResumePlan {
  const x = (execution ?? {}) as Rec;
  const budget = normaliseStored(x.budget, binding.provider);
  const used = usageFromExecution(execution) ?? { modelRequests: 0, httpAttempts: 0, activeMs: 0, confirmedTokens: 0, reservedTokens: 0 };
  const raised = diagnostics ? null : autoRaise(budget, used, binding);
  return raised ? { kind: "resume", budget: raised } : { kind: "dialog", budget, used };
}
