// The plugins server: the model lists the catalogue and asks for a catalogue plugin to be connected.
// Connecting still goes through the person's launch confirmation; the model's word alone starts nothing.
import type { ToolDefinition } from "../../agent/toolRegistry";
import { queryArg, textArg, type Args } from "./args";
import { errorResult, textResult, type McpToolResult } from "./toolResult";
import { catalogueWithStatus, matchingEntries, pluginsSummary, type BuiltIns, type CatalogueState } from "../plugins/catalogueStatus";
import type { ConnectResult } from "../plugins/connectPlugin";
import type { ConnectOptions, ToolGroup } from "../plugins/userPlugins";
import type { InAppServer } from "./inAppServers";
import { matchingMarketEntries, type MarketEntry } from "../plugins/marketplace";

export const PLUGINS_SERVER = "velquin-plugins";

export const PLUGINS_TOOLS: ToolDefinition[] = [
  {
    name: "plugins_list",
    description:
      "Показывает встроенные инструменты и каталог плагинов (MCP-серверов) с их состоянием, числом инструментов и нужными ключами. query — слова для отбора плагинов.",
    inputSchema: { type: "object", properties: { query: { type: "string", maxLength: 512 } }, additionalProperties: false },
    annotations: { readOnlyHint: true },
  },
  {
    name: "plugin_install",
    description:
      "Подключает и запускает плагин из каталога по его id (из plugins_list) или устанавливает плагин либо навык из маркетплейса (id вида owner/repo:имя). Перед запуском пользователь видит и подтверждает точную команду; ключи он вводит сам на странице «Маркетплейс».",
    inputSchema: { type: "object", properties: { id: { type: "string", minLength: 1, maxLength: 256 } }, required: ["id"], additionalProperties: false },
    annotations: { readOnlyHint: false, destructiveHint: false },
  },
];

export interface PluginsServerSetup {
  state: CatalogueState;
  builtIns: BuiltIns;
  connect: (id: string) => Promise<ConnectResult>;
  // what the fetched marketplaces offer that matches a query
  market?: (query: string | undefined) => MarketEntry[];
}

// Enough of a long marketplace for the model to pick from; a query narrows it.
const MARKET_LINES = 40;

export function marketSummary(entries: MarketEntry[]): string {
  if (entries.length === 0) return "";
  const lines = entries.slice(0, MARKET_LINES).map((e) =>
    e.kind === "plugin"
      ? "- " + e.plugin.id + " — плагин «" + e.plugin.name + "»" + (e.plugin.description ? ": " + e.plugin.description : "")
      : "- " + e.skill.id + " — навык «" + e.skill.name + "» из плагина «" + e.skill.plugin + "»",
  );
  const more = entries.length > MARKET_LINES ? "\n(и ещё " + (entries.length - MARKET_LINES) + " — уточни query)" : "";
  return "\n\nИз маркетплейсов (устанавливаются через plugin_install по id):\n" + lines.join("\n") + more;
}

export async function pluginsTool(setup: PluginsServerSetup, name: string, args: Args): Promise<McpToolResult> {
  if (name === "plugins_list") {
    const query = queryArg(args);
    const rows = catalogueWithStatus(setup.state, matchingEntries(query));
    const market = setup.market?.(query) ?? [];
    return textResult(pluginsSummary(rows, setup.builtIns) + marketSummary(market), { plugins: rows });
  }
  if (name === "plugin_install") {
    const id = textArg(args, "id", "plugin", "name")?.trim();
    if (!id) return errorResult("Не указан id плагина (параметр id). Посмотри plugins_list.");
    const result = await setup.connect(id);
    return result.ok ? textResult(result.message, result) : { ...errorResult(result.message), structuredContent: result };
  }
  return errorResult("Неизвестный инструмент " + name + ".");
}

export interface PluginsServerFor {
  connections: {
    available(): boolean;
    state(account: string | null): CatalogueState;
    connect(account: string | null, id: string, options: ConnectOptions): Promise<ConnectResult>;
  };
  account: string | null;
  projectPath: string | null;
  builtIns: BuiltIns;
  budgetTokens: number;
  builtIn: ToolGroup[];
}

// Offered only where MCP servers can be started at all: elsewhere the catalogue could not be used.
export function pluginsServer(setup: PluginsServerFor): InAppServer | null {
  if (!setup.connections.available()) return null;
  return {
    serverId: PLUGINS_SERVER,
    tools: PLUGINS_TOOLS,
    handle: (name, args, context) =>
      pluginsTool(
        {
          state: setup.connections.state(setup.account),
          builtIns: setup.builtIns,
          market: (query) => matchingMarketEntries(query),
          connect: (id) =>
            setup.connections.connect(setup.account, id, { projectPath: setup.projectPath, lazy: false, budgetTokens: setup.budgetTokens, builtIn: setup.builtIn, signal: context.signal }),
        },
        name,
        args,
      ),
  };
}
