// What one answer's recorded executions look like to the user: rows, groups, outcome.
import { formatDuration, groupSummary, plural, searchFoundText, shownSeconds, type GroupCounts } from "./workText";

export interface Execution {
  id: string;
  kind: "tool" | "command" | "question" | "steering" | "phase" | "progress";
  command?: string;
  target?: string;
  input?: string;
  output?: string;
  status?: "inProgress" | "completed" | "failed" | "pending";
  exitCode?: number | null;
  interrupted?: boolean;
  /** The user or the access policy refused the call: it never ran. */
  declined?: boolean;
  cwd?: string;
  change?: FileChange;
  progress?: string;
  phase?: string;
  summary?: string | string[];
  body?: string;
  title?: string;
  questionId?: string;
  truncated?: boolean;
  webSearch?: unknown;
  webResearch?: unknown;
  webSource?: unknown;
  artifact?: unknown;
}

export interface DiffLine {
  type: "added" | "removed" | "context";
  text: string;
  oldNo?: number;
  newNo?: number;
}

/** What a file write or edit changed: line counts and a preview of the changed lines. */
export interface FileChange {
  path: string;
  added?: number;
  removed?: number;
  isNew?: boolean;
  /** Null when the file was not there before the step. */
  beforeSha256?: string | null;
  lines?: DiffLine[];
  more?: number;
}

export type StepState = "live" | "done" | "failed" | "cancelled";
export type Outcome = "completed" | "failed" | "stopped" | "needs_input";

export interface Section {
  title: string;
  kind: "text" | "list" | "code" | "error";
  text?: string;
  items?: string[];
  /** The items are the system's own texts (a phase's summary), translated as the page's are. */
  ours?: boolean;
}

/** A step as one row: what it does or did, on what, and what it shows when opened. */
export interface StepRow {
  kind: string;
  state: StepState;
  label: string;
  entity: string;
  mono: string;
  /** Seconds, when the step says how long it ran. */
  time: number | null;
  error: string | null;
  meta: string[];
  sections: Section[];
}

const sameItems = (a: string[] | undefined, b: string[] | undefined) => a === b || (!!a && !!b && a.length === b.length && a.every((x, i) => x === b[i]));
const sameSection = (a: Section, b: Section) => a.title === b.title && a.kind === b.kind && a.text === b.text && sameItems(a.items, b.items);

/** Whether two rows show the same thing: a live answer describes every step anew on each update. */
export function sameStepRow(a: StepRow, b: StepRow): boolean {
  return (
    a === b ||
    (a.kind === b.kind && a.state === b.state && a.label === b.label && a.entity === b.entity && a.mono === b.mono && a.time === b.time && a.error === b.error &&
      sameItems(a.meta, b.meta) && a.sections.length === b.sections.length && a.sections.every((s, i) => sameSection(s, b.sections[i])))
  );
}

// the approval's own refusals: the user said no (again), or the policy forbids the tool
const REFUSED = /(Пользователь (уже )?(не разрешил|не применил|отклонил)|запрещ\S* политикой|refused by the user|user (declined|refused))/i;
const SHOWN_OUTPUT = 4000;

const endedBadly = (e: Execution) => e.status === "failed" || (typeof e.exitCode === "number" && e.exitCode !== 0);

/** The call was refused, by the user or the access policy, and so never ran. */
export function stepRefused(e: Execution): boolean {
  if (e.interrupted) return false;
  return e.declined === true || (endedBadly(e) && REFUSED.test(e.output ?? ""));
}

/** The call ran and failed: neither stopped nor refused. */
export function stepFailed(e: Execution): boolean {
  return !e.interrupted && !stepRefused(e) && endedBadly(e);
}

export function stepState(e: Execution, streaming: boolean): StepState {
  if (e.status === "inProgress" || e.status === "pending" || (!e.status && streaming)) return streaming ? "live" : "cancelled";
  if (e.interrupted || stepRefused(e)) return "cancelled";
  if (stepFailed(e)) return "failed";
  return "done";
}

// a call that did not run: refused, or stopped before or while it ran
const notRunLabel = (e: Execution) => (stepRefused(e) ? "Отклонено" : "Остановлено");

type Verbs = readonly [present: string, past: string, infinitive: string];

const SEE_PAGE: Verbs = ["Смотрит страницу", "Посмотрел страницу", "посмотреть страницу"];
const READ_NOTE: Verbs = ["Читает заметку", "Прочитал заметку", "прочитать заметку"];
const READ_BOARD: Verbs = ["Читает доску", "Прочитал доску", "прочитать доску"];
const SEARCH_MEMORY: Verbs = ["Ищет в памяти", "Поискал в памяти", "поискать в памяти"];
const READ_DOC: Verbs = ["Читает документ", "Прочитал документ", "прочитать документ"];
const SEARCH_DOCS: Verbs = ["Ищет в документах", "Поискал в документах", "поискать в документах"];

const TOOL_VERBS: Record<string, readonly [kind: string, verbs: Verbs]> = {
  tools_load: ["tools", ["Загружает инструменты", "Загрузил инструменты:", "загрузить инструменты"]],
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
  page_elements: ["browser", SEE_PAGE],
  page_text: ["browser", SEE_PAGE],
  read_page: ["browser", SEE_PAGE],
  read_shown_page: ["browser", SEE_PAGE],
  browser_read: ["browser", SEE_PAGE],
  velquin_update_plan: ["plan", ["Обновляет план", "Обновил план", "обновить план"]],
  velquin_wait: ["tool", ["Ждёт таймер", "Дождался таймера", "дождаться таймера"]],
  lex_plan_read: ["lex", ["Читает план в LEX", "Прочитал план в LEX", "прочитать план в LEX"]],
  lex_plan_propose: ["lex", ["Публикует план в LEX", "Опубликовал план в LEX", "опубликовать план в LEX"]],
  lex_plan_patch: ["lex", ["Правит план в LEX", "Поправил план в LEX", "поправить план в LEX"]],
  lex_open: ["lex", ["Открывает план в LEX", "Открыл план в LEX", "открыть план в LEX"]],
  lex_propose: ["lex", ["Предлагает договорённость в LEX", "Предложил договорённость в LEX", "предложить договорённость в LEX"]],
  notes_create: ["note", ["Создаёт заметку", "Создал заметку", "создать заметку"]],
  notes_update: ["note", ["Обновляет заметку", "Обновил заметку", "обновить заметку"]],
  notes_read: ["note", READ_NOTE],
  notes_open: ["note", READ_NOTE],
  notes_list: ["note", ["Ищет заметки", "Посмотрел заметки", "посмотреть заметки"]],
  draw_create_diagram: ["draw", ["Создаёт доску", "Создал доску", "создать доску"]],
  draw_add_diagram: ["draw", ["Дополняет доску", "Дополнил доску", "дополнить доску"]],
  draw_read: ["draw", READ_BOARD],
  draw_open: ["draw", READ_BOARD],
  draw_list: ["draw", ["Смотрит доски", "Посмотрел доски", "посмотреть доски"]],
  memory_save: ["memory", ["Запоминает", "Запомнил", "запомнить"]],
  memory_search: ["memory", SEARCH_MEMORY],
  chats_search: ["memory", SEARCH_MEMORY],
  memory_read: ["memory", ["Читает из памяти", "Прочитал из памяти", "прочитать из памяти"]],
  source_list: ["source", ["Смотрит источники", "Посмотрел источники", "посмотреть источники"]],
  source_read: ["source", READ_DOC],
  document_read: ["source", READ_DOC],
  source_search: ["source", SEARCH_DOCS],
  document_search: ["source", SEARCH_DOCS],
  document_create: ["source", ["Создаёт документ", "Создал документ", "создать документ"]],
  plugin_install: ["plugin", ["Подключает плагин", "Подключил плагин", "подключить плагин"]],
  plugins_list: ["plugin", ["Смотрит каталог плагинов", "Посмотрел каталог плагинов", "посмотреть каталог плагинов"]],
};
const OTHER_LEX: Verbs = ["Смотрит LEX", "Посмотрел LEX", "посмотреть LEX"];
const ENTITY_KINDS = new Set(["read", "write", "edit", "list", "folder", "note", "source", "draw"]);

/** The tool name without a server prefix ("server · tool"). */
export function toolName(command: string | undefined): { server: string; name: string } {
  const text = command ?? "";
  const dot = text.lastIndexOf("·");
  if (dot < 0) return { server: "", name: text.trim() };
  return { server: text.slice(0, dot).trim(), name: text.slice(dot + 1).trim() };
}

function knownTool(name: string): readonly [string, Verbs] | undefined {
  if (TOOL_VERBS[name]) return TOOL_VERBS[name];
  if (/make_?dir/.test(name)) return TOOL_VERBS.project_make_dir;
  if (name.startsWith("lex_")) return ["lex", OTHER_LEX];
  return undefined;
}

function json(text: string | undefined): unknown {
  if (!text) return undefined;
  try {
    return JSON.parse(text) as unknown;
  } catch {
    return undefined;
  }
}

const rec = (v: unknown): Record<string, unknown> | null => (v && typeof v === "object" && !Array.isArray(v) ? (v as Record<string, unknown>) : null);
const str = (v: unknown): string | null => (typeof v === "string" && v ? v : null);

function countMatches(output: string | undefined): number | null {
  const parsed = json(output);
  if (Array.isArray(parsed)) return parsed.length;
  const o = rec(parsed);
  if (o) {
    if (typeof o.count === "number") return o.count;
    const list = o.matches ?? o.results;
    if (Array.isArray(list)) return list.length;
  }
  return null;
}

function cut(text: string, max: number): string {
  return text.length > max ? text.slice(0, max) + "…" : text;
}

export interface CommandResult {
  command: string | null;
  exitCode: number | null;
  seconds: number | null;
  timedOut: boolean;
  output: string;
}

/** The command result form: "$ command", a line in parentheses, a blank line, then the output. */
export function commandResult(output: string | undefined): CommandResult {
  const text = output ?? "";
  const lines = text.split("\n");
  if (!lines[0]?.startsWith("$ ")) return { command: null, exitCode: null, seconds: null, timedOut: false, output: text };
  const command = lines[0].slice(2);
  const status = /^\((.*)\)$/.exec(lines[1] ?? "")?.[1] ?? null;
  if (status === null) return { command, exitCode: null, seconds: null, timedOut: false, output: lines.slice(1).join("\n") };
  const timeout = /остановлена по таймауту через ([\d.,]+) с/.exec(status);
  const exit = /код выхода (-?\d+|—), ([\d.,]+) с/.exec(status);
  const seconds = Number((timeout?.[1] ?? exit?.[2] ?? "").replace(",", "."));
  const rest = lines.slice(2);
  if (rest[0] === "") rest.shift();
  return {
    command,
    exitCode: exit && exit[1] !== "—" ? Number(exit[1]) : null,
    seconds: Number.isFinite(seconds) && (timeout || exit) ? seconds : null,
    timedOut: !!timeout,
    output: rest.join("\n"),
  };
}

function commandText(e: Execution, parsed: CommandResult): string {
  if (parsed.command) return parsed.command;
  const input = rec(json(e.input));
  return str(input?.command) ?? e.target ?? (e.kind === "command" ? (e.command ?? "") : "");
}

function describeCommand(e: Execution, state: StepState): StepRow {
  const parsed = commandResult(e.output);
  const command = commandText(e, parsed);
  const code = typeof e.exitCode === "number" ? e.exitCode : parsed.exitCode;
  const failedLabel = parsed.timedOut
    ? "Команда остановлена по таймауту"
    : typeof code === "number" ? `Команда завершилась с ошибкой (код ${code})` : "Команда завершилась с ошибкой";
  const label =
    state === "live" ? "Выполняется"
    : state === "cancelled" ? notRunLabel(e)
    : state === "failed" ? failedLabel
    : "Выполнил";
  const firstLine = command.split("\n")[0] ?? "";
  const sections: Section[] = [];
  if (command) sections.push({ title: "Команда", kind: "code", text: command });
  if (parsed.output.trim()) sections.push({ title: "Вывод", kind: "code", text: cut(parsed.output, SHOWN_OUTPUT) });
  // the row shows the time on its own
  const meta: string[] = [];
  if (typeof code === "number" || parsed.command) meta.push(`Код возврата: ${code ?? "—"}`);
  return {
    kind: "command",
    state,
    label,
    // the first line names the program already: a live row that named it again read "/bin/bash /bin/bash -lc …"
    entity: "",
    mono: cut(firstLine, 72),
    time: parsed.seconds,
    error: state === "failed" ? failedLabel : null,
    meta,
    sections,
  };
}

function webSearchLines(e: Execution): string[] {
  const record = rec(e.webSearch) ?? rec(json(e.output));
  const list = record?.results ?? record?.sources ?? (Array.isArray(json(e.output)) ? json(e.output) : null);
  if (!Array.isArray(list)) return [];
  const lines: string[] = [];
  for (const raw of list) {
    const r = rec(raw);
    const url = str(r?.url);
    if (!url) continue;
    let host = url;
    try {
      host = new URL(url).host;
    } catch {
      /* shown as given */
    }
    lines.push(`${str(r?.title) ?? url} — ${host}`);
    if (lines.length === 8) break;
  }
  return lines;
}

function planSections(e: Execution): { label: string | null; sections: Section[] } {
  const input = rec(json(e.input));
  const steps = Array.isArray(input?.plan) ? input.plan : Array.isArray(input?.steps) ? input.steps : null;
  const reason = str(input?.explanation) ?? str(input?.reason);
  if (!steps) return { label: null, sections: reason ? [{ title: "Причина изменения", kind: "text", text: reason }] : [] };
  const items: string[] = [];
  let done = 0;
  for (const raw of steps) {
    const s = rec(raw);
    const title = str(s?.step) ?? str(s?.title) ?? str(raw) ?? "";
    const status = str(s?.status) ?? "";
    if (status === "completed" || status === "done") done++;
    const mark = status === "completed" || status === "done" ? "✓" : status === "in_progress" ? "→" : "·";
    items.push(`${mark} ${title}`);
  }
  const sections: Section[] = [{ title: "Этапы", kind: "list", items }];
  if (reason) sections.push({ title: "Причина изменения", kind: "text", text: reason });
  const total = steps.length;
  return { label: total ? `Обновил план: ${done}/${total} ${plural(total, "этап", "этапа", "этапов")}` : null, sections };
}

function toolsLoadLabel(e: Execution, state: StepState): string | null {
  const input = rec(json(e.input));
  const query = str(input?.query);
  if (query) return state === "live" ? "Ищет инструменты" : state === "done" ? "Искал инструменты" : null;
  if (state !== "done") return null;
  const names = Array.isArray(input?.names) ? input.names.filter((n): n is string => typeof n === "string") : [];
  if (!names.length) return "Загрузил инструменты";
  const shown = names.slice(0, 4).join(", ");
  return `Загрузил инструменты: ${shown}${names.length > 4 ? ` +${names.length - 4}` : ""}`;
}

function researchSections(e: Execution): { empty: boolean; sections: Section[] } {
  const r = rec(e.webResearch) ?? rec(json(e.output));
  const summary = str(r?.summary);
  const claims = Array.isArray(r?.claims) ? r.claims : [];
  const limits = Array.isArray(r?.limitations) ? r.limitations.filter((l): l is string => typeof l === "string") : str(r?.limitations) ? [r!.limitations as string] : [];
  const sections: Section[] = [];
  if (summary) sections.push({ title: "Выжимка", kind: "text", text: cut(summary, SHOWN_OUTPUT) });
  if (limits.length) sections.push({ title: "Ограничения", kind: "list", items: limits });
  return { empty: !!r && !claims.length && !summary, sections };
}

function webFetchSections(e: Execution): Section[] {
  const source = rec(e.webSource) ?? rec(json(e.output));
  const url = str(source?.url) ?? e.target ?? null;
  const text = str(source?.text) ?? str(source?.content) ?? (source ? null : e.output ?? null);
  const sections: Section[] = [];
  if (url) sections.push({ title: "Адрес", kind: "text", text: url });
  if (text) sections.push({ title: "Содержимое", kind: "text", text: cut(text, SHOWN_OUTPUT) });
  return sections;
}

function resultSections(kind: string, e: Execution, state: StepState): Section[] {
  const sections: Section[] = [];
  const output = e.output ?? "";
  if (state === "failed") {
    if (output.trim()) sections.push({ title: "Ошибка", kind: "error", text: cut(output, SHOWN_OUTPUT) });
    return sections;
  }
  if (output.trim()) sections.push({ title: kind === "search" ? "Найдено" : "Результат", kind: "code", text: cut(output, SHOWN_OUTPUT) });
  return sections;
}

/** A tool's server as shown, when it is not one of this program's own. */
function serverOf(e: Execution, fromCommand: string): string {
  if (fromCommand) return fromCommand;
  return e.cwd && !e.cwd.startsWith("velquin") ? e.cwd : "";
}

export function describeStep(e: Execution, streaming: boolean): StepRow {
  const state = stepState(e, streaming);
  const { server: named, name } = toolName(e.command);
  if (e.kind === "command" || name === "project_run_command") return describeCommand(e, state);
  const known = knownTool(name);
  const base: StepRow = { kind: "plugin", state, label: "", entity: "", mono: "", time: null, error: null, meta: [], sections: [] };
  if (!known) {
    const server = serverOf(e, named);
    const title = e.title ?? name;
    base.label =
      state === "live" ? (server ? `Используется: ${server}: ${title}` : `Используется: ${title}`)
      : state === "cancelled" ? notRunLabel(e)
      : state === "failed" ? `Не удалось${server ? `: ${server}` : ""}`
      : server ? `${server} · ${name}` : name ? name : "Использовал инструмент";
    base.mono = e.target ?? "";
    base.sections = resultSections("plugin", e, state);
    base.error = state === "failed" ? base.label : null;
    return base;
  }
  const [kind, [present, past, infinitive]] = known;
  const row: StepRow = { ...base, kind };
  row.label =
    state === "live" ? present
    : state === "cancelled" ? notRunLabel(e)
    : state === "failed" ? `Не удалось ${infinitive}`
    : past;
  if (state === "failed") row.error = row.label;
  const target = e.target ?? e.change?.path ?? "";
  if (ENTITY_KINDS.has(kind)) row.entity = target;
  else if (kind === "search" || kind === "web-search") row.entity = target ? `«${cut(target, 80)}»` : "";
  else row.mono = target;
  row.sections = resultSections(kind, e, state);
  if (kind === "search" && state === "done") {
    const n = countMatches(e.output);
    row.label = n === null ? past : searchFoundText(n);
  }
  if (kind === "write" && e.change?.added != null) row.meta.push(`+${e.change.added}`);
  if (kind === "edit" && e.change) {
    if (e.change.added != null) row.meta.push(`+${e.change.added}`);
    if (e.change.removed != null) row.meta.push(`−${e.change.removed}`);
  }
  if (kind === "tools") row.label = toolsLoadLabel(e, state) ?? row.label;
  if (kind === "plan") {
    const plan = planSections(e);
    if (state === "done" && plan.label) row.label = plan.label;
    if (state !== "failed") row.sections = [...plan.sections, ...row.sections];
  }
  if (kind === "web-search" && state === "done") {
    const lines = webSearchLines(e);
    if (lines.length) row.sections = [{ title: "Источники", kind: "list", items: lines }];
  }
  if (kind === "web-research" && state !== "failed") {
    const research = researchSections(e);
    if (state === "done" && research.empty) row.label = "Исследование: недостаточно данных";
    if (research.sections.length) row.sections = research.sections;
  }
  if (kind === "web-fetch" && state !== "failed") row.sections = webFetchSections(e);
  return row;
}

/** The reasoning row: tokens estimated from the characters while it streams. */
export function describeReasoning(text: string, live: boolean): StepRow {
  const tokens = Math.max(1, Math.round(text.length / 4));
  return {
    kind: "reasoning",
    state: live ? "live" : "done",
    label: live ? `Размышляет ≈${tokens}` : "Размышлял",
    entity: "",
    mono: "",
    time: null,
    error: null,
    meta: [],
    sections: text.trim() ? [{ title: "Рассуждение", kind: "text", text }] : [],
  };
}

const PHASE_LABELS: Record<string, Record<StepState, string>> = {
  contract: { live: "Определяю задачу", done: "Задача определена", failed: "Не удалось определить задачу", cancelled: "Не удалось определить задачу" },
  review: { live: "Проверяю результат", done: "Результат проверен", failed: "Не удалось проверить результат", cancelled: "Не удалось проверить результат" },
};

export function describePhase(e: Execution, streaming: boolean, reasoning = ""): StepRow {
  const state = stepState(e, streaming);
  const review = e.phase === "review";
  const lines = Array.isArray(e.summary) ? e.summary.filter((s): s is string => typeof s === "string") : typeof e.summary === "string" ? e.summary.split("\n").filter(Boolean) : [];
  const sections: Section[] = [];
  if (lines.length) sections.push({ title: review ? "Итоги проверки" : "Определение задачи", kind: "list", items: lines, ours: true });
  if (reasoning.trim()) sections.push({ title: "Рассуждение", kind: "text", text: reasoning });
  return {
    kind: "phase",
    state,
    label: PHASE_LABELS[review ? "review" : "contract"][state],
    entity: "",
    mono: "",
    time: null,
    error: state === "failed" ? PHASE_LABELS[review ? "review" : "contract"].failed : null,
    meta: [],
    sections,
  };
}

/** A group's counts: what ran by its kind, and apart from it what was refused or stopped. */
export function countGroup(execs: Execution[], reasoningMs = 0, streaming = false): GroupCounts {
  const c: GroupCounts = { commands: 0, reads: 0, writes: 0, searches: 0, tools: 0, declined: 0, stopped: 0, reasoningMs, phases: 0 };
  for (const e of execs) {
    if (e.kind === "phase") c.phases++;
    else if (e.kind === "progress" || e.kind === "question" || e.kind === "steering") continue;
    else {
      const row = describeStep(e, streaming);
      if (row.state === "cancelled") {
        if (stepRefused(e)) c.declined++;
        else c.stopped++;
      } else if (row.kind === "command") c.commands++;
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
  /** The kernel run's state, when the answer has a run. */
  runStatus?: string | null;
  /** The run is paused or otherwise interrupted and waits to be continued. */
  interrupted?: boolean;
  text: string;
  questionPending?: boolean;
  execs: Execution[];
}

const isWork = (e: Execution) => e.kind === "tool" || e.kind === "command";

export function answerOutcome(a: AnswerState): Outcome {
  if (a.questionPending) return "needs_input";
  const work = a.execs.filter(isWork);
  if (a.error || (!a.runStatus && !a.text.trim() && work.some(stepFailed))) return "failed";
  if (a.cancelled || a.interrupted || (a.runStatus && a.runStatus !== "completed")) return "stopped";
  if (!a.text.trim() && work.some((e) => e.status === "inProgress")) return "stopped";
  return "completed";
}

/** The fold button of a finished answer's work. */
export function workHeader(outcome: Outcome, durationSeconds: number | null): string {
  const shown = shownSeconds(durationSeconds);
  const base = shown !== null ? `Работал ${formatDuration(shown)}` : "Работал";
  if (outcome === "failed") return `${base} · с ошибкой`;
  if (outcome === "stopped") return `${base} · остановлено`;
  return base;
}

export function foldedByDefault(outcome: Outcome): boolean {
  return outcome === "completed";
}

/** The line after the stream, or null when the work completed. */
export function closingLine(outcome: Outcome, durationSeconds: number | null, execs: Execution[]): string | null {
  const failures = execs.filter((e) => isWork(e) && stepFailed(e)).length;
  let line: string;
  if (outcome === "needs_input") line = "Ожидает вашего ответа";
  else if (outcome === "failed") line = "Работа прервалась";
  else if (outcome === "stopped") line = "Работа остановлена";
  else return failures ? `Ошибок: ${failures}` : null;
  const shown = shownSeconds(durationSeconds);
  if ((outcome === "failed" || outcome === "stopped") && shown !== null) line += ` · за ${formatDuration(shown)}`;
  if (failures) line += ` · Ошибок: ${failures}`;
  return line;
}
