// The line under a streaming answer: what the run is doing now, and the files the finished work changed.
import type { DiffLine, Execution } from "./workStream";
import { describeStep, stepFailed } from "./workStream";
import { plural } from "./workText";
import type { TimelineItem } from "./segments";

const WORK = ["Работает над задачей", "Разбираюсь в деталях", "Обдумываю следующий шаг", "Пытаюсь вникнуть", "Собираю мысли", "Ищу подход к задаче", "Держу цель в фокусе"];
const CONTRACT = ["Определяю задачу", "Разбираюсь в запросе", "Уточняю цель"];
const REVIEW = ["Проверяю результат", "Сверяю с запросом", "Проверяю, всё ли учтено"];

function rotating(list: string[], elapsedMs: number): string {
  return list[Math.floor(Math.max(0, elapsedMs) / 8000) % list.length];
}

export interface LiveState {
  elapsedMs: number;
  approvalWaiting?: boolean;
  stage?: string | null;
  runningStep?: Execution | null;
  lastChannel?: "reasoning" | "tools" | "text" | null;
  loadingPercent?: number | null;
  reasoningChars?: number;
  lexReview?: boolean;
}

/** The label of the live status line, first match winning. */
export function liveLabel(s: LiveState): string {
  if (s.approvalWaiting) return "Ждёт вашего разрешения";
  switch (s.stage) {
    case "steering":
      return "Учитывает уточнение задачи";
    case "queued":
      return "Ожидает места в общей очереди";
    case "waiting_executor":
      return "Ожидает открытый интерфейс для следующего действия";
    case "waiting_permission":
      return "Ожидает вашего разрешения";
  }
  if (s.runningStep) {
    const row = describeStep(s.runningStep, true);
    return row.label || (row.kind === "command" ? "Выполняет команду" : "Вызывает инструмент");
  }
  switch (s.stage) {
    case "long_process":
      return "Выполняет длительную команду";
    case "waiting_model":
      return rotating(WORK, s.elapsedMs);
    case "retrying_model":
      return "Пауза перед повторной попыткой";
    case "repairing":
      return "Исправляет параметры действия";
    case "model_reasoning":
      return s.lexReview ? "Сверяет ТЗ с исходными требованиями" : rotating(WORK, s.elapsedMs);
    case "contract":
      return rotating(CONTRACT, s.elapsedMs);
    case "review":
      return rotating(REVIEW, s.elapsedMs);
    case "preparing_tools":
      return "Формирует вызов инструмента";
    case "continuing":
      return "Продолжает задачу после лимита ответа";
    case "compacting":
      return "Освобождает контекст для следующего шага";
  }
  if (s.lastChannel === "text") return "Пишет ответ";
  if (s.stage === "loading" || s.loadingPercent != null) return "Загрузка модели";
  return rotating(WORK, s.elapsedMs);
}

export function liveDetail(s: LiveState): string {
  const step = s.runningStep;
  if (step?.target || step?.command) return step.target || step.command!;
  if (s.loadingPercent != null) return `Загрузка модели: ${Math.round(s.loadingPercent)}%`;
  if (s.reasoningChars) return `Рассуждение: ${s.reasoningChars} символов`;
  return "Работает с запросом";
}

type Channel = NonNullable<LiveState["lastChannel"]>;

/** The model's last channel, read from where the streamed text ends. */
export function lastChannel(timeline: TimelineItem[], execs: Execution[]): Channel | null {
  const last = timeline[timeline.length - 1];
  if (!last) return null;
  if (last.type === "think") return last.open ? "reasoning" : null;
  if (last.type === "text") return "text";
  return execs.some((e) => e.status === "inProgress") ? "tools" : null;
}

type Rec = Record<string, unknown>;
const WAITING = new Set(["queued", "waiting_executor", "waiting_permission", "steering"]);
// the engine statuses the line names; anything else it reports reads as work
const STATUSES = new Set(["loading", "compacting", "continuing", "retrying_model", "waiting_model"]);

/** What the turn reports it is doing: a model's load or prompt reading, or the engine's status. */
export interface TurnPhase {
  stage: string;
  percent?: number;
}

/** The stage a phase report stands for; the prompt's reading is waiting for the model. */
function phaseStage(phase: TurnPhase | null | undefined): string | null {
  if (!phase) return null;
  if (phase.stage === "prompt") return "waiting_model";
  return STATUSES.has(phase.stage) ? phase.stage : null;
}

/** The percent of a model's load, while one is reported. */
export function loadingPercent(phase: TurnPhase | null | undefined): number | null {
  return phase?.stage === "loading" && typeof phase.percent === "number" ? phase.percent : null;
}

/**
 * The stage of a live answer: the kernel run's activity state first, then argument repair, the
 * task's phase and the model's last channel, then what the turn reports; "waiting_model" before
 * anything arrived.
 */
export function liveStage(agentRun: unknown, channel: Channel | null, anything: boolean, reports: TurnPhase | null = null): { stage: string | null; lexReview: boolean } {
  const run = (agentRun ?? null) as Rec | null;
  const activity = String((run?.activity as Rec | undefined)?.state ?? "");
  const task = String((run?.task as Rec | undefined)?.phase ?? "");
  const lexReview = task === "review" && !!run?.lexPlan;
  if (WAITING.has(activity)) return { stage: activity, lexReview };
  if (run?.repairingToolArguments === true) return { stage: "repairing", lexReview };
  if (lexReview && channel === "reasoning") return { stage: "model_reasoning", lexReview };
  if ((task === "contract" || task === "review") && channel !== "text") return { stage: task, lexReview };
  if (channel === "reasoning") return { stage: "model_reasoning", lexReview };
  if (channel === "tools") return { stage: "preparing_tools", lexReview };
  const reported = channel === "text" ? null : phaseStage(reports);
  if (reported) return { stage: reported, lexReview };
  if (!anything) return { stage: "waiting_model", lexReview };
  return { stage: null, lexReview };
}

export interface ChangedFile {
  path: string;
  added: number | null;
  removed: number | null;
  isNew: boolean;
  lines: DiffLine[];
  more: number;
}

const sum = (a: number | null, b: number | null | undefined) => (a === null || b == null ? null : a + b);

/** The completed steps' changes merged per file, in the order first changed. */
export function changedFiles(execs: Execution[]): ChangedFile[] {
  const byPath = new Map<string, ChangedFile>();
  for (const e of execs) {
    const c = e.change;
    if (!c?.path || e.status !== "completed" || e.interrupted || stepFailed(e)) continue;
    const lines = Array.isArray(c.lines) ? c.lines : [];
    const more = typeof c.more === "number" && c.more > 0 ? c.more : 0;
    const old = byPath.get(c.path);
    byPath.set(c.path, {
      path: c.path,
      added: old ? sum(old.added, c.added) : c.added ?? null,
      removed: old ? sum(old.removed, c.removed) : c.removed ?? null,
      // the kernel's receipt says "new" by having no file before it
      isNew: old ? old.isNew : c.isNew ?? c.beforeSha256 === null,
      lines: old ? [...old.lines, ...lines] : lines,
      more: (old?.more ?? 0) + more,
    });
  }
  return Array.from(byPath.values());
}

/** The card's head: the line counts only when every file has them, so that unknown counts never read as "+0 −0". */
export function changedFilesHeader(files: ChangedFile[]): string {
  const count = `${files.length} ${plural(files.length, "файл", "файла", "файлов")}`;
  if (files.some((f) => f.added === null || f.removed === null)) return `Изменённые файлы · ${count}`;
  const added = files.reduce((n, f) => n + (f.added ?? 0), 0);
  const removed = files.reduce((n, f) => n + (f.removed ?? 0), 0);
  return `Изменённые файлы · ${count} · +${added} −${removed}`;
}

/** Directory and name of a changed path. */
export function splitPath(path: string): { dir: string; name: string } {
  const at = path.lastIndexOf("/");
  return at < 0 ? { dir: "", name: path } : { dir: path.slice(0, at + 1), name: path.slice(at + 1) };
}
