// A kernel run as one assistant message: its text with activity lines, and the compact run summary.
import { execSegment, shownInput, thinkSegment, toolTarget, type ActivityLine } from "./activityText";
import { escapeEngineTags } from "./tagSafeWriter";
import { isValidSteering } from "./turnRules";

export const KERNEL_ENGINE = "velquin-kernel-v1";
export const TERMINAL_STATES = new Set(["completed", "failed", "cancelled", "budget_exhausted", "blocked"]);
export const LIVE_STATES = new Set(["queued", "running", "stopping"]);

type Rec = Record<string, unknown>;

export interface RunPart {
  type: string;
  text?: string;
  call?: { id: string; toolId: string; arguments?: Rec };
}

export interface RunTurn {
  index?: number;
  parts: RunPart[];
  disposition?: string | null;
  continuation?: string;
}

export interface RunEvidence {
  operationId: string;
  toolId?: string;
  receipt?: { status?: string; data?: string; error?: { code?: string; message?: string }; change?: unknown };
}

export interface RunSnapshot {
  id: string;
  chatId?: string;
  scope?: { accountId?: string; workspaceId?: string };
  revision?: number;
  state: string;
  createdAt?: string;
  updatedAt?: string;
  request?: Rec & { toolRoutes?: Array<{ id: string; serverId: string; name: string }> };
  config?: Rec;
  turns: RunTurn[];
  evidence: RunEvidence[];
  pendingCalls?: Array<{ operationId: string; toolId: string; arguments?: Rec }>;
  questions?: Array<Rec>;
  interaction?: Rec | null;
  interruption?: Rec | null;
  error?: { code?: string; message?: string } | null;
  steering?: unknown;
  execution?: Rec;
  stepCount?: number;
  activity?: Rec;
  fileCheckpoint?: unknown;
  executorId?: string;
  [key: string]: unknown;
}

export interface Projection {
  content: string;
  agentRun: Readonly<Rec>;
  duration: number | null;
  isCancelled: boolean;
  isError: boolean;
  errorMessage?: string;
}

export interface Route {
  serverId: string;
  name: string;
}

export function operationId(runId: string, turnNumber: number, position: number): string {
  return runId + ":" + turnNumber + ":" + position;
}

function routesOf(run: RunSnapshot, given?: Map<string, Route>): Map<string, Route> {
  if (given) return given;
  const routes = new Map<string, Route>();
  for (const r of run.request?.toolRoutes ?? []) routes.set(r.id, { serverId: r.serverId, name: r.name });
  return routes;
}

export function toolLabel(name: string): string {
  const at = name.lastIndexOf("__");
  return (at >= 0 ? name.slice(at + 2) : name).replace(/_/g, " ").slice(0, 80);
}

function toolLine(id: string, toolId: string, args: Rec, status: string, routes: Map<string, Route>, evidence?: RunEvidence): ActivityLine {
  const route = routes.get(toolId);
  const line: ActivityLine = {
    id,
    kind: "tool",
    status: status === "succeeded" ? "completed" : status === "inProgress" ? "inProgress" : "failed",
    command: route?.name ?? toolId,
    cwd: route?.serverId ?? "velquin",
    target: toolTarget(args),
    input: shownInput(args),
  };
  if (status === "cancelled") line.interrupted = true;
  const receipt = evidence?.receipt;
  const output = receipt?.data ?? receipt?.error?.message;
  if (typeof output === "string" && output !== "") {
    line.output = output.length > 1200 ? output.slice(0, 1200) : output;
    if (output.length > 1200) line.truncated = true;
  }
  if (receipt?.change !== undefined && receipt.status === "succeeded") line.change = receipt.change;
  return line;
}

export function projectRun(run: RunSnapshot, routeMap?: Map<string, Route>): Projection {
  if (typeof run?.id !== "string" || run.id === "") throw new TypeError("A recorded run ID is required");
  const routes = routesOf(run, routeMap);
  const byOperation = new Map(run.evidence.map((e) => [e.operationId, e]));
  const shown = new Set<string>();
  const blocks: string[] = [];
  const blockedOn = run.state === "blocked" && run.error?.code === "outcome_unknown" ? run.pendingCalls?.[0]?.operationId : undefined;

  run.turns.forEach((turn, t) => {
    if (!Array.isArray(turn.parts)) throw new TypeError("Recorded turn parts are required");
    let block = "";
    let position = 0;
    for (const part of turn.parts) {
      if (part.type === "text" && typeof part.text === "string") block += escapeEngineTags(part.text);
      else if (part.type === "reasoning" && typeof part.text === "string") block += thinkSegment(part.text);
      else if (part.type === "toolCall" && part.call) {
        const id = operationId(run.id, (turn.index ?? t) + 1, position);
        position += 1;
        const name = routes.get(part.call.toolId)?.name ?? part.call.toolId;
        if (name === "velquin_update_plan") continue;
        if (name === "velquin_question") {
          block += execSegment({ id, questionId: id, kind: "question", command: "velquin_question", status: byOperation.has(id) ? "completed" : "pending" });
          shown.add(id);
          continue;
        }
        const evidence = byOperation.get(id);
        const status = evidence?.receipt?.status ?? (id === blockedOn ? "outcome_unknown" : run.state === "cancelled" ? "cancelled" : "inProgress");
        block += execSegment(toolLine(id, part.call.toolId, part.call.arguments ?? {}, status, routes, evidence));
        shown.add(id);
      }
    }
    if (turn.continuation === "retry_arguments") {
      block += execSegment({ id: "notice:" + run.id + ":" + t, kind: "progress", command: "velquin_progress_notice", body: "Параметры действия не прошли проверку. Это действие не выполнено." });
    }
    if (block !== "") blocks.push(block);
  });

  let tail = "";
  for (const call of run.pendingCalls ?? []) {
    if (shown.has(call.operationId)) continue;
    const status = call.operationId === blockedOn ? "outcome_unknown" : "inProgress";
    tail += execSegment(toolLine(call.operationId, call.toolId, call.arguments ?? {}, status, routes));
    shown.add(call.operationId);
  }
  for (const e of run.evidence) {
    if (shown.has(e.operationId)) continue;
    tail += execSegment(toolLine(e.operationId, e.toolId ?? "", {}, e.receipt?.status ?? "failed", routes, e));
  }
  if (tail !== "") blocks.push(tail);

  const errorText = errorLine(run, routes);
  if (errorText) blocks.push(errorText);
  const isError = ["failed", "blocked", "budget_exhausted"].includes(run.state) && errorText !== null;
  return {
    content: blocks.join("\n\n"),
    agentRun: Object.freeze(summaryOf(run)),
    duration: durationOf(run),
    isCancelled: run.state === "cancelled",
    isError,
    ...(isError ? { errorMessage: errorText?.replace(/^Ошибка: /, "") } : {}),
  };
}

function pendingQuestion(run: RunSnapshot): boolean {
  return run.interaction?.status === "pending";
}

function errorLine(run: RunSnapshot, routes: Map<string, Route>): string | null {
  if (!["failed", "blocked", "budget_exhausted"].includes(run.state)) return null;
  const code = run.error?.code;
  const interrupted = !!run.interruption && run.interruption.status !== "resumed";
  if (interrupted) return null;
  if (pendingQuestion(run) || code === "task_needs_input" || code === "task_blocked") return run.error?.message ?? null;
  if (run.state === "blocked" && code === "outcome_unknown") {
    const pending = run.pendingCalls?.[0];
    const name = pending ? routes.get(pending.toolId)?.name ?? pending.toolId : undefined;
    return (
      "Ошибка: Неизвестно, выполнилось ли последнее действие" +
      (name ? " (" + toolLabel(name) + ")" : "") +
      ". Оно не будет повторено автоматически. Проверьте результат, затем продолжите или завершите задачу."
    );
  }
  const text =
    run.error?.message ||
    code ||
    (run.state === "blocked" ? "Задача приостановлена: требуется действие." : run.state === "budget_exhausted" ? "Достигнут лимит выполнения задачи." : "Выполнение задачи завершилось с ошибкой.");
  return "Ошибка: " + text;
}

export function durationOf(run: RunSnapshot): number | null {
  if (LIVE_STATES.has(run.state)) return null;
  const start = Date.parse(run.createdAt ?? "");
  if (!Number.isFinite(start)) return null;
  const measured = Date.parse(String(run.execution?.measuredAt ?? ""));
  const finished = TERMINAL_STATES.has(run.state) || !!run.interruption;
  const end = finished && Number.isFinite(measured) && measured >= start ? measured : Date.parse(run.updatedAt ?? "");
  return Number.isFinite(end) ? Math.max(0, (end - start) / 1000) : null;
}

const CODE = /^[a-z][a-z0-9_]{0,63}$/;

function summaryOf(run: RunSnapshot): Rec {
  const summary: Rec = {
    engine: KERNEL_ENGINE,
    runId: run.id,
    state: run.state,
    revision: run.revision,
    stepCount: run.stepCount ?? run.turns.length,
    operationCount: run.evidence.length,
    startedAt: Date.parse(run.createdAt ?? "") || undefined,
    profile: run.config?.profile,
    activity: run.activity,
  };
  if (run.executorId) {
    summary.executor = run.config?.executor ?? "foreground";
    const cwd = (run.request as { binding?: { cwd?: unknown } } | undefined)?.binding?.cwd;
    if (typeof cwd === "string" && cwd) summary.projectPath = cwd;
  }
  if (isResearchConfig(run.config?.research)) summary.research = { version: 1 };
  if (isValidSteering(run.steering)) summary.steering = run.steering;
  if (run.interruption) summary.interruption = run.interruption;
  if (run.interaction) summary.interaction = run.interaction;
  if (run.questions?.length) summary.questions = run.questions;
  if (run.fileCheckpoint) summary.fileCheckpoint = run.fileCheckpoint;
  if (run.error?.code && CODE.test(run.error.code)) summary.errorCode = run.error.code;
  if ((run.state === "blocked" || run.state === "cancelled") && run.error?.code === "outcome_unknown") {
    const pending = run.pendingCalls?.[0];
    if (pending) summary.unknownEffect = { label: toolLabel(pending.toolId), operationId: pending.operationId };
  }
  summary.completionStatus = run.state === "completed" ? (run.task ? "task_reviewed" : "structural") : "unverified";
  return summary;
}

/** A research run's marker: exactly {version: 1}. */
export function isResearchConfig(value: unknown): boolean {
  return !!value && typeof value === "object" && !Array.isArray(value) && (value as { version?: unknown }).version === 1 && Object.keys(value).length === 1;
}
