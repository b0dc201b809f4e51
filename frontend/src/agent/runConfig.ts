import { AgentError } from "./agentError";
import { isBuiltInServer, TOOLS_LOAD, type ToolEntry } from "./toolRegistry";
import { READ_HISTORY, READ_RESULT, SEARCH_HISTORY } from "./journalTools";

export type ProfileId = "development" | "research" | "general";

export interface AgentProfile {
  id: ProfileId;
  label: "Development" | "Research" | "General";
  reason: string;
  version: 1;
}

export interface ExecutionBudget {
  version: 2;
  profile: string;
  modelRequests: number;
  httpAttempts: number;
  activeMs: number;
  totalTokens: number;
  spendRub?: number;
}

const PROFILES: Record<"normal-v2" | "long-v2", Omit<ExecutionBudget, "version" | "profile">> = {
  "normal-v2": { modelRequests: 64, httpAttempts: 192, activeMs: 60 * 60_000, totalTokens: 4_000_000 },
  "long-v2": { modelRequests: 256, httpAttempts: 768, activeMs: 480 * 60_000, totalTokens: 32_000_000 },
};
const V1_PROFILES = new Set(["normal-v1", "long-v1"]);
const V2_PROFILES = new Set(["normal-v1", "long-v1", "normal-v2", "long-v2", "custom-v1"]);
const BUDGET_KEYS = new Set(["version", "profile", "modelRequests", "httpAttempts", "activeMs", "totalTokens", "spendRub"]);
const COUNT_KEYS = ["modelRequests", "httpAttempts", "activeMs", "totalTokens"] as const;

function invalidBudget(): AgentError {
  return new AgentError("invalid_budget", "Некорректные лимиты задачи.");
}

export function checkUserBudget(value: unknown): Record<string, unknown> | null {
  if (value === undefined || value === null) return null;
  if (typeof value !== "object" || Array.isArray(value)) throw invalidBudget();
  const budget = value as Record<string, unknown>;
  if (!Object.keys(budget).every((k) => BUDGET_KEYS.has(k))) throw invalidBudget();
  const profiles = budget.version === 1 ? V1_PROFILES : budget.version === 2 ? V2_PROFILES : null;
  if (!profiles || typeof budget.profile !== "string" || !profiles.has(budget.profile)) throw invalidBudget();
  for (const key of COUNT_KEYS) {
    const n = budget[key];
    if (n !== undefined && !(Number.isSafeInteger(n) && (n as number) > 0)) throw invalidBudget();
  }
  if (budget.spendRub !== undefined && !(typeof budget.spendRub === "number" && Number.isFinite(budget.spendRub) && budget.spendRub >= 0)) {
    throw invalidBudget();
  }
  return budget;
}

// The chat's limits laid over a profile's: what the user set wins, the rest comes from the profile.
export function normalizeBudget(user: unknown, provider: string | undefined, base: "normal-v2" | "long-v2" = "normal-v2"): ExecutionBudget {
  const checked = checkUserBudget(user);
  const name = checked && typeof checked.profile === "string" && checked.profile.startsWith("long") ? "long-v2" : base;
  const values = { ...PROFILES[name] };
  if (provider === "gigachat") values.httpAttempts *= 4;
  const budget: ExecutionBudget = { version: 2, profile: name, ...values };
  if (!checked) return budget;
  budget.profile = checked.version === 1 ? "custom-v1" : (checked.profile as string);
  for (const key of COUNT_KEYS) if (checked[key] !== undefined) budget[key] = checked[key] as number;
  if (checked.httpAttempts === undefined && checked.modelRequests !== undefined) budget.httpAttempts = checked.modelRequests as number;
  if (checked.spendRub !== undefined) budget.spendRub = checked.spendRub as number;
  return budget;
}

// JavaScript's \b and \w know only ASCII; Russian words need Unicode boundaries.
const BOUNDARY = "(?:(?<![\\p{L}\\p{N}])(?=[\\p{L}\\p{N}])|(?<=[\\p{L}\\p{N}])(?![\\p{L}\\p{N}]))";
function unicode(pattern: RegExp): RegExp {
  const source = pattern.source.replaceAll("\\b", BOUNDARY).replaceAll("\\w", "[\\p{L}\\p{N}_]");
  return new RegExp(source, pattern.flags.includes("u") ? pattern.flags : pattern.flags + "u");
}

function userText(text: string, limit: number): string {
  return text
    .slice(0, limit)
    .normalize("NFKC")
    .replace(/```[\s\S]*?(```|$)/g, " ")
    .split("\n")
    .filter((line) => !line.trimStart().startsWith(">"))
    .join("\n")
    .toLowerCase();
}

const FORBIDS_WEB = [
  /\boffline[- ]only\b/,
  /\bonly offline\b/,
  /\bno (network|internet)\b/,
  /\b(do not|don't|dont|never)\s+(search|browse|use|access|go)\b[^.\n]{0,40}\b(web|internet|online)\b/,
  /\bwithout\s+(web\s+)?(search|browsing|internet( access)?)\b/,
  /(только|строго)\s+офлайн/,
  /без\s+(сети|интернета|поиска|доступа\s+к\s+интернету)/,
  /не\s+(ищи|используй|открывай|ходи)[^.\n]{0,40}(интернет|сет[ьи]|веб)/,
].map(unicode);
const WANTS_SEARCH = [
  /\b(search|browse|find|check|verify)\b[^.\n]{0,40}\bonline\b/,
  /\b(search|browse)\b[^.\n]{0,20}\b(web|internet)\b/,
  /\blook up\b/,
  /\bgoogle\b/,
  /(найди|найти|ищи|поищи|поиск|проверь)[^.\n]{0,60}(в интернете|в сети|онлайн)/,
].map(unicode);

export interface WebIntent {
  forbidden: boolean;
  search: boolean;
  fetch: boolean;
}

export function webIntent(text: string): WebIntent {
  const normalized = userText(text, 131072);
  if (FORBIDS_WEB.some((p) => p.test(normalized))) return { forbidden: true, search: false, fetch: false };
  const search = WANTS_SEARCH.some((p) => p.test(normalized));
  return { forbidden: false, search, fetch: search || /\bhttps?:\/\/\S/.test(normalized) };
}

const DEV_BUILD = unicode(/\b(собери|сделай|создай|сверстай|build|make|create)\b[\s\S]{0,100}\b(ui|интерфейс|страницу|калькулятор|task tracker|лендинг|сайт)\b/);
const DEV_WORK = unicode(/\b(fix|debug|refactor|implement|build|create|write|update|add|test|patch|review|repair|исправь|почини|отладь|реализуй|напиши|добавь|обнови|протестируй|отрефактори)\b[\s\S]{0,100}\b(code|bug|api|component|function|repository|schema|migration|test|tests|app|website|backend|frontend|script|pagination|oauth|код|баг|ошибку|компонент|функцию|репозиторий|схему|миграцию|тест|тесты|приложение|сайт|скрипт|бэкенд|фронтенд)\b/);
const DEV_TERMS = unicode(/\b(pull request|code review|unit tests?|stack trace|compile error|type error|syntax error|ревью кода|юнит тест\w*|стектрейс|ошибка компиляции|синтаксическая ошибка)\b/);
const DEV_GENERAL = unicode(/\b(javascript|typescript|python|rust|golang|java|c\+\+|sql|html|css|react|node|программ\w*|разработк\w*)\b/);
const RES_STRONG = unicode(/\b(research|investigate|literature review|systematic review|fact check|исследуй|исследование|исследовани\w*|обзор литературы|проверь факты)\b/);
const RES_SOURCES = unicode(/\b(sources|citations|papers|studies|peer reviewed|literature|evidence|источник\w*|цитат\w*|стать\w*|исследовани\w*|литератур\w*|доказательств\w*)\b/);
const RES_ANALYZE = unicode(/\b(compare|evaluate|find|analy[sz]e|explain|calculate|сравни|оцени|найди|проанализируй|объясни|посчитай|рассчитай)\b/);
const RES_SCIENCE = unicode(/\b(quantum|physics|chemistry|biology|astronomy|neuroscience|theorem|integral|hypothesis|scientific|квантов\w*|физик\w*|хими\w*|биологи\w*|астрономи\w*|нейронаук\w*|теорем\w*|интеграл\w*|гипотез\w*|научн\w*)\b/);
const NOT_WORD = /[^\p{L}\p{N}+]+/gu;
const SOURCE_FILE = unicode(/\b[\p{L}\p{N}_-]+\.(js|jsx|ts|tsx|mjs|cjs|py|rs|go|java|swift|sql|cpp|h|cs|json|csv|md|txt)\b/u);

export function chooseProfile(text: string, projectPath: string | null | undefined, tools: ToolEntry[], explicit?: unknown): AgentProfile {
  if (typeof explicit === "object" && explicit !== null) {
    const e = explicit as Record<string, unknown>;
    if ((e.version === undefined || e.version === 1) && (e.id === "development" || e.id === "research" || e.id === "general")) {
      return profile(e.id, "Explicit profile in run metadata.");
    }
  }
  const raw = text.normalize("NFKC").toLowerCase();
  const normalized = raw.replace(NOT_WORD, " ");
  let dev = 0;
  let research = 0;
  if (DEV_BUILD.test(normalized)) dev += 5;
  if (DEV_WORK.test(normalized)) dev += 5;
  if (DEV_TERMS.test(normalized)) dev += 3;
  const firstThree = dev;
  if (DEV_GENERAL.test(normalized)) dev += 1;
  if (RES_STRONG.test(normalized)) research += 5;
  if (RES_SOURCES.test(normalized)) research += 3;
  if (RES_ANALYZE.test(normalized)) research += 2;
  if (RES_SCIENCE.test(normalized)) research += 5;
  if ((raw.includes("```") || SOURCE_FILE.test(raw)) && !(research >= 4 && firstThree < 4)) dev += 3;
  const servers = new Set(tools.map((t) => t.serverId));
  if (dev >= 3) {
    if (projectPath) dev += 1;
    if (servers.has("velquin-project") || servers.has("velquin-filesystem")) dev += 1;
  }
  if (research > 0 && (servers.has("velquin-web") || servers.has("velquin-browser") || servers.has("velquin-documents"))) research += 1;
  const top = Math.max(dev, research);
  if (top >= 4 && Math.abs(dev - research) >= 3) {
    return dev > research
      ? profile("development", "Implementation or debugging signals in the task.")
      : profile("research", "Evidence-gathering or scientific reasoning signals in the task.");
  }
  return profile(
    "general",
    top >= 4 ? "Mixed task signals; using the general profile." : "No clear specialist task signals; using the general profile.",
  );
}

const TURN_PATTERNS = [...FORBIDS_WEB, ...WANTS_SEARCH, DEV_BUILD, DEV_WORK, DEV_TERMS, DEV_GENERAL, RES_STRONG, RES_SOURCES, RES_ANALYZE, RES_SCIENCE, SOURCE_FILE];
/** The uses of the turn's patterns (ruleWarming.ts runs them ahead). */
export const TURN_RULE_USES: Array<(text: string) => unknown> = [...TURN_PATTERNS.map((p) => (text: string) => p.test(text)), (text) => text.replace(NOT_WORD, " ")];

function profile(id: ProfileId, reason: string): AgentProfile {
  const label = id === "development" ? "Development" : id === "research" ? "Research" : "General";
  return { id, label, reason: reason.slice(0, 500), version: 1 };
}

export const JOURNAL_TOOLS = [READ_RESULT, READ_HISTORY, SEARCH_HISTORY];
const NON_MUTATING = new Set([...JOURNAL_TOOLS, "velquin_update_plan", "velquin_question", "velquin_wait", "project_explore", "project_read_file", "project_list_files", "project_search"]);

const builtInReadOnly = (t: ToolEntry) => isBuiltInServer(t.serverId) && t.annotations?.readOnlyHint === true;
const builtInLoader = (t: ToolEntry) => isBuiltInServer(t.serverId) && t.mcpName === TOOLS_LOAD;

export function taskConfig(tools: ToolEntry[]) {
  return {
    version: 3,
    maxStalledReviews: 3,
    maxRepeatedOperations: 8,
    readonlyToolIds: tools.filter((t) => JOURNAL_TOOLS.includes(t.safeName) || builtInReadOnly(t)).map((t) => t.safeName),
    discoveryToolIds: tools.filter(builtInLoader).map((t) => t.safeName),
  };
}

export function planningConfig(accessMode: string | undefined) {
  return { version: 1, approval: accessMode === "plan" ? "before_changes" : "none" };
}

// In plan mode, the person's "Начать" starts the work: that message goes with access mode "auto".
export function sendAccessMode(accessMode: string, text: string): string {
  return accessMode === "plan" && text.split("\n")[0].replace(/\r$/, "") === "Начать" ? "auto" : accessMode;
}

export const PLANNING_POLICY_NOTE =
  "Политика планирования: перед первым изменением человек утверждает план. Для многошаговой execute-задачи верни начальный plan из 2–4 этапов; приложение само спросит подтверждение. Простую задачу выполняй без плана.";

export function recoveryConfig(tools: ToolEntry[]) {
  return {
    version: 1,
    maxContinuations: 2,
    maxNoProgressTurns: 3,
    maxRecallTurns: 32,
    discoveryToolIds: tools.filter(builtInLoader).map((t) => t.safeName),
    searchToolIds: tools.filter((t) => t.mcpName === "project_search").map((t) => t.safeName),
  };
}

const VERIFY =
  /(?:^|[^\p{L}])(запусти|выполни|run|execute)\s+((?:node\s+[\w./-]+\.(?:js|cjs|mjs))|(?:(?:npm|pnpm|yarn)\s+(?:run\s+)?(?:test|build|lint))|(?:go test \.\/\.\.\.)|(?:cargo test))(?![\w./-])(?!\s*(?:&&|\|\||[|;&><]))/giu;
const NEGATION = /(не|не надо|don't|do not|never|not)\s*$/i;

export interface CompletionCheck {
  id: string;
  kind: string;
  toolId: string;
  arguments: unknown;
  result: unknown;
  afterMutations: boolean;
}

export function requestedVerifications(text: string, runTool: string | undefined): CompletionCheck[] {
  if (!runTool) return [];
  const checks: CompletionCheck[] = [];
  for (const match of text.matchAll(VERIFY)) {
    const before = text.slice(0, match.index ?? 0);
    if (NEGATION.test(before)) continue;
    checks.push({
      id: "requested-verification-" + (checks.length + 1),
      kind: "command",
      toolId: runTool,
      arguments: { command: match[2] },
      result: {},
      afterMutations: true,
    });
    if (checks.length === 4) break;
  }
  return checks;
}

export function completionConfig(tools: ToolEntry[], text: string, requirements?: unknown) {
  const run = tools.find((t) => t.mcpName === "project_run_command");
  const checks = requestedVerifications(text, run?.safeName);
  if (requirements !== undefined) {
    if (!Array.isArray(requirements)) throw new TypeError("Invalid completion requirements");
    for (const r of requirements) {
      if (typeof r !== "object" || r === null || typeof r.id !== "string" || typeof r.toolId !== "string") {
        throw new TypeError("Invalid completion requirements");
      }
      if (!tools.some((t) => t.safeName === r.toolId)) throw new TypeError("Completion requirement tool is unavailable");
      checks.push({
        id: r.id,
        kind: typeof r.kind === "string" ? r.kind : "receipt",
        toolId: r.toolId,
        arguments: r.arguments ?? {},
        result: r.result ?? {},
        afterMutations: r.afterMutations === true,
      });
    }
  }
  const mutationToolIds = tools
    .filter((t) => !NON_MUTATING.has(t.mcpName) && !builtInReadOnly(t) && t.mcpName !== TOOLS_LOAD)
    .map((t) => t.safeName);
  return { version: 1, maxRepairs: 2, mutationToolIds, checks };
}
