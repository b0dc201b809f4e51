// Plugin tools offered on demand: their schemas stay out of the request until the model loads them
// with the plugins server's `tools_load`, so that many plugins cost little context.
import {
  DESIGN_CORE_TOOLS, isBuiltInServer, providerTool, tokenSizeOfTools, TOOLS_LOAD,
  type ProviderTool, type ProviderToolsReport, type ToolEntry,
} from "./toolEntry";

export const PLUGINS_SERVER_ID = "velquin-plugins";

export interface LazyToolsReport extends ProviderToolsReport {
  lazy: true;
  evicted: string[];
  deferred: string[];
}

export interface LoadRequest {
  tools?: unknown;
  server?: unknown;
  query?: unknown;
}

export interface LoadAnswer {
  loaded: ToolEntry[];
  notes: string[];
}

// The description the model sees names every plugin server and its tools, so that it knows what to load.
export const TOOLS_LOAD_INTRO =
  "Загружает инструменты подключённых плагинов. Их схемы не отправляются заранее, чтобы не тратить контекст: вызови tools_load, и со следующего шага загруженные станут доступны — только их и вызывай. Укажи tools (точные имена), server (id плагина) или query (слова задачи).";

/** The plugins server's loader as the chat registers it; the engine answers it itself. */
export const TOOLS_LOAD_DEFINITION = {
  name: "tools_load",
  description: TOOLS_LOAD_INTRO,
  inputSchema: {
    type: "object",
    properties: {
      tools: { anyOf: [{ type: "array", items: { type: "string", maxLength: 256 }, maxItems: 64 }, { type: "string", maxLength: 4096 }] },
      server: { type: "string", maxLength: 256 },
      query: { type: "string", maxLength: 512 },
    },
  },
  annotations: { readOnlyHint: true },
};

const SERVER_LINE_NAMES = 120;
const SERVER_DESCRIPTION = 220;
const WHOLE_SERVER_TOKENS = 6000;
const FIRST_OF_SERVER = 40;
const QUERY_BEST = 8;

const isLoader = (e: ToolEntry) => e.mcpName === TOOLS_LOAD && isBuiltInServer(e.serverId);
const pluginTools = (entries: ToolEntry[]) => entries.filter((e) => !isBuiltInServer(e.serverId));

function coreSetOf(server: string, tools: ToolEntry[]): ToolEntry[] {
  return server.includes("design") ? tools.filter((e) => DESIGN_CORE_TOOLS.includes(e.mcpName)) : [];
}

export function toolsLoadDescription(entries: ToolEntry[], describe: (serverId: string) => string | undefined): string {
  const plugins = pluginTools(entries);
  const lines = [...new Set(plugins.map((e) => e.serverId))].map((server) => {
    const own = plugins.filter((e) => e.serverId === server);
    const about = describe(server)?.trim();
    const names = own.slice(0, SERVER_LINE_NAMES).map((e) => e.mcpName).join(", ");
    const more = own.length > SERVER_LINE_NAMES ? ", … ещё " + (own.length - SERVER_LINE_NAMES) + " (ищи через query)" : "";
    return "- " + server + (about ? " — " + about.slice(0, SERVER_DESCRIPTION) : "") + " (" + own.length + "): " + names + more;
  });
  return TOOLS_LOAD_INTRO + "\n\nПлагины и их инструменты:\n" + lines.join("\n");
}

/**
 * One step's tools in lazy mode: built-in and pinned tools, the plugins server's loader, then the
 * chat's loaded tools, newest first, while they fit. A loaded tool that no longer fits or no longer
 * exists leaves the set.
 */
export function lazyProviderTools(
  entries: ToolEntry[],
  loaded: Set<string>,
  budgetTokens: number,
  describe: (serverId: string) => string | undefined,
  onBudget?: (report: LazyToolsReport) => void,
): ProviderTool[] {
  const always = entries.filter((e) => !isLoader(e) && (isBuiltInServer(e.serverId) || e.pinned));
  const tools = always.map(providerTool);
  const loader = entries.find((e) => isLoader(e) && e.serverId === PLUGINS_SERVER_ID);
  if (loader) tools.push(providerTool({ ...loader, description: toolsLoadDescription(entries, describe) }));
  const byName = new Map(entries.map((e) => [e.safeName, e]));
  const kept = new Set(always.map((e) => e.safeName));
  const evicted: string[] = [];
  for (const name of [...loaded].reverse()) {
    const entry = byName.get(name);
    if (!entry || isLoader(entry)) {
      evicted.push(name);
      continue;
    }
    if (kept.has(name)) continue;
    const next = providerTool(entry);
    if (budgetTokens > 0 && tokenSizeOfTools([...tools, next]) > budgetTokens) {
      evicted.push(name);
      continue;
    }
    tools.push(next);
    kept.add(name);
  }
  for (const name of evicted) loaded.delete(name);
  if (loader) kept.add(loader.safeName);
  onBudget?.({
    kept: [...kept],
    dropped: [],
    trimmed: [],
    usedTokens: tokenSizeOfTools(tools),
    budget: budgetTokens,
    lazy: true,
    evicted,
    deferred: pluginTools(entries).filter((e) => !kept.has(e.safeName)).map((e) => e.safeName),
  });
  return tools;
}

function namesOf(value: unknown): string[] {
  const list = Array.isArray(value) ? value.filter((v): v is string => typeof v === "string") : typeof value === "string" ? value.split(/[\s,]+/) : [];
  return list.map((n) => n.trim()).filter(Boolean);
}

const words = (text: string) => (text.toLowerCase().match(/[\p{L}\p{N}_]+/gu) ?? []).filter((w) => w.length > 1);

/** What a `tools_load` call names, among the plugin tools: exact names, whole servers and a query's best matches. */
export function findForLoad(entries: ToolEntry[], request: LoadRequest): LoadAnswer {
  const plugins = pluginTools(entries);
  const servers = [...new Set(plugins.map((e) => e.serverId))];
  const found: ToolEntry[] = [];
  const notes: string[] = [];
  const add = (list: ToolEntry[]) => {
    for (const e of list) if (!found.includes(e)) found.push(e);
  };
  const wanted: string[] = [];
  for (const name of namesOf(request.tools)) {
    const lower = name.toLowerCase();
    const server = servers.find((s) => s.toLowerCase() === lower);
    if (server) {
      wanted.push(server);
      continue;
    }
    const match = plugins.filter((e) => e.safeName.toLowerCase() === lower || e.mcpName.toLowerCase() === lower);
    if (match.length > 0) add(match);
    else notes.push("Инструмента «" + name + "» нет среди подключённых плагинов.");
  }
  const named = typeof request.server === "string" ? request.server.trim() : "";
  if (named) {
    const lower = named.toLowerCase();
    const server = servers.find((s) => s.toLowerCase() === lower) ?? servers.find((s) => s.toLowerCase().includes(lower));
    if (server) wanted.push(server);
    else notes.push("Плагина «" + named + "» нет. Подключены: " + (servers.length ? servers.join(", ") : "ни одного") + ".");
  }
  for (const server of [...new Set(wanted)]) {
    const own = plugins.filter((e) => e.serverId === server);
    const core = coreSetOf(server, own);
    if (tokenSizeOfTools(own.map(providerTool)) <= WHOLE_SERVER_TOKENS || (core.length === 0 && own.length <= FIRST_OF_SERVER)) add(own);
    else if (core.length === 0) {
      add(own.slice(0, FIRST_OF_SERVER));
      notes.push("У " + server + " " + own.length + " инструментов, загружены первые " + FIRST_OF_SERVER + "; остальные — по именам.");
    } else {
      add(core);
      const rest = own.filter((e) => !core.includes(e)).map((e) => e.mcpName);
      notes.push("У " + server + " " + own.length + " инструментов — загружен основной набор (" + core.length + "). Остальные загружай по именам: " + rest.join(", ") + ".");
    }
  }
  const query = typeof request.query === "string" ? request.query.trim() : "";
  if (query) {
    const terms = words(query);
    const scored = plugins
      .map((e, order) => {
        const names = (e.safeName + " " + e.mcpName).toLowerCase();
        const about = e.description.toLowerCase();
        const score = terms.reduce((n, w) => n + (names.includes(w) ? 3 : 0) + (about.includes(w) ? 1 : 0), 0);
        return { e, score, order };
      })
      .filter((s) => s.score > 0)
      .sort((a, b) => b.score - a.score || a.order - b.order)
      .slice(0, QUERY_BEST);
    if (scored.length > 0) add(scored.map((s) => s.e));
    else notes.push("По запросу «" + query + "» ничего не нашлось — выбери имена из списка в описании tools_load.");
  }
  return { loaded: found, notes };
}

/**
 * The own loop's answer to the plugins server's `tools_load`: the found tools join the chat's loaded
 * set (newest last) and are offered from the next step on.
 */
export function answerToolsLoad(
  entries: ToolEntry[],
  request: LoadRequest,
  loaded: Set<string>,
  startHint: (serverId: string) => string | undefined,
): { text: string; loaded: string[] } {
  const answer = findForLoad(entries, request);
  for (const e of answer.loaded) {
    loaded.delete(e.safeName);
    loaded.add(e.safeName);
  }
  const lines = answer.loaded.map((e) => {
    const first = e.description.split("\n")[0].trim().slice(0, 200);
    return "- " + e.safeName + (first ? " — " + first : "");
  });
  const head = answer.loaded.length > 0 ? "Загружено " + answer.loaded.length + ". Со следующего шага вызывай их напрямую:\n" + lines.join("\n") : "Ничего не загружено.";
  const hints = [...new Set(answer.loaded.map((e) => e.serverId))].map((s) => startHint(s)?.trim()).filter((h): h is string => !!h);
  return { text: [head, ...answer.notes, ...hints].join("\n"), loaded: answer.loaded.map((e) => e.safeName) };
}

/** The chats' loaded tools: one ordered set per chat id ("new" for a chat without one), outliving turns. */
export class LoadedToolSets {
  private sets = new Map<string, Set<string>>();

  for(chatId: string | null | undefined): Set<string> {
    const key = chatId || "new";
    let set = this.sets.get(key);
    if (!set) {
      set = new Set();
      this.sets.set(key, set);
    }
    return set;
  }
}
