// The catalogue as the model sees it in plugins_list: each plugin's state, tool count and the keys it needs.
import type { CatalogueEntry } from "./catalogue";
import { offeredCatalogue } from "./editionPlugins";
import type { ConnectionStatus } from "./pluginConnections";
import type { ServerConfig } from "./serverConfig";

export interface CatalogueRow {
  id: string;
  name: string;
  about: string;
  tools: number;
  status: string;
  needs_key: string[] | null;
}

export interface CatalogueState {
  status: (id: string) => ConnectionStatus | undefined;
  toolCount: (id: string) => number | undefined;
  configured: (id: string) => ServerConfig | undefined;
}

function statusText(entry: CatalogueEntry, state: CatalogueState): string {
  const s = state.status(entry.id);
  if (s?.status === "running") return "работает";
  if (s?.status === "error") return "ошибка: " + s.message;
  const config = state.configured(entry.id);
  if (!config) return "не подключён";
  return config.enabled === false ? "выключен" : "подключён, не запущен";
}

export function catalogueWithStatus(state: CatalogueState, entries: CatalogueEntry[] = offeredCatalogue()): CatalogueRow[] {
  return entries.map((entry) => {
    const running = state.status(entry.id)?.status === "running" ? state.toolCount(entry.id) : undefined;
    const keys = entry.parameters.filter((p) => p.target === "env").map((p) => p.label);
    return {
      id: entry.id,
      name: entry.name,
      about: entry.description,
      tools: running ?? entry.tools,
      status: statusText(entry, state),
      needs_key: keys.length ? keys : null,
    };
  });
}

export interface BuiltIns {
  web: boolean;
  browser: boolean;
  project: boolean;
}

const NO_FOLDER =
  "Папка проекта к этому чату не привязана; встроенные файловые команды недоступны. Если задача относится к выбранному проекту, уточни его папку у пользователя, не ищи её по всему домашнему каталогу. ";

export function pluginsSummary(rows: CatalogueRow[], builtIns: BuiltIns): string {
  const present = [
    builtIns.web ? "поиск и чтение веб-страниц" : null,
    builtIns.browser ? "встроенный браузер" : null,
    builtIns.project ? "файлы и команды выбранного проекта" : null,
  ].filter(Boolean);
  const head =
    "Встроенные инструменты: " + (present.length ? present.join(", ") : "нет") + ". Они не требуют плагинов. " +
    (builtIns.project ? "" : NO_FOLDER) +
    "Описания доступных инструментов загружаются через tools_load. ";
  const lines = rows.map((r) => {
    const extra = (r.status === "работает" ? "; инструментов ≈" + r.tools : "") + (r.needs_key ? "; нужно: " + r.needs_key.join(", ") : "");
    return "- " + r.id + " — " + r.name + " (" + r.status + extra + "): " + r.about;
  });
  return head + "Каталог плагинов:\n" + lines.join("\n");
}

// Words of the query found in a plugin's id, name, description or group; no match leaves the whole list.
export function matchingEntries(query: string | undefined, offered: CatalogueEntry[] = offeredCatalogue()): CatalogueEntry[] {
  const words = (query ?? "").toLowerCase().split(/[^\p{L}\p{N}_-]+/u).filter((w) => w.length > 1);
  if (words.length === 0) return offered;
  const found = offered.filter((e) => {
    const text = [e.id, e.name, e.description, e.category, e.marketCategory].join(" ").toLowerCase();
    return words.some((w) => text.includes(w));
  });
  return found.length ? found : offered;
}
