// Small Russian texts of an answer: plural forms, durations, counts, relative times.
import { MAX_CONTINUATIONS } from "../../agent/memoryCheckpoints";
import { displayLocale } from "../../i18n/translate";

/** One form for 1, 21…; a second for 2–4, 22–24…; a third otherwise (11–14 included). */
export function plural(n: number, one: string, few: string, many: string): string {
  const abs = Math.abs(Math.trunc(n));
  const last = abs % 10;
  const lastTwo = abs % 100;
  if (last === 1 && lastTwo !== 11) return one;
  if (last >= 2 && last <= 4 && (lastTwo < 12 || lastTwo > 14)) return few;
  return many;
}

export function formatDuration(seconds: number): string {
  const total = Math.max(0, Math.round(seconds));
  if (total < 60) return `${total} с`;
  if (total < 3600) {
    const m = Math.floor(total / 60);
    const s = total % 60;
    return s ? `${m} мин ${s} с` : `${m} мин`;
  }
  const h = Math.floor(total / 3600);
  const m = Math.floor((total % 3600) / 60);
  return m ? `${h} ч ${m} мин` : `${h} ч`;
}

export function formatTokens(n: number): string {
  if (n < 1000) return String(Math.round(n));
  if (n < 1_000_000) return `${(n / 1000).toFixed(1)}k`;
  return `${(n / 1_000_000).toFixed(2)}M`;
}

export function relativeTime(at: number, now: number): string {
  const diff = Math.max(0, now - at);
  const minutes = Math.floor(diff / 60_000);
  if (minutes < 1) return "только что";
  if (minutes < 60) return `${minutes} мин назад`;
  const hours = Math.floor(minutes / 60);
  if (hours < 24) return `${hours} ч назад`;
  const days = Math.floor(hours / 24);
  if (days === 1) return "вчера";
  if (days < 7) return `${days} дн назад`;
  return new Date(at).toLocaleDateString(displayLocale());
}

export interface GroupCounts {
  commands: number;
  reads: number;
  writes: number;
  searches: number;
  tools: number;
  /** Calls the user or the policy refused, and calls stopped before they ended: none of them ran. */
  declined: number;
  stopped: number;
  reasoningMs: number;
  phases: number;
}

// "выполнена 1 команда", "выполнено 2 команды", "выполнено 5 команд": the participle agrees with
// the noun where the count takes its singular, and is neuter otherwise. Word pieces of a phrase that
// the work-count rules translate whole, so the texts check passes them by.
const WORK_PARTS = {
  commands: [["выполнена", "выполнено"], ["команда", "команды", "команд"]],
  reads: [["прочитан", "прочитано"], ["файл", "файла", "файлов"]],
  writes: [["изменён", "изменено"], ["файл", "файла", "файлов"]],
  searches: [["выполнен", "выполнено"], ["поиск", "поиска", "поисков"]],
  tools: [["использован", "использовано"], ["инструмент", "инструмента", "инструментов"]],
  declined: [["отклонено", "отклонено"], ["действие", "действия", "действий"]],
  stopped: [["остановлено", "остановлено"], ["действие", "действия", "действий"]],
} as const;

const counted = (n: number, [done, noun]: (typeof WORK_PARTS)[keyof typeof WORK_PARTS]) =>
  `${plural(n, done[0], done[1], done[1])} ${n} ${plural(n, noun[0], noun[1], noun[2])}`;

/** The one-line summary of a group of steps. */
export function groupSummary(c: GroupCounts): string {
  const parts: string[] = [];
  for (const kind of ["commands", "reads", "writes", "searches", "tools", "declined", "stopped"] as const) {
    if (c[kind]) parts.push(counted(c[kind], WORK_PARTS[kind]));
  }
  if (c.reasoningMs >= 1000) parts.push(`Размышлял ${formatDuration(c.reasoningMs / 1000)}`);
  if (!parts.length) return c.phases ? "Определение и проверка задачи" : "";
  return parts
    .map((p, i) => (i === 0 ? p.charAt(0).toUpperCase() + p.slice(1) : p.charAt(0).toLowerCase() + p.slice(1)))
    .join(", ");
}

export function searchFoundText(n: number): string {
  if (n === 0) return "Ничего не найдено";
  return `Нашёл ${n} ${plural(n, "совпадение", "совпадения", "совпадений")}`;
}

/** The text shown when an answer has no prose. */
export function emptyAnswerText(usedTools: boolean, onlyReasoning: boolean): string {
  if (usedTools) return "Модель поработала инструментами, но не написала ответ. Нажмите «Повторить».";
  if (onlyReasoning)
    return "Модель закончила ход одним рассуждением, без ответа. Нажмите «Повторить» или уменьшите усилие рассуждения.";
  return "Модель не вернула ответ. Нажмите «Повторить».";
}

export interface DurationSources {
  /** The kernel run's active time. */
  activeMs?: unknown;
  /** The record's duration in seconds. */
  duration?: unknown;
  usageTotalMs?: unknown;
  startedAt?: unknown;
  finishedAt?: unknown;
}

const positive = (v: unknown): v is number => typeof v === "number" && Number.isFinite(v) && v > 0;

const wall = (s: DurationSources) =>
  positive(s.startedAt) && positive(s.finishedAt) && s.finishedAt > s.startedAt ? (s.finishedAt - s.startedAt) / 1000 : null;

/** How long an answer worked, in seconds: the first of the sources that knows. */
export function answerSeconds(s: DurationSources): number | null {
  if (positive(s.activeMs)) return s.activeMs / 1000;
  if (positive(s.duration)) return s.duration;
  if (positive(s.usageTotalMs)) return s.usageTotalMs / 1000;
  return wall(s);
}

/** A duration worth showing: one that rounds to at least a second. */
export const shownSeconds = (seconds: number | null): number | null => (seconds !== null && Math.round(seconds) >= 1 ? seconds : null);

/** The finished answer's footer: duration, output tokens and, past one, the rounds. */
export function answerFooter(seconds: number | null, outputTokens: number | null, rounds: number): string {
  const parts: string[] = [];
  const shown = shownSeconds(seconds);
  if (shown !== null) parts.push(formatDuration(shown));
  if (outputTokens) parts.push(`${formatTokens(outputTokens)} ${outputTokens < 1000 ? plural(Math.round(outputTokens), "токен", "токена", "токенов") : "токенов"}`);
  if (rounds > 1) parts.push(`${rounds} ${plural(rounds, "обращение", "обращения", "обращений")}`);
  return parts.join(" · ");
}

/**
 * What the engine did to carry the task on: step results moved into the task's memory, and the
 * automatic continuations after an answer cut at its limit (the latest of each).
 */
export function continuationNotes(agentEvents: unknown): string[] {
  const events = Array.isArray(agentEvents) ? (agentEvents as Array<{ stage?: unknown; checkpoints?: unknown; attempt?: unknown }>) : [];
  const latest = (stage: string, key: "checkpoints" | "attempt") => {
    for (let i = events.length - 1; i >= 0; i--) {
      const n = events[i]?.stage === stage ? events[i][key] : undefined;
      if (typeof n === "number" && Number.isFinite(n) && n > 0) return n;
    }
    return null;
  };
  const notes: string[] = [];
  const kept = latest("compacting", "checkpoints");
  if (kept !== null) notes.push(`Результаты шагов перенесены в память текущей задачи: ${kept}`);
  const attempt = latest("continuing", "attempt");
  if (attempt !== null) notes.push(`Автоматическое продолжение после лимита ответа: ${attempt}/${MAX_CONTINUATIONS}`);
  return notes;
}
