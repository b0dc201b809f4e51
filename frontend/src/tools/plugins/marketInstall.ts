// Installing what a marketplace offers: a skill into the personal skills, a plugin with its
// skills, commands and MCP servers into the personal plugins. The servers that need nothing are
// connected (each after the person saw its command); the others wait for values on the page.
import { errorText } from "../../bridge/bridge";
import { connectsAutomatically, folderServerConfigs, NEEDS_VALUES, type FolderPlugin } from "./pluginFolders";
import { SKILLS_CHANGED, installSpec, type MarketPlugin, type MarketSkill } from "./marketplace";
import type { ServerConfig } from "./serverConfig";

export interface MarketBridge {
  skillInstallGithub?: (source: string, scope: string, projectPath: string | null, replace: boolean) => Promise<unknown>;
  pluginInstallGithub?: (spec: unknown, scope: string, projectPath: string | null, replace: boolean) => Promise<unknown>;
}

export interface InstalledPlugin extends FolderPlugin {
  id: string;
  skills?: Array<{ folder: string; name: string }>;
  commands?: Array<{ folder: string; name: string }>;
}

export interface PluginServers {
  // saves a server to the list and starts it; the tools it brought
  connect: (config: ServerConfig) => Promise<number>;
  taken: () => Set<string>;
}

function changed(): void {
  if (typeof window === "undefined") return;
  window.dispatchEvent(new CustomEvent(SKILLS_CHANGED));
  window.dispatchEvent(new CustomEvent("velquin:folder-plugins-changed"));
}

export async function installMarketSkill(bridge: MarketBridge, skill: MarketSkill, replace = false): Promise<{ name: string }> {
  if (!bridge.skillInstallGithub) throw new Error("Навыки устанавливаются в приложении Velquin Desktop.");
  const record = (await bridge.skillInstallGithub(skill.source, "personal", null, replace)) as { name?: unknown } | null;
  changed();
  return { name: typeof record?.name === "string" ? record.name : skill.name };
}

export async function installMarketPlugin(bridge: MarketBridge, plugin: MarketPlugin, replace = false): Promise<InstalledPlugin> {
  if (plugin.unsupported || !plugin.source) throw new Error(plugin.unsupported ?? "Источник плагина не указан");
  if (!bridge.pluginInstallGithub) throw new Error("Плагины устанавливаются в приложении Velquin Desktop.");
  const info = (await bridge.pluginInstallGithub(installSpec(plugin), "personal", null, replace)) as InstalledPlugin;
  changed();
  return info;
}

export interface ServersOutcome {
  tools: number;
  connected: string[];
  needs: string[];
  failed: string[];
}

/** Connects a freshly installed plugin's servers where it may do so by itself. */
export async function connectPluginServers(info: InstalledPlugin, servers: PluginServers): Promise<ServersOutcome> {
  const out: ServersOutcome = { tools: 0, connected: [], needs: [], failed: [] };
  const auto = connectsAutomatically(info);
  for (const result of folderServerConfigs([info], () => ({}), servers.taken())) {
    if (!result.ok) {
      if (result.message === NEEDS_VALUES) out.needs.push(...result.needs.filter((n) => !out.needs.includes(n)));
      else out.failed.push(result.name + " (" + result.message + ")");
      continue;
    }
    if (!auto) continue;
    try {
      out.tools += await servers.connect(result.config);
      out.connected.push(result.config.id);
    } catch (error) {
      out.failed.push((result.config.name ?? result.config.id) + " (" + errorText(error) + ")");
    }
  }
  return out;
}

const names = (list: Array<{ name: string }> | undefined) => (list ?? []).map((x) => x.name);

/** The answer plugin_install gives the model for a marketplace plugin. */
export function pluginInstalledText(info: InstalledPlugin, outcome: ServersOutcome): string {
  const parts = ["Плагин «" + info.name + "» установлен."];
  const skills = names(info.skills);
  const commands = names(info.commands);
  if (skills.length) parts.push("Навыки: " + skills.join(", ") + " — открывай их через skill_use.");
  if (commands.length) parts.push("Команды: " + commands.join(", ") + ".");
  if (outcome.tools > 0) parts.push("Новых инструментов: " + outcome.tools + " — загрузи нужные через tools_load (server: «" + outcome.connected.join("», «") + "»).");
  if (outcome.needs.length) parts.push("Пользователь должен ввести на странице «Маркетплейс»: " + outcome.needs.join(", ") + ".");
  if (outcome.failed.length) parts.push("Не подключены: " + outcome.failed.join("; ") + ".");
  return parts.join(" ");
}

export function skillInstalledText(name: string): string {
  return "Навык «" + name + "» установлен. Открой его через skill_use (name: «" + name + "») и следуй ему.";
}
