// Codex reaches the application's tools through the core's MCP endpoint; the core hands each request
// to the page and waits. The open Codex chat answers with its own tools and its own approval gate.
// Project tools are never offered: Codex works on the project's files in its own sandbox, and a
// second way in would bypass it. The user's plugins are found with tools_load and run with plugin_call.
import { ToolRegistry, type ToolDefinition, type ToolEntry } from "../../agent/toolRegistry";
import { EMPTY_OBJECT_SCHEMA } from "../../agent/toolSchemas";

type Json = Record<string, unknown>;

export interface CodexToolGroup {
  serverId: string;
  tools: ToolDefinition[];
}

/** What the open chat lends Codex: its tool groups and its tool executor (approvals included). */
export interface CodexToolSource {
  groups(): CodexToolGroup[] | Promise<CodexToolGroup[]>;
  call(entry: ToolEntry, args: Json, signal?: AbortSignal): Promise<unknown>;
}

export interface CodexMcpRequest {
  requestId: unknown;
  method: unknown;
  params?: unknown;
}

export type CodexMcpAnswer = { result: Json; error?: undefined } | { result?: undefined; error: string };

const LISTED_SERVERS = new Set([
  "velquin-clock",
  "velquin-history",
  "velquin-mail",
  "velquin-browser",
  "velquin-documents",
  "velquin-sources",
  "velquin-filesystem",
  "velquin-web",
  "velquin-skills",
  "velquin-plugins",
  "velquin-memory",
  "velquin-lex",
  "velquin-notes",
  "velquin-draw",
  "velquin-design-files",
]);
// the application's own servers, listed or not: a plugin_call never reaches them
const OWN_SERVERS = new Set([...LISTED_SERVERS, "velquin-project", "velquin-agent"]);

export const NO_CHAT = "Чат Velquin не открыт — инструменты недоступны.";

export const TOOLS_LOAD_TOOL = {
  name: "tools_load",
  description:
    "Находит инструменты подключённых плагинов пользователя (MCP-серверов) и показывает их схемы аргументов. server — id плагина, tools — имена инструментов, query — слова для поиска; без них показывает все. Найденные инструменты вызывай через plugin_call.",
  inputSchema: {
    type: "object",
    properties: {
      server: { type: "string", maxLength: 256 },
      tools: { anyOf: [{ type: "string", maxLength: 4096 }, { type: "array", items: { type: "string", maxLength: 256 }, maxItems: 32 }] },
      query: { type: "string", maxLength: 512 },
    },
    additionalProperties: false,
  },
  annotations: { readOnlyHint: true },
};

export const PLUGIN_CALL_TOOL = {
  name: "plugin_call",
  description: "Вызывает инструмент подключённого плагина по имени из tools_load. tool — имя инструмента, arguments — его аргументы по схеме из tools_load.",
  inputSchema: {
    type: "object",
    properties: {
      tool: { type: "string", minLength: 1, maxLength: 256 },
      arguments: { type: "object" },
    },
    required: ["tool"],
    additionalProperties: false,
  },
};

const obj = (v: unknown): Json => (v && typeof v === "object" && !Array.isArray(v) ? (v as Json) : {});
const textResult = (text: string, isError = false): Json => ({ content: [{ type: "text", text }], isError });

function registryOf(groups: CodexToolGroup[]): ToolEntry[] {
  const registry = new ToolRegistry();
  for (const group of groups) {
    try {
      registry.register(group.serverId, group.tools);
    } catch {
      // a group whose names collide with others is left out, the rest still serve
    }
  }
  return registry.list();
}

const listed = (e: ToolEntry) => LISTED_SERVERS.has(e.serverId) && !(e.serverId === "velquin-plugins" && e.mcpName === "tools_load");
const plugin = (e: ToolEntry) => !OWN_SERVERS.has(e.serverId);

function listedTool(e: ToolEntry): Json {
  return {
    name: e.safeName,
    description: e.description || e.mcpName,
    inputSchema: e.inputSchema ?? EMPTY_OBJECT_SCHEMA,
    ...(e.annotations ? { annotations: e.annotations } : {}),
  };
}

/** The answer to "tools/list": the chat's own listed tools and the two plugin tools. */
export function codexToolList(entries: ToolEntry[]): Json {
  return { tools: [...entries.filter(listed).map(listedTool), TOOLS_LOAD_TOOL, PLUGIN_CALL_TOOL] };
}

const words = (text: string) => text.toLowerCase().split(/[\s,]+/).filter(Boolean);

function pluginToolsFound(entries: ToolEntry[], args: Json): ToolEntry[] {
  const server = typeof args.server === "string" ? args.server.trim() : "";
  const names = Array.isArray(args.tools)
    ? args.tools.filter((t): t is string => typeof t === "string").flatMap(words)
    : typeof args.tools === "string"
      ? words(args.tools)
      : [];
  const query = typeof args.query === "string" ? words(args.query) : [];
  return entries.filter(plugin).filter((e) => {
    if (server && e.serverId !== server) return false;
    if (names.length && !names.some((n) => n === e.safeName.toLowerCase() || n === e.mcpName.toLowerCase() || n === e.serverId.toLowerCase())) return false;
    if (query.length) {
      const hay = `${e.serverId} ${e.mcpName} ${e.safeName} ${e.description}`.toLowerCase();
      if (!query.every((w) => hay.includes(w))) return false;
    }
    return true;
  });
}

export function toolsLoadText(entries: ToolEntry[], args: Json): string {
  const found = pluginToolsFound(entries, args);
  if (!found.length)
    return entries.some(plugin) ? "Подходящих инструментов плагинов не найдено." : "Плагины с инструментами не подключены.";
  const lines = found.map((e) => {
    const about = e.description ? " — " + e.description.split("\n")[0].slice(0, 300) : "";
    return `- ${e.safeName} (плагин «${e.serverId}»)${about}\n  аргументы: ${JSON.stringify(e.inputSchema ?? EMPTY_OBJECT_SCHEMA)}`;
  });
  return `Инструменты плагинов (${found.length}). Вызывай их через plugin_call: {"tool": имя, "arguments": {...}}.\n${lines.join("\n")}`;
}

// Codex gets text and images; anything else the tool returned stays with the application.
export function codexCallResult(value: unknown): Json {
  const r = obj(value);
  const isError = r.isError === true;
  const content = (Array.isArray(r.content) ? r.content : [])
    .map(obj)
    .filter((c) => (c.type === "text" && typeof c.text === "string") || (c.type === "image" && typeof c.data === "string"))
    .map((c) => (c.type === "text" ? { type: "text", text: c.text } : { type: "image", data: c.data, mimeType: c.mimeType }));
  return { content: content.length ? content : [{ type: "text", text: isError ? "Ошибка." : "Готово." }], isError };
}

async function run(source: CodexToolSource, entry: ToolEntry, args: unknown, signal?: AbortSignal): Promise<Json> {
  try {
    return codexCallResult(await source.call(entry, obj(args), signal));
  } catch (e) {
    return textResult(e instanceof Error ? e.message : String(e), true);
  }
}

/** Lists or runs a tool for Codex; the chat's executor decides on approvals as for any other call. */
export async function answerCodexMcpRequest(request: CodexMcpRequest, source: CodexToolSource | null, signal?: AbortSignal): Promise<CodexMcpAnswer> {
  const params = obj(request.params);
  if (request.method === "tools/list") return { result: codexToolList(source ? registryOf(await source.groups()) : []) };
  if (request.method !== "tools/call") return { error: "Неизвестный метод " + String(request.method) };
  if (!source) return { result: textResult(NO_CHAT, true) };
  const name = typeof params.name === "string" ? params.name : "";
  const args = obj(params.arguments);
  const entries = registryOf(await source.groups());
  if (name === "tools_load") return { result: textResult(toolsLoadText(entries, args)) };
  if (name === "plugin_call") {
    const tool = typeof args.tool === "string" ? args.tool.trim() : "";
    const entry = entries.filter(plugin).find((e) => e.safeName === tool) ?? entries.filter(plugin).find((e) => e.mcpName === tool);
    if (!entry) return { result: textResult("Нет инструмента плагина «" + tool + "». Найди его через tools_load.", true) };
    return { result: await run(source, entry, args.arguments, signal) };
  }
  const entry = entries.filter(listed).find((e) => e.safeName === name);
  if (!entry) return { result: textResult("Нет инструмента «" + name + "».", true) };
  return { result: await run(source, entry, params.arguments, signal) };
}

export interface CodexMcpBridge {
  onCodexMcpRequest(handler: (payload: unknown) => void): Promise<() => void> | (() => void);
  codexMcpReply(requestId: unknown, result: unknown, error: unknown): Promise<unknown>;
}

/** The bridge's two members for Codex's tool requests, or null outside the application. */
export function codexMcpBridgeOf(candidate: unknown): CodexMcpBridge | null {
  const b = obj(candidate);
  return typeof b.onCodexMcpRequest === "function" && typeof b.codexMcpReply === "function" ? (b as unknown as CodexMcpBridge) : null;
}

/**
 * Answers Codex's tool requests for the page. Subscribed once; a Codex chat lends its tools while it
 * is open, and without one calls are answered that no chat is open.
 */
export class CodexToolBridge {
  private source: CodexToolSource | null = null;
  private installed: Promise<() => void> | null = null;

  install(bridge: CodexMcpBridge | null): void {
    if (!bridge || this.installed) return;
    this.installed = Promise.resolve(bridge.onCodexMcpRequest((payload) => void this.answer(bridge, obj(payload) as unknown as CodexMcpRequest)));
    this.installed.catch(() => (this.installed = null));
  }

  /** The chat's tools until the returned function is called (or another chat lends its own). */
  lend(source: CodexToolSource): () => void {
    this.source = source;
    return () => {
      if (this.source === source) this.source = null;
    };
  }

  async answer(bridge: CodexMcpBridge, request: CodexMcpRequest): Promise<void> {
    let answer: CodexMcpAnswer;
    try {
      answer = await answerCodexMcpRequest(request, this.source);
    } catch (e) {
      answer = { error: e instanceof Error ? e.message : String(e) };
    }
    await bridge.codexMcpReply(request.requestId, answer.result ?? null, answer.error ?? null).catch(() => undefined);
  }
}

export const codexToolBridge = new CodexToolBridge();
