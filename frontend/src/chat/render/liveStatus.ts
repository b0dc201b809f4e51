// The line under a streaming answer: what the run is doing now, and the files the finished work changed.
import type { Execution } from "./workStream";
import { describeStep, stepFailed } from "./workStream";
import { plural } from "./workText";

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
  if (s.loadingPercent != null) return "Загрузка модели";
  return rotating(WORK, s.elapsedMs);
}

export function liveDetail(s: LiveState): string {
  if (s.runningStep?.target) return s.runningStep.target;
  if (s.loadingPercent != null) return `Загрузка модели: ${Math.round(s.loadingPercent)}%`;
  if (s.reasoningChars) return `Рассуждение: ${s.reasoningChars} символов`;
  return "Работает с запросом";
}

export interface ChangedFile {
  path: string;
  added: number | null;
  removed: number | null;
  isNew: boolean;
}

/** The completed steps' changes merged per file, in the order first changed. */
export function changedFiles(execs: Execution[]): ChangedFile[] {
  const byPath = new Map<string, ChangedFile>();
  for (const e of execs) {
    if (!e.change?.path || e.status !== "completed" || e.interrupted || stepFailed(e)) continue;
    const old = byPath.get(e.change.path);
    const add = (a: number | null | undefined, b: number | null | undefined) => (a == null || b == null ? null : a + b);
    byPath.set(e.change.path, {
      path: e.change.path,
      added: old ? add(old.added, e.change.added) : e.change.added ?? null,
      removed: old ? add(old.removed, e.change.removed) : e.change.removed ?? null,
      isNew: old ? old.isNew : !!e.change.isNew,
    });
  }
  return Array.from(byPath.values());
}

export function changedFilesHeader(files: ChangedFile[]): string {
  const added = files.reduce((n, f) => n + (f.added ?? 0), 0);
  const removed = files.reduce((n, f) => n + (f.removed ?? 0), 0);
  return `Изменённые файлы · ${files.length} ${plural(files.length, "файл", "файла", "файлов")} · +${added} −${removed}`;
}
