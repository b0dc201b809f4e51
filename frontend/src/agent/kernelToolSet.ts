// The frozen tool set of a new kernel run: the chat's tools plus the kernel's own (the loader, the
// question and plan tools, the wait), and the local answers of the ones the kernel does not run itself.
import { AgentError } from "./agentError";
import { isJournalTool, JOURNAL_SERVER, journalReceipt, PAGE_MAX, READ_HISTORY, READ_RESULT, SEARCH_HISTORY, type JournalSource } from "./journalTools";
import { PLUGINS_SERVER_ID } from "./lazyTools";
import { sleep } from "./stepAdapter";
import type { ToolReceipt } from "./toolResults";
import { isBuiltInServer, TOOLS_LOAD, type ToolEntry } from "./toolRegistry";

const GROUPS_SHOWN = 8;

const SERVICE_NAME = "Имя служебного инструмента зарезервировано ядром.";

const RESERVED: Record<string, string> = {
  [TOOLS_LOAD]: SERVICE_NAME,
  velquin_wait: SERVICE_NAME,
  [READ_RESULT]: SERVICE_NAME,
  [READ_HISTORY]: SERVICE_NAME,
  [SEARCH_HISTORY]: SERVICE_NAME,
  velquin_question: "Имя инструмента вопроса зарезервировано ядром.",
  velquin_update_plan: "Имя инструмента плана зарезервировано ядром.",
};

const closed = (properties: Record<string, unknown>, required: string[] = []) => ({ type: "object", properties, required, additionalProperties: false });

const LOADER_SCHEMA = closed({
  mode: { type: "string", enum: ["search", "load"] },
  query: { type: "string", maxLength: 512 },
  tools: { type: "array", maxItems: 16, items: { type: "string", maxLength: 128 } },
  server: { type: "string", maxLength: 128 },
  offset: { type: "integer", minimum: 0, maximum: 512 },
});

const STEP_ID = "^[a-zA-Z0-9_-]{1,64}$";

function entry(serverId: string, mcpName: string, description: string, inputSchema: unknown, pinned: boolean, readOnly: boolean): ToolEntry {
  return {
    serverId,
    mcpName,
    sourceIdentity: JSON.stringify([serverId, mcpName]),
    safeName: mcpName,
    description,
    inputSchema,
    annotations: { readOnlyHint: readOnly },
    pinned,
  };
}

const PAGE_ARGS = { offset: { type: "integer", minimum: 0 }, length: { type: "integer", minimum: 1, maximum: PAGE_MAX } };

const HISTORY_TOOLS: ToolEntry[] = [
  entry(
    JOURNAL_SERVER,
    READ_RESULT,
    "Читает полный сохранённый результат прежнего вызова инструмента этой задачи по operationId, страницами в символах (offset, length до 16384). Повтора действия не вызывает.",
    closed({ operationId: { type: "string", minLength: 1, maxLength: 256 }, ...PAGE_ARGS }, ["operationId"]),
    true,
    true,
  ),
  entry(
    JOURNAL_SERVER,
    READ_HISTORY,
    "Читает старую запись журнала задачи, не поместившуюся в контекст: ход (kind=turn) или результат (kind=evidence) по его номеру index от 0, страницами в символах.",
    closed({ kind: { type: "string", enum: ["turn", "evidence"] }, index: { type: "integer", minimum: 0 }, ...PAGE_ARGS }, ["kind", "index"]),
    true,
    true,
  ),
  entry(
    JOURNAL_SERVER,
    SEARCH_HISTORY,
    "Ищет текст (буквально, без учёта регистра) в сохранённых ходах и результатах задачи. Возвращает совпадения с указателями для velquin_read_history и velquin_read_result; nextCursor продолжает поиск.",
    closed(
      {
        query: { type: "string", minLength: 1, maxLength: 256 },
        kind: { type: "string", enum: ["turn", "evidence", "all"] },
        cursor: { type: "string", minLength: 1, maxLength: 1024 },
        limit: { type: "integer", minimum: 1, maximum: 8 },
      },
      ["query"],
    ),
    true,
    true,
  ),
];

const SERVICE_TOOLS: ToolEntry[] = [
  ...HISTORY_TOOLS,
  entry("velquin-clock", "velquin_wait", "Ждёт указанное число секунд (1–60) и отвечает. Используй, только когда ответ нужен позже.", closed({ seconds: { type: "integer", minimum: 1, maximum: 60 } }, ["seconds"]), false, true),
  entry(
    "velquin-agent",
    "velquin_question",
    "Задаёт человеку один необходимый уточняющий вопрос или просит подтверждения и ждёт ответа.",
    closed(
      {
        question: { type: "string", minLength: 1, maxLength: 2000 },
        kind: { type: "string", enum: ["clarification", "confirmation"] },
        options: { type: "array", maxItems: 4, uniqueItems: true, items: { type: "string", minLength: 1, maxLength: 240 } },
      },
      ["question"],
    ),
    true,
    true,
  ),
  entry(
    "velquin-agent",
    "velquin_update_plan",
    "Создаёт или обновляет рабочий план задачи, который видит человек: шаги с id, названием и статусом.",
    closed(
      {
        steps: {
          type: "array",
          minItems: 1,
          maxItems: 32,
          items: closed(
            {
              id: { type: "string", pattern: STEP_ID },
              title: { type: "string", minLength: 1, maxLength: 240 },
              status: { type: "string", enum: ["pending", "in_progress", "done"] },
              requirementIds: { type: "array", maxItems: 32, items: { type: "string", maxLength: 64 } },
            },
            ["id", "title", "status"],
          ),
        },
      },
      ["steps"],
    ),
    true,
    true,
  ),
];

/** The loader's description in a kernel run: what it does and the run's groups of tools. */
export function kernelLoaderDescription(entries: ToolEntry[]): string {
  const counts = new Map<string, number>();
  for (const e of entries) if (e.mcpName !== TOOLS_LOAD) counts.set(e.serverId, (counts.get(e.serverId) ?? 0) + 1);
  const groups = [...counts].slice(0, GROUPS_SHOWN).map(([id, n]) => id.slice(0, 64) + " (" + n + ")");
  return (
    "Search and load authorized tools from the frozen run. mode=search returns metadata; exact names in tools/query load schemas in either mode. Default mode=load. Use query (RU/EN keywords), tools (up to 16 exact names), or server. Up to 3 definitions per step, within the context budget. Call only advertised tools. No arguments lists groups; offset/nextOffset pages results. Discovery grants no permissions; repeating it cannot enable absent tools. Groups: " +
    groups.join(", ") +
    (counts.size > GROUPS_SHOWN ? "; more groups via paging/query" : "") +
    "."
  );
}

/**
 * The chat's tools with the kernel's own added, the loader described for the run. A tool of a user's
 * server that takes one of the kernel's names fails the run.
 */
export function kernelRunToolSet(entries: ToolEntry[]): ToolEntry[] {
  for (const e of entries) {
    const reserved = RESERVED[e.safeName];
    if (reserved && !isBuiltInServer(e.serverId)) throw new AgentError("reserved_tool_name", reserved);
  }
  const own = entries.filter((e) => !(e.mcpName === TOOLS_LOAD && isBuiltInServer(e.serverId)) && !(e.safeName in RESERVED));
  const loader = entries.find((e) => e.mcpName === TOOLS_LOAD && isBuiltInServer(e.serverId)) ?? entry(PLUGINS_SERVER_ID, TOOLS_LOAD, "", null, false, true);
  const all = [...own, ...SERVICE_TOOLS];
  return [...all, { ...loader, safeName: TOOLS_LOAD, description: kernelLoaderDescription(all), inputSchema: LOADER_SCHEMA }];
}

const ANSWERED_HERE = new Set(["velquin-agent:velquin_update_plan", "velquin-clock:velquin_wait"]);

/** Whether this client answers the tool itself (the kernel runs the question, the chat the rest). */
export function isServiceTool(route: { serverId: string; mcpName: string }): boolean {
  return ANSWERED_HERE.has(route.serverId + ":" + route.mcpName) || isJournalTool(route);
}

/** The answer of one of the client's own tools; the journal tools read the run the call belongs to. */
export async function serviceToolReceipt(route: { serverId: string; mcpName: string }, args: Record<string, unknown>, signal: AbortSignal, journal?: JournalSource): Promise<ToolReceipt> {
  if (isJournalTool(route)) return journalReceipt(route.mcpName, args, journal);
  if (route.mcpName === "velquin_wait") {
    const seconds = Number.isInteger(args.seconds) ? Math.min(60, Math.max(1, args.seconds as number)) : 1;
    await sleep(seconds * 1000, signal);
    return { status: "succeeded", data: JSON.stringify({ waited: seconds }) };
  }
  // the plan lives in the call itself: the journal keeps it, the chat shows it
  const steps = Array.isArray(args.steps) ? args.steps.length : 0;
  return { status: "succeeded", data: JSON.stringify({ updated: true, steps }) };
}
