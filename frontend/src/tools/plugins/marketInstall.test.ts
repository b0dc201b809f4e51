// plugin_install with a marketplace id: the skill or plugin is installed through the core, and a
// plugin's servers are started only after the person saw each command.
import { beforeEach, describe, expect, it, vi } from "vitest";
import { pluginsTool } from "../servers/pluginsServer";
import { MARKETPLACE_CACHE_KEY, matchingMarketEntries, readMarketplace } from "./marketplace";
import { LAUNCH_REFUSED } from "./pluginConnections";
import { SERVER_LIST_KEY } from "./serverList";
import { UserPlugins, type PluginsBridge } from "./userPlugins";

vi.mock("./LaunchDialog", () => ({ mountLaunchDialog: () => undefined }));

const tick = () => new Promise((r) => setTimeout(r, 0));
const text = (r: unknown) => (r as { content: Array<{ text: string }> }).content.map((c) => c.text).join("\n");
const OPTIONS = { projectPath: null, lazy: false, budgetTokens: 0, builtIn: [] };
const BUILT_INS = { web: false, browser: false, project: false };

const CATALOG = {
  plugins: [
    { name: "files", description: "File helpers", source: "./plugins/files", skills: ["./skills/tidy"] },
    { name: "keys", source: "./plugins/keys" },
    { name: "remote", source: { source: "npm", package: "remote" } },
  ],
};

const SERVERS: Record<string, unknown[]> = {
  files: [{ name: "files", command: "node", args: ["/plugins/files/server.js"] }],
  keys: [{ name: "api", command: "/plugins/keys/run", env: { API_KEY: "${API_KEY}" } }],
};

function core(log: string[], over: Partial<PluginsBridge> = {}): PluginsBridge {
  return {
    mcpStartServer: async (c) => (log.push("start " + (c as { id: string }).id), { _velquinBinding: { generation: "g", configDigest: "d" }, capabilities: { tools: {} } }),
    mcpStartHttpServer: async () => ({}),
    mcpListTools: async () => [{ name: "read" }, { name: "write" }],
    mcpStopServer: async () => undefined,
    skillInstallGithub: async (source, scope) => (log.push(`skill ${source} ${scope}`), { name: "tidy" }),
    pluginInstallGithub: async (spec, scope) => {
      const s = spec as { name: string; source: string; marketplace: string };
      log.push(`plugin ${s.source} ${s.marketplace} ${scope}`);
      return { id: s.name, folder: s.name, name: s.name, path: "/plugins/" + s.name, mcpServers: SERVERS[s.name] ?? [], skills: [{ folder: "tidy", name: "tidy" }], commands: [] };
    },
    ...over,
  };
}

function setup(over: Partial<PluginsBridge> = {}) {
  const log: string[] = [];
  const plugins = new UserPlugins(() => core(log, over));
  const install = (id: string) => pluginsTool({ state: plugins.state("acc"), builtIns: BUILT_INS, connect: (x) => plugins.connect("acc", x, OPTIONS) }, "plugin_install", { id });
  return { log, plugins, install };
}

describe("installing from a marketplace for the model", () => {
  beforeEach(() => {
    localStorage.clear();
    localStorage.setItem(MARKETPLACE_CACHE_KEY, JSON.stringify([readMarketplace("acme/market", CATALOG)]));
  });

  it("installs a skill into the personal skills and tells the model how to open it", async () => {
    const { log, install } = setup();
    expect(text(await install("acme/market:files/tidy"))).toBe("Навык «tidy» установлен. Открой его через skill_use (name: «tidy») и следуй ему.");
    expect(log).toEqual(["skill acme/market/tree/HEAD/plugins/files/skills/tidy personal"]);
  });

  it("installs a plugin and starts its server once the person confirmed the command", async () => {
    const { log, plugins, install } = setup();
    const pending = install("acme/market:files");
    await tick();
    await tick();
    expect(plugins.consents.current).toMatchObject({ serverId: "files", command: "node /plugins/files/server.js" });
    expect(log).toEqual(["plugin acme/market/tree/HEAD/plugins/files acme/market personal"]);
    plugins.consents.answer(true);
    expect(text(await pending)).toBe(
      "Плагин «files» установлен. Навыки: tidy — открывай их через skill_use. Новых инструментов: 2 — загрузи нужные через tools_load (server: «files»).",
    );
    expect(log.at(-1)).toBe("start files");
    expect(JSON.parse(localStorage.getItem(SERVER_LIST_KEY + ":acc") ?? "[]").map((s: { id: string }) => s.id)).toEqual(["files"]);
  });

  it("says what a refused server or one that needs values lacks, starting nothing", async () => {
    const { log, plugins, install } = setup();
    const refused = install("acme/market:files");
    await tick();
    await tick();
    plugins.consents.answer(false);
    expect(text(await refused)).toBe(`Плагин «files» установлен. Навыки: tidy — открывай их через skill_use. Не подключены: files · files (${LAUNCH_REFUSED}).`);
    expect(text(await install("acme/market:keys"))).toBe("Плагин «keys» установлен. Навыки: tidy — открывай их через skill_use. Пользователь должен ввести на странице «Маркетплейс»: API_KEY.");
    expect(log.filter((l) => l.startsWith("start"))).toEqual([]);
  });

  it.each([
    ["a source it cannot install", "acme/market:remote", {}, "Источник плагина пока не поддерживается: устанавливаются только репозитории GitHub"],
    ["a host without the installer", "acme/market:files", { pluginInstallGithub: undefined }, "Плагины устанавливаются в приложении Velquin Desktop."],
    ["a failing download", "acme/market:files", { pluginInstallGithub: async () => Promise.reject(new Error("сеть недоступна")) }, "сеть недоступна"],
  ] as const)("reports %s as an error", async (_case, id, over, message) => {
    const { install } = setup(over as Partial<PluginsBridge>);
    const result = await install(id);
    expect(result).toMatchObject({ isError: true });
    expect(text(result)).toContain(message);
  });

  it("lists the marketplaces' entries after the catalogue's, narrowed by the query", async () => {
    const { plugins } = setup();
    const list = (query: string) =>
      pluginsTool({ state: plugins.state("acc"), builtIns: BUILT_INS, connect: async () => ({ ok: true, message: "" }), market: (q) => matchingMarketEntries(q) }, "plugins_list", { query });
    const shown = text(await list("tidy"));
    expect(shown).toContain("Из маркетплейсов (устанавливаются через plugin_install по id):\n- acme/market:files/tidy — навык «tidy» из плагина «files»");
    expect(shown).not.toContain("acme/market:keys");
    expect(text(await list("file helpers"))).toContain("- acme/market:files — плагин «files»: File helpers");
  });
});
