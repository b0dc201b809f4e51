// The two tools the kernel carries out itself with a helper model: a read-only exploration of the
// project and a deep web research. They are offered only where the kernel is reachable; a call
// that reaches the chat's own handlers (a turn outside a kernel run) is told what to do instead.
import type { ToolDefinition } from "../../agent/toolRegistry";
import { errorResult, type McpToolResult } from "./toolResult";

const goal = { type: "string", minLength: 1, maxLength: 2000 };

export const PROJECT_EXPLORE_TOOL: ToolDefinition = {
  name: "project_explore",
  description:
    "Поручает отдельному помощнику изучить проект по цели (goal) и вернуть сводку с найденными файлами и фактами; только чтение. Для широкого вопроса о проекте («где реализовано…», «как устроено…»); точную строку ищи через project_search. path — папка, с которой начать.",
  inputSchema: { type: "object", properties: { goal, path: { type: "string", maxLength: 1024 } }, required: ["goal"], additionalProperties: false },
  annotations: { readOnlyHint: true, destructiveHint: false },
};

export const WEB_RESEARCH_TOOL: ToolDefinition = {
  name: "web_research",
  description:
    "Глубокое исследование темы в интернете отдельным исследователем: несколько поисков и страниц, ответ — выжимка с проверенными утверждениями и источниками. Для сложного вопроса; для простого факта хватит web_search и web_fetch. engine — поисковый движок (по умолчанию auto).",
  inputSchema: {
    type: "object",
    properties: { goal, engine: { type: "string", enum: ["auto", "builtin", "firecrawl", "tavily", "exa"] } },
    required: ["goal"],
    additionalProperties: false,
  },
  annotations: { readOnlyHint: true, destructiveHint: false, openWorldHint: true },
};

const OUTSIDE_RUN: Record<string, string> = {
  project_explore: "Исследование проекта выполняется в агентном режиме. Изучи проект сам: project_list_files, project_search и project_read_file.",
  web_research: "Глубокое исследование выполняется в агентном режиме. Найди и прочитай источники сам: web_search, затем web_fetch.",
};

/** The answer for a helper tool called outside a kernel run, or null for any other tool. */
export function helperOutsideRun(name: string): McpToolResult | null {
  return OUTSIDE_RUN[name] ? errorResult(OUTSIDE_RUN[name]) : null;
}
