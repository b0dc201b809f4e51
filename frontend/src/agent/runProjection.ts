// A kernel run as one assistant message: its text with activity lines, and the compact run summary.
import { execSegment, thinkSegment } from "../model/activityText";
import { toolLine } from "./toolLine";
import { escapeEngineTags } from "../model/tagSafeWriter";
import { isValidSteering } from "./turnRules";
import { lexPlanOfRun } from "./lexRun";
import { repeatedCallText, type RecordedCall } from "./repeatedCall";

export const KERNEL_ENGINE = "velquin-kernel-v1";
export const TERMINAL_STATES = new Set(["completed", "failed", "cancelled", "budget_exhausted", "blocked"]);
export const LIVE_STATES = new Set(["queued", "running", "stopping"]);

type Rec = Record<string, unknown>;

export type { RunEvidence, RunPart, RunSnapshot, RunTurn } from "./runTypes";
import type { RunPart, RunSnapshot, RunTurn } from "./runTypes";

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

const QUESTION_STATUSES = new Set(["pending", "answered", "superseded"]);
const CONTROL_TURNS = new Set(["task_contract", "task_review", "task_control_invalid"]);

interface Question {
  questionId: string;
  turnIndex: number;
  status: string;
  record: Rec;
}

// The run's questions, each once: the kernel's list, its pending interaction, and the ones steering replaced.
function questionsOf(run: RunSnapshot): Question[] {
  const found = new Map<string, Question>();
  const add = (q: unknown, superseded = false) => {
    const r = q as Rec | null;
    if (!r || typeof r !== "object" || typeof r.questionId !== "string" || r.questionId === "") return;
    const status = superseded ? "superseded" : String(r.status);
    if (!QUESTION_STATUSES.has(status)) return;
    const known = found.get(r.questionId);
    if (known && !superseded) return;
    found.set(r.questionId, { questionId: r.questionId, turnIndex: Number.isSafeInteger(r.turnIndex) ? (r.turnIndex as number) : 0, status, record: r });
  };
  for (const q of run.questions ?? []) add(q);
  const items = (run.steering as { items?: Array<{ supersededQuestion?: unknown }> } | null | undefined)?.items ?? [];
  for (const item of items) if (item?.supersededQuestion) add(item.supersededQuestion, true);
  return [...found.values()];
}

function questionLine(q: Question): string {
  return execSegment({ id: "question:" + q.questionId, questionId: q.questionId, kind: "question", command: "velquin_question", status: q.status });
}

interface SteeringItem {
  id: string;
  turnIndex: number;
}

function steeringItems(run: RunSnapshot): SteeringItem[] {
  if (!isValidSteering(run.steering)) return [];
  return (run.steering as { items: SteeringItem[] }).items;
}

function steeringLine(run: RunSnapshot, item: SteeringItem, index: number): string {
  const applied = index < ((run.steering as { appliedRevision: number }).appliedRevision ?? 0);
  return execSegment({ id: "steering:" + item.id, kind: "steering", command: "velquin_steer", status: applied ? "completed" : "inProgress" });
}

const MODES: Record<string, string> = { execute: "выполнение", respond: "ответ", plan: "план", diagnose: "диагноз" };
const DECISIONS: Record<string, string> = { completed: "всё выполнено", continue: "нужна ещё работа", needs_input: "нужен ваш ответ", blocked: "есть препятствие" };

const cut = (text: string, max: number) => (text.length > max ? text.slice(0, max - 1) + "…" : text);

function summaryText(lines: string[]): string {
  return lines.slice(0, 16).map((l) => l.slice(0, 240)).join("\n");
}

/** What the contract phase settled: the mode, the requirements and whether a plan is needed. */
export function contractSummary(task: Rec): string {
  const requirements = (Array.isArray(task.requirements) ? task.requirements : []) as Rec[];
  const count = Number.isSafeInteger(task.requirementCount) ? (task.requirementCount as number) : requirements.length;
  const lines = ["Режим: " + (MODES[String(task.mode)] ?? "не указан"), "Требований: " + count];
  for (const r of requirements.slice(0, 5)) lines.push("• " + cut(String(r?.description ?? r?.id ?? ""), 90));
  if (count > 5) lines.push("…ещё " + (count - 5));
  lines.push("План: " + (task.planRequired ? "нужен" : "не требуется"));
  return summaryText(lines);
}

/** What a review found: how much is done, its conclusion and what is still missing. */
export function reviewSummary(task: Rec, decision: unknown): string {
  const states = (Array.isArray(task.requirementStates) ? task.requirementStates : []) as Rec[];
  const requirements = (Array.isArray(task.requirements) ? task.requirements : []) as Rec[];
  const count = Number.isSafeInteger(task.requirementCount) ? (task.requirementCount as number) : states.length;
  const done = Number.isSafeInteger(task.fulfilledCount) ? (task.fulfilledCount as number) : states.filter((s) => s?.status === "fulfilled").length;
  const lines = ["Выполнено " + done + " из " + count, "Вывод: " + (DECISIONS[String(decision)] ?? String(decision ?? ""))];
  const missing = states.filter((s) => s && s.status !== "fulfilled");
  if (missing.length > 0) {
    lines.push("Не хватает:");
    for (const s of missing.slice(0, 5)) {
      const description = requirements.find((r) => r?.id === s.id)?.description ?? s.id;
      const note = typeof s.note === "string" && s.note ? " — " + cut(s.note, 80) : "";
      lines.push(String(description) + note);
    }
  }
  return summaryText(lines);
}

function phaseLine(run: RunSnapshot, phase: "contract" | "review", status: string, summary: string): string {
  return execSegment({ id: "phase:" + run.id + ":" + phase, kind: "phase", phase, command: "velquin_phase", status, summary });
}

// A step cut off mid-answer (at its output limit, or by a reload) whose next step goes on with its text.
const CUT_REASONS = new Set(["output_limit", "executor_lost"]);
export function cutMidText(turn: RunTurn): boolean {
  const t = turn as RunTurn & { reason?: unknown; continuation?: unknown };
  return t.disposition === "continue" && t.continuation === "text" && CUT_REASONS.has(String(t.reason)) && Array.isArray(t.parts) && t.parts.at(-1)?.type === "text";
}

const hasText = (turn: RunTurn) => Array.isArray(turn.parts) && turn.parts.some((p) => p.type === "text" && typeof p.text === "string" && p.text.trim() !== "");

// A control turn's text is the phase's JSON; a task's proposed answer that review sent back is no answer;
// what a step had said when the person stopped it stands only until the resumed run says more.
function hidesText(run: RunSnapshot, turn: RunTurn): boolean {
  if (CONTROL_TURNS.has(String((turn as { kind?: unknown }).kind))) return true;
  if ((turn as { reason?: unknown }).reason === "stopped") return run.turns.some((t) => (t.index ?? -1) > (turn.index ?? -1) && hasText(t));
  const task = run.task as Rec | null | undefined;
  if (!task || turn.disposition !== "answer") return false;
  return !(task.status === "completed" && task.proposedTurn === turn.index);
}

export function projectRun(run: RunSnapshot, routeMap?: Map<string, Route>): Projection {
  if (typeof run?.id !== "string" || run.id === "") throw new TypeError("A recorded run ID is required");
  const routes = routesOf(run, routeMap);
  const byOperation = new Map(run.evidence.map((e) => [e.operationId, e]));
  const calls = new Map<string, RecordedCall>();
  const shown = new Set<string>();
  const blocks: string[] = [];
  const blockedOn = run.state === "blocked" && run.error?.code === "outcome_unknown" ? run.pendingCalls?.[0]?.operationId : undefined;
  const questions = questionsOf(run);
  const shownQuestions = new Set<string>();
  const steering = steeringItems(run);
  const showQuestion = (q: Question | undefined) => {
    if (!q || shownQuestions.has(q.questionId)) return "";
    shownQuestions.add(q.questionId);
    return questionLine(q);
  };

  // the next turn's words go on the cut one's line, as the live answer wrote them
  let glue = false;
  run.turns.forEach((turn, t) => {
    if (!Array.isArray(turn.parts)) throw new TypeError("Recorded turn parts are required");
    const index = turn.index ?? t;
    const hidden = hidesText(run, turn);
    let block = "";
    let position = 0;
    for (const part of turn.parts) {
      if (part.type === "text" && typeof part.text === "string") {
        if (!hidden) block += escapeEngineTags(part.text);
      } else if (part.type === "reasoning" && typeof part.text === "string") block += thinkSegment(part.text);
      else if (part.type === "toolCall" && part.call) {
        const id = operationId(run.id, index + 1, position);
        position += 1;
        calls.set(id, part.call);
        const name = routes.get(part.call.toolId)?.name ?? part.call.toolId;
        if (name === "velquin_update_plan") {
          shown.add(id);
          continue;
        }
        if (name === "velquin_question") {
          block += showQuestion(questions.find((q) => q.questionId === id));
          shown.add(id);
          continue;
        }
        const evidence = byOperation.get(id);
        const status = evidence?.receipt?.status ?? (id === blockedOn ? "outcome_unknown" : run.state === "cancelled" ? "cancelled" : "inProgress");
        block += execSegment(toolLine(id, part.call.toolId, part.call.arguments ?? {}, status, routes.get(part.call.toolId), evidence?.receipt));
        shown.add(id);
      }
    }
    if (turn.continuation === "retry_arguments") {
      block += execSegment({ id: "notice:" + run.id + ":" + index, kind: "progress", command: "velquin_progress_notice", body: "Параметры действия не прошли проверку. Это действие не выполнено." });
    }
    for (const q of questions) if (q.turnIndex === index) block += showQuestion(q);
    steering.forEach((item, k) => {
      if (item.turnIndex === index + 1 && index + 1 > 0) block += steeringLine(run, item, k);
    });
    if (block === "") return;
    if (glue) blocks[blocks.length - 1] += block;
    else blocks.push(block);
    glue = !hidden && cutMidText(turn);
  });

  const task = run.task as Rec | null | undefined;
  const deferred = run.state === "completed" && task?.completionMethod === "deferred_response";
  let tail = "";
  for (const call of deferred ? [] : run.pendingCalls ?? []) {
    if (shown.has(call.operationId)) continue;
    const name = routes.get(call.toolId)?.name ?? call.toolId;
    shown.add(call.operationId);
    if (name === "velquin_question") {
      tail += showQuestion(questions.find((q) => q.questionId === call.operationId));
      continue;
    }
    if (name === "velquin_update_plan") continue;
    const status = call.operationId === blockedOn ? "outcome_unknown" : run.state === "cancelled" ? "cancelled" : "inProgress";
    tail += execSegment(toolLine(call.operationId, call.toolId, call.arguments ?? {}, status, routes.get(call.toolId)));
  }
  for (const e of run.evidence) {
    if (shown.has(e.operationId)) continue;
    const route = routes.get(e.toolId ?? "");
    if (route?.name === "velquin_question" || route?.name === "velquin_update_plan") continue;
    tail += execSegment(toolLine(e.operationId, e.toolId ?? "", {}, e.receipt?.status ?? "failed", route, e.receipt));
  }
  if (tail !== "") blocks.push(tail);

  const result = Array.isArray(run.result) ? (run.result as RunPart[]) : null;
  if (run.state === "completed" && run.turns.at(-1)?.disposition === "actions" && result?.every((p) => p?.type === "text")) {
    const text = result.map((p) => escapeEngineTags(String(p.text ?? ""))).join("");
    if (text !== "") blocks.push(text);
  }

  const leading = questions.filter((q) => !shownQuestions.has(q.questionId)).map(questionLine).join("");
  const early = steering.map((item, k) => (item.turnIndex === 0 ? steeringLine(run, item, k) : "")).join("");
  // a task its model could not frame is one plain answer: there is no contract or review to show
  const framed = !["contract_format", "model_known"].includes(String((task?.controlFallback as Rec | null | undefined)?.reason));
  if (task && framed && task.phase !== "contract" && Number(task.contractRevision ?? 0) > 0) {
    const review = (task.lastReview as Rec | null | undefined) ?? null;
    if (review || task.phase === "review") {
      const active = task.phase === "review" && LIVE_STATES.has(run.state);
      const line = phaseLine(run, "review", active ? "inProgress" : "completed", reviewSummary(task, review?.decision));
      if (blocks.length > 0) blocks.splice(blocks.length - 1, 0, line);
      else blocks.push(line);
    }
    blocks.unshift(phaseLine(run, "contract", "completed", contractSummary(task)));
  }
  if (leading + early !== "") blocks.unshift(early + leading);

  // the error's words may be the model's own (a question, a review's reason): they are text, never segments
  const errorLineText = errorLine(run, routes, calls);
  const errorText = errorLineText === null ? null : escapeEngineTags(errorLineText);
  if (errorText) blocks.push(errorText);
  const isError = ["failed", "blocked", "budget_exhausted"].includes(run.state) && errorText !== null && errorText.startsWith("Ошибка: ");
  return {
    content: blocks.join("\n\n"),
    agentRun: Object.freeze(summaryOf(run, routes)),
    duration: durationOf(run),
    isCancelled: run.state === "cancelled",
    isError,
    ...(isError ? { errorMessage: errorText?.replace(/^Ошибка: /, "") } : {}),
  };
}

function pendingQuestion(run: RunSnapshot): boolean {
  return run.interaction?.status === "pending";
}

function pendingLabel(run: RunSnapshot, routes: Map<string, Route>): string | undefined {
  const pending = run.pendingCalls?.[0];
  return pending ? toolLabel(routes.get(pending.toolId)?.name ?? pending.toolId) : undefined;
}

function errorLine(run: RunSnapshot, routes: Map<string, Route>, calls: ReadonlyMap<string, RecordedCall>): string | null {
  if (!["failed", "blocked", "budget_exhausted"].includes(run.state)) return null;
  const code = run.error?.code;
  const interrupted = !!run.interruption && run.interruption.status !== "resumed";
  if (interrupted) return null;
  // the question or the task's own words are the message, not an error
  if (pendingQuestion(run) || code === "task_needs_input" || code === "task_blocked") return run.error?.message || null;
  if (run.state === "blocked" && code === "outcome_unknown") {
    const label = pendingLabel(run, routes);
    return (
      "Ошибка: Неизвестно, выполнилось ли последнее действие" +
      (label ? " (" + label + ")" : "") +
      ". Оно не будет повторено автоматически. Проверьте результат, затем продолжите или завершите задачу."
    );
  }
  const text =
    repeatedCallText(run, calls, (toolId) => routes.get(toolId)?.name ?? toolId, toolLabel) ||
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
const REPORT_PROVIDER = /^[A-Za-z0-9_-]{1,32}$/;
const REPORT_MODEL = /^[A-Za-z0-9_.:/-]{1,128}$/;
const MESSAGE_REASONS = new Set(["model_unavailable", "storage", "recovery"]);

function accountingOf(run: RunSnapshot): Rec {
  const b = ((run.request as { binding?: Rec } | undefined)?.binding ?? {}) as Rec;
  return {
    scope: run.scope,
    binding: {
      model: b.model,
      provider: b.provider,
      baseUrl: b.baseUrl,
      modelSourceUrl: b.modelSourceUrl,
      modelMode: b.modelMode,
      modelParameters: b.modelParameters,
      reasoningEffort: b.reasoningEffort ?? "auto",
    },
  };
}

function reportBindingOf(run: RunSnapshot): Rec | undefined {
  const b = ((run.request as { binding?: Rec } | undefined)?.binding ?? {}) as Rec;
  const provider = String(b.provider ?? "quorvanta");
  const model = String(b.model ?? run.config?.modelId ?? "");
  if (!REPORT_PROVIDER.test(provider) || !REPORT_MODEL.test(model)) return undefined;
  return { provider, model, accessMode: b.accessMode ?? "manual" };
}

const TASK_FIELDS = ["phase", "status", "mode", "reviewCount", "workScale", "contractRevision", "receiptCheckStatus", "requirementCount", "planRequired", "plan", "controlRepair", "fulfilledCount"];

function taskSummary(task: Rec): Rec {
  const out: Rec = {};
  for (const key of TASK_FIELDS) if (task[key] !== undefined) out[key] = task[key];
  const version = Number(task.version ?? 1);
  if (version >= 3 && task.completionMethod !== undefined) out.completionMethod = task.completionMethod;
  if (version >= 2 && Array.isArray(task.requirementStates)) out.requirementStates = (task.requirementStates as Rec[]).map((s) => ({ id: s?.id, status: s?.status }));
  return out;
}

// The questions as the chat shows them: the question's own words next to its id and state.
function questionSummary(q: Question): Rec {
  const args = (q.record.arguments ?? {}) as Rec;
  return {
    id: q.questionId,
    questionId: q.questionId,
    status: q.status,
    turnIndex: q.turnIndex,
    ...(typeof args.kind === "string" ? { kind: args.kind } : typeof q.record.kind === "string" ? { kind: q.record.kind } : {}),
    question: typeof args.question === "string" ? args.question : typeof q.record.question === "string" ? q.record.question : "",
    ...(typeof args.title === "string" ? { title: args.title } : {}),
    ...(Array.isArray(args.options) ? { options: args.options } : {}),
    ...(q.record.answer !== undefined ? { answer: q.record.answer } : {}),
  };
}

function completionStatusOf(run: RunSnapshot): string {
  if (run.state !== "completed") return "unverified";
  const task = run.task as Rec | null | undefined;
  if (task && ["response_delivery", "deferred_response"].includes(String(task.completionMethod))) return "response_delivered";
  if (task) return "task_reviewed";
  const checks = (run.config?.completion as { checks?: unknown[] } | undefined)?.checks;
  return Array.isArray(checks) && checks.length > 0 ? "requirements_verified" : "structural";
}

function repairingArguments(run: RunSnapshot): boolean {
  const task = run.task as Rec | null | undefined;
  const working = !task || task.phase === "work";
  return LIVE_STATES.has(run.state) && working && (run.pendingCalls ?? []).length === 0 && run.turns.at(-1)?.continuation === "retry_arguments";
}

function summaryOf(run: RunSnapshot, routes: Map<string, Route>): Rec {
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
    accounting: accountingOf(run),
  };
  if (run.executorId) {
    summary.executor = run.config?.executor ?? "foreground";
    const cwd = (run.request as { binding?: { cwd?: unknown } } | undefined)?.binding?.cwd;
    if (typeof cwd === "string" && cwd) summary.projectPath = cwd;
  }
  if (repairingArguments(run)) summary.repairingToolArguments = true;
  if (isResearchConfig(run.config?.research)) summary.research = { version: 1 };
  if (isValidSteering(run.steering)) summary.steering = run.steering;
  if (run.execution) summary.execution = run.execution;
  if (run.interruption) {
    summary.interruption = run.interruption;
    const message = (run.interruption as Rec).message;
    if (MESSAGE_REASONS.has(String((run.interruption as Rec).reason)) && typeof message === "string") summary.interruptionMessage = message.slice(0, 600);
  }
  if (run.interaction) summary.interaction = run.interaction;
  const questions = questionsOf(run);
  if (questions.length) summary.questions = questions.map(questionSummary);
  if (run.fileCheckpoint) summary.fileCheckpoint = run.fileCheckpoint;
  const lexPlan = lexPlanOfRun(run);
  if (lexPlan) summary.lexPlan = lexPlan;
  if (run.error?.code && CODE.test(run.error.code)) summary.errorCode = run.error.code;
  const reportBinding = reportBindingOf(run);
  if (reportBinding) summary.reportBinding = reportBinding;
  if ((run.state === "blocked" || run.state === "cancelled") && run.error?.code === "outcome_unknown") {
    const pending = run.pendingCalls?.[0];
    if (pending) summary.unknownEffect = { label: pendingLabel(run, routes), operationId: pending.operationId };
  }
  const task = run.task as Rec | null | undefined;
  if (task && typeof task === "object") summary.task = taskSummary(task);
  summary.completionStatus = completionStatusOf(run);
  return summary;
}

/** A research run's marker: exactly {version: 1}. */
export function isResearchConfig(value: unknown): boolean {
  return !!value && typeof value === "object" && !Array.isArray(value) && (value as { version?: unknown }).version === 1 && Object.keys(value).length === 1;
}
