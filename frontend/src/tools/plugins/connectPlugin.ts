import type { CatalogueEntry } from "./catalogue";
import { offeredCatalogue } from "./editionPlugins";
import type { PluginConnections } from "./pluginConnections";
import type { ServerConfig } from "./serverConfig";

export interface ConnectResult {
  ok: boolean;
  message: string;
  tools?: number;
  needs_user?: boolean;
}

export interface ConnectDeps {
  connections: Pick<PluginConnections, "status" | "start">;
  inputs: (id: string) => Promise<Record<string, string>>;
  saveConfig: (config: ServerConfig) => Promise<void>;
  existing?: (id: string) => ServerConfig | undefined;
  toolsFit?: (serverId: string) => boolean;
  // the catalogue this edition offers, and how it turns an entry into a server when it configures them itself
  catalogue?: CatalogueEntry[];
  configure?: (entry: CatalogueEntry) => ServerConfig | undefined;
}

/** A catalogue entry as a server of the user's list, its inputs filled in. */
export function catalogueServerConfig(entry: CatalogueEntry, values: Record<string, string>): ServerConfig {
  const fill = (text: string) => text.replace(/\{\{(\w+)\}\}/g, (_, key: string) => values[key] ?? "");
  const env: Record<string, string> = {};
  for (const p of entry.parameters) if (p.target === "env" && p.env) env[p.env] = values[p.key];
  return {
    id: entry.id,
    name: entry.name,
    description: entry.description,
    transport: entry.transport,
    enabled: true,
    inputs: entry.parameters.map((p) => ({ key: p.key, label: p.label, target: p.target, ...(p.env ? { env: p.env } : {}), ...(p.secret ? { secret: true } : {}) })),
    ...(entry.transport === "http" ? { url: entry.url } : { command: entry.command, args: (entry.args ?? []).map(fill), env: Object.keys(env).length ? env : null }),
  };
}

// The model may ask for a plugin; the person still approves the exact command before it runs.
export async function connectCataloguePlugin(id: string, options: { projectPath?: string | null; lazy?: boolean }, deps: ConnectDeps): Promise<ConnectResult> {
  const entry = (deps.catalogue ?? offeredCatalogue()).find((e) => e.id === id);
  if (!entry) return { ok: false, message: "Плагина «" + id + "» нет в каталоге. Посмотри plugins_list." };
  if (deps.connections.status(id)?.status === "running") return { ok: true, message: "Плагин «" + entry.name + "» уже работает." };
  let config = deps.existing?.(id);
  const configured = !config || config.enabled === false ? deps.configure?.(entry) : undefined;
  if (configured) {
    config = { ...configured, enabled: true };
    await deps.saveConfig(config);
  } else if (!config || config.enabled === false) {
    const values = { ...(await deps.inputs(id)) };
    if (options.projectPath && entry.parameters.some((p) => p.key === "folder") && !values.folder) values.folder = options.projectPath;
    const missing = entry.parameters.filter((p) => !values[p.key]);
    if (missing.length > 0) {
      const needs = missing.map((p) => p.label + (p.hint ? " (" + p.hint + ")" : "")).join(", ");
      return {
        ok: false,
        needs_user: true,
        message: "Плагину «" + entry.name + "» нужно: " + needs + ". Это вводит пользователь сам на странице «Плагины» — попроси его об этом одной фразой и скажи, где взять.",
      };
    }
    config = catalogueServerConfig(entry, values);
    // the list keeps no secret: saveConfig moves them to the secure store
    await deps.saveConfig(config);
  }
  try {
    const tools = await deps.connections.start(config);
    if (!options.lazy && deps.toolsFit && !deps.toolsFit(id)) {
      return {
        ok: false,
        message: "Плагин «" + entry.name + "» подключён, но его " + tools.length + " инструментов не помещаются в окно текущей модели. Скажи пользователю: нужна модель с большим контекстом или отключить часть других плагинов на странице «Плагины».",
      };
    }
    const base = "Плагин «" + entry.name + "» подключён: " + tools.length + " инструментов. Они будут доступны в новой задаче";
    const design = entry.managed === "design" ? " Инструменты работают с документом, открытым в разделе Design: если он не открыт, попроси пользователя открыть Design." : "";
    const message = (options.lazy ? base + "; там загрузи нужные через tools_load (server: «" + id + "» или по именам)." : base + ".") + design;
    return { ok: true, tools: tools.length, message };
  } catch (error) {
    return { ok: false, message: "Плагин «" + entry.name + "» не запустился: " + (error instanceof Error ? error.message : String(error)) };
  }
}
