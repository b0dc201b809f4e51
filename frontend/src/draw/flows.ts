// A board's flows: named lists of HTTP steps the user runs from the board. A run asks the user
// before its first request goes out, and the last runs of a board are kept on this device.
import { colonIdKey } from "../storage/keys";
import { readJson, writeJson } from "../storage/local";
import type { StoredRecord } from "../records/recordStore";

export interface FlowStep {
  id: string;
  method: string;
  url: string;
  headers: Record<string, string>;
  body: string;
}

export interface BoardFlow {
  id: string;
  name: string;
  steps: FlowStep[];
}

export interface StepResult {
  method: string;
  url: string;
  status?: number;
  truncated?: boolean;
  error?: string;
}

export interface FlowRun {
  id: string;
  flowId: string;
  name: string;
  startedAt: number;
  endedAt: number;
  outcome: "ok" | "failed" | "declined";
  steps: StepResult[];
}

export const FLOW_RUNS_KEY = "velquin-desktop.flow-runs";
export const KEPT_RUNS = 20;
export const METHODS = ["GET", "POST", "PUT", "PATCH", "DELETE", "HEAD"];

const text = (v: unknown) => (typeof v === "string" ? v : "");
const isObject = (v: unknown): v is Record<string, unknown> => !!v && typeof v === "object" && !Array.isArray(v);

function readStep(raw: unknown, i: number): FlowStep | null {
  if (!isObject(raw)) return null;
  const headers = isObject(raw.headers) ? Object.fromEntries(Object.entries(raw.headers).filter(([, v]) => typeof v === "string")) : {};
  const method = text(raw.method).toUpperCase();
  return {
    id: text(raw.id) || `step-${i + 1}`,
    method: METHODS.includes(method) ? method : "GET",
    url: text(raw.url),
    headers: headers as Record<string, string>,
    body: text(raw.body),
  };
}

/** The flows a board record holds; malformed entries are left out. */
export function flowsOf(board: StoredRecord): BoardFlow[] {
  if (!Array.isArray(board.flows)) return [];
  return board.flows.filter(isObject).map((f, i) => ({
    id: text(f.id) || `flow-${i + 1}`,
    name: text(f.name).trim() || "Сценарий",
    steps: (Array.isArray(f.steps) ? f.steps : []).map(readStep).filter((s): s is FlowStep => s !== null),
  }));
}

export const runsKey = (account: string | null, boardId: string) => colonIdKey(FLOW_RUNS_KEY, account, boardId);

export function readRuns(account: string | null, boardId: string): FlowRun[] {
  const runs = readJson<unknown>(runsKey(account, boardId), []);
  return Array.isArray(runs) ? (runs.filter(isObject) as unknown as FlowRun[]) : [];
}

/** Keeps the run first among the board's last runs and tells the page. */
export function recordRun(account: string | null, boardId: string, run: FlowRun): void {
  writeJson(runsKey(account, boardId), [run, ...readRuns(account, boardId).filter((r) => r.id !== run.id)].slice(0, KEPT_RUNS));
  window.dispatchEvent(new CustomEvent("velquin:flow-run", { detail: { account, boardId, entry: run } }));
}

export interface FlowRequest {
  method: string;
  url: string;
  headers: Record<string, string> | null;
  body: string | null;
}

export interface FlowDeps {
  /** The HTTP step of the core: answers {status, truncated} or throws the user's text. */
  request(step: FlowRequest): Promise<unknown>;
  /** Asked once per run, before the first request; false stops the run with nothing sent. */
  confirm(flow: BoardFlow): Promise<boolean>;
  now(): number;
  newId(): string;
}

/** Runs the steps in order; a step that fails or answers an HTTP error ends the run. */
export async function runFlow(flow: BoardFlow, deps: FlowDeps): Promise<FlowRun> {
  const run: FlowRun = { id: deps.newId(), flowId: flow.id, name: flow.name, startedAt: deps.now(), endedAt: 0, outcome: "ok", steps: [] };
  const done = (outcome: FlowRun["outcome"]) => ({ ...run, outcome, endedAt: deps.now() });
  if (!flow.steps.length) return done("ok");
  if (!(await deps.confirm(flow))) return done("declined");
  for (const step of flow.steps) {
    const result: StepResult = { method: step.method, url: step.url };
    run.steps.push(result);
    try {
      const reply = await deps.request({
        method: step.method,
        url: step.url,
        headers: Object.keys(step.headers).length ? step.headers : null,
        body: step.body ? step.body : null,
      });
      const r = isObject(reply) ? reply : {};
      if (typeof r.status === "number") result.status = r.status;
      if (r.truncated === true) result.truncated = true;
      if (typeof r.status === "number" && r.status >= 400) return done("failed");
    } catch (e) {
      result.error = e instanceof Error ? e.message : String(e);
      return done("failed");
    }
  }
  return done("ok");
}
