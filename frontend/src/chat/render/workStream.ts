// What one answer's recorded executions look like to the user: rows, groups, outcome.
import { formatDuration, groupSummary, searchFoundText, type GroupCounts } from "./workText";

export interface Execution {
  id: string;
  kind: "tool" | "command" | "question" | "steering" | "phase" | "progress";
  command?: string;
  target?: string;
  input?: string;
  output?: string;
  status?: "inProgress" | "completed" | "failed";
  exitCode?: number | null;
  interrupted?: boolean;
  change?: { path: string; added?: number; removed?: number; isNew?: boolean };
  progress?: string;
  phase?: string;
  artifact?: unknown;
}

export type StepState = "live" | "done" | "failed" | "cancelled";
export type Outcome = "completed" | "failed" | "stopped" | "needs_input";

export interface StepRow {
  kind: string;
  state: StepState;
  label: string;
  entity: string;
}

const REFUSED = /(не применил|отказал|отклонил|refused|denied|policy forbids|запрещ)/i;

export function stepFailed(e: Execution): boolean {
  if (e.interrupted) return false;
  return e.status === "failed" || (typeof e.exitCode === "number" && e.exitCode !== 0);
}

export function stepState(e: Execution, streaming: boolean): StepState {
  if (e.status === "inProgress" || (!e.status && streaming)) return streaming ? "live" : "cancelled";
  if (e.interrupted) return "cancelled";
  if (stepFailed(e)) return "failed";
  return "done";
}

type Verbs = readonly [present: string, past: string, infinitive: string];

const TOOL_VERBS: Record<string, readonly [kind: string, verbs: Verbs]> = {
  project_job_status: ["command-status", ["Проверяет команду", "Проверил команду", "проверить команду"]],
  project_job_output: ["command-status", ["Читает вывод команды", "Прочитал вывод команды", "прочитать вывод команды"]],
  project_read_file: ["read", ["Читает", "Прочитал", "прочитать"]],
  project_list_files: ["list", ["Просматривает папку", "Просмотрел папку", "просмотреть папку"]],
  project_search: ["search", ["Ищет", "Искал", "искать"]],
  project_explore: ["explore", ["Исследует проект", "Исследовал проект", "исследовать проект"]],
  project_write_file: ["write", ["Записывает", "Записал", "записать"]],
  project_edit_file: ["edit", ["Изменяет", "Изменил", "изменить"]],
  project_make_dir: ["folder", ["Создаёт папку", "Создал папку", "создать папку"]],
  web_search: ["web-search", ["Ищет в интернете", "Искал", "искать в интернете"]],
  web_research: ["web-research", ["Исследует в интернете", "Исследовал тему", "исследовать тему"]],
  web_fetch: ["web-fetch", ["Открывает", "Открыл", "открыть"]],
  show_page: ["browser", ["Открывает страницу", "Открыл страницу", "открыть страницу"]],
  page_click: ["browser", ["Нажимает", "Нажал", "нажать"]],
  page_type: ["browser", ["Вводит", "Ввёл", "ввести"]],
  page_select_option: ["browser", ["Выбирает", "Выбрал", "выбрать"]],
  page_links: ["browser", ["Собирает ссылки", "Собрал ссылки", "собрать ссылки"]],
  page_elements: ["browser", ["Смотрит страницу", "Посмотрел страницу", "посмотреть страницу"]],
  page_text: ["browser", ["Смотрит страницу", "Посмотрел страницу", "посмотреть страницу"]],
  read_page: ["browser", ["Смотрит страницу", "Посмотрел страницу", "посмотреть страницу"]],
  read_shown_page: ["browser", ["Смотрит страницу", "Посмотрел страницу", "посмотреть страницу"]],
  browser_read: ["browser", ["Смотрит страницу", "Посмотрел страницу", "посмотреть страницу"]],
  velquin_update_plan: ["plan", ["Обновляет план", "Обновил план", "обновить план"]],
  velquin_wait: ["tool", ["Ждёт таймер", "Дождался таймера", "дождаться таймера"]],
  notes_create: ["note", ["Создаёт заметку", "Создал заметку", "создать заметку"]],
  notes_update: ["note", ["Обновляет заметку", "Обновил заметку", "обновить заметку"]],
  notes_read: ["note", ["Читает заметку", "Прочитал заметку", "прочитать заметку"]],
  notes_open: ["note", ["Читает заметку", "Прочитал заметку", "прочитать заметку"]],
  notes_list: ["note", ["Ищет заметки", "Посмотрел заметки", "посмотреть заметки"]],
  draw_create_diagram: ["draw", ["Создаёт доску", "Создал доску", "создать доску"]],
  draw_add_diagram: ["draw", ["Дополняет доску", "Дополнил доску", "дополнить доску"]],
  draw_read: ["draw", ["Читает доску", "Прочитал доску", "прочитать доску"]],
  draw_open: ["draw", ["Читает доску", "Прочитал доску", "прочитать доску"]],
  draw_list: ["draw", ["Смотрит доски", "Посмотрел доски", "посмотреть доски"]],
  memory_save: ["memory", ["Запоминает", "Запомнил", "запомнить"]],
  memory_search: ["memory", ["Ищет в памяти", "Поискал в памяти", "поискать в памяти"]],
  chats_search: ["memory", ["Ищет в памяти", "Поискал в памяти", "поискать в памяти"]],
  memory_read: ["memory", ["Читает из памяти", "Прочитал из памяти", "прочитать из памяти"]],
  source_list: ["source", ["Смотрит источники", "Посмотрел источники", "посмотреть источники"]],
  source_read: ["source", ["Читает документ", "Прочитал документ", "прочитать документ"]],
  document_read: ["source", ["Читает документ", "Прочитал документ", "прочитать документ"]],
  source_search: ["source", ["Ищет в документах", "Поискал в документах", "поискать в документах"]],
  document_search: ["source", ["Ищет в документах", "Поискал в документах", "поискать в документах"]],
  document_create: ["source", ["Создаёт документ", "Создал документ", "создать документ"]],
  plugin_install: ["plugin", ["Подключает плагин", "Подключил плагин", "подключить плагин"]],
  plugins_list: ["plugin", ["Смотрит каталог плагинов", "Посмотрел каталог плагинов", "посмотреть каталог плагинов"]],
};

/** The tool name without a server prefix ("server · tool"). */
export function toolName(command: string | undefined): { server: string; name: string } {
  const text = command ?? "";
  const dot = text.lastIndexOf("·");
  if (dot < 0) return { server: "", name: text.trim() };
  return { server: text.slice(0, dot).trim(), name: text.slice(dot + 1).trim() };
}

function countMatches(output: string | undefined): number | null {
  if (!output) return null;
  try {
    const parsed = JSON.parse(output) as unknown;
    if (Array.isArray(parsed)) return parsed.length;
    if (parsed && typeof parsed === "object") {
      const list = (parsed as { matches?: unknown; results?: unknown }).matches ?? (parsed as { results?: unknown }).results;
      if (Array.isArray(list)) return list.length;
    }
  } catch {
    /* plain text */
  }
  return null;
}

export function describeStep(e: Execution, streaming: boolean): StepRow {
  const state = stepState(e, streaming);
  const refused = state === "failed" && REFUSED.test(e.output ?? "");
  const entity = e.target ?? e.change?.path ?? "";
  if (e.kind === "command" || toolName(e.command).name === "project_run_command") {
    const label =
      state === "live" ? "Выполняется"
      : state === "cancelled" ? "Остановлено"
      : refused ? "Отклонено"
      : state === "failed"
        ? /остановлена по таймауту/.test(e.output ?? "") ? "Команда остановлена по таймауту"
          : typeof e.exitCode === "number" ? `Команда завершилась с ошибкой (код ${e.exitCode})` : "Команда завершилась с ошибкой"
        : "Выполнил";
    return { kind: "command", state, label, entity };
  }
  const { server, name } = toolName(e.command);
  const known = TOOL_VERBS[name] ?? (/make_dir$/.test(name) ? TOOL_VERBS.project_make_dir : undefined);
  if (known) {
    const [kind, [present, past, infinitive]] = known;
    let label =
      state === "live" ? present
      : state === "cancelled" ? "Остановлено"
      : refused ? "Отклонено"
      : state === "failed" ? `Не удалось ${infinitive}`
      : past;
    if (kind === "search" && state === "done") {
      const n = countMatches(e.output);
      label = n === null ? past : searchFoundText(n);
    }
    return { kind, state, label, entity };
  }
  const label =
    state === "live" ? `Используется:${server ? ` ${server}:` : ""} ${name}`.replace(/\s+/g, " ")
    : state === "cancelled" ? "Остановлено"
    : refused ? "Отклонено"
    : state === "failed" ? `Не удалось${server ? `: ${server}` : ""}`
    : server ? `${server} · ${name}` : name ? name : "Использовал инструмент";
  return { kind: "plugin", state, label, entity };
}

export function countGroup(execs: Execution[], reasoningMs = 0): GroupCounts {
  const c: GroupCounts = { commands: 0, reads: 0, writes: 0, searches: 0, tools: 0, reasoningMs, phases: 0 };
  for (const e of execs) {
    if (e.kind === "phase") c.phases++;
    else if (e.kind === "progress" || e.kind === "question" || e.kind === "steering") continue;
    else {
      const row = describeStep(e, false);
      if (row.kind === "command") c.commands++;
      else if (row.kind === "read") c.reads++;
      else if (row.kind === "write" || row.kind === "edit") c.writes++;
      else if (row.kind === "search" || row.kind === "web-search") c.searches++;
      else c.tools++;
    }
  }
  return c;
}

export { groupSummary };

export interface AnswerState {
  error?: boolean;
  cancelled?: boolean;
  runStatus?: string | null;
  text: string;
  questionPending?: boolean;
  execs: Execution[];
}

export function answerOutcome(a: AnswerState): Outcome {
  if (a.questionPending) return "needs_input";
  const work = a.execs.filter((e) => e.kind === "tool" || e.kind === "command");
  if (a.error || (!a.runStatus && !a.text.trim() && work.some(stepFailed))) return "failed";
  if (a.cancelled || (a.runStatus && a.runStatus !== "completed")) return "stopped";
  if (!a.text.trim() && work.some((e) => e.status === "inProgress")) return "stopped";
  return "completed";
}

/** The fold button of a finished answer's work. */
export function workHeader(outcome: Outcome, durationSeconds: number | null): string {
  const base = durationSeconds !== null && durationSeconds > 0 ? `Работал ${formatDuration(durationSeconds)}` : "Работал";
  if (outcome === "failed") return `${base} · с ошибкой`;
  if (outcome === "stopped") return `${base} · остановлено`;
  return base;
}

export function foldedByDefault(outcome: Outcome): boolean {
  return outcome === "completed";
}

/** The line after the stream, or null when the work completed. */
export function closingLine(outcome: Outcome, durationSeconds: number | null, execs: Execution[]): string | null {
  const failures = execs.filter((e) => (e.kind === "tool" || e.kind === "command") && stepFailed(e)).length;
  let line: string;
  if (outcome === "needs_input") line = "Ожидает вашего ответа";
  else if (outcome === "failed") line = "Работа прервалась";
  else if (outcome === "stopped") line = "Работа остановлена";
  else return failures ? `Ошибок: ${failures}` : null;
  if ((outcome === "failed" || outcome === "stopped") && durationSeconds)
    line += ` · за ${formatDuration(durationSeconds)}`;
  if (failures) line += ` · Ошибок: ${failures}`;
  return line;
}
