import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { setDeploymentProfile, type DeploymentProfile } from "../../boot/profile";
import { pluginsTool } from "../servers/pluginsServer";
import { CATALOGUE } from "./catalogue";
import { editionServerList, editionServers, mergeEditionServers, offeredCatalogue } from "./editionPlugins";
import { SERVER_LIST_KEY } from "./serverList";
import type { ServerConfig } from "./serverConfig";
import { UserPlugins, type PluginsBridge } from "./userPlugins";

// The consents are answered here directly: no dialog root may outlive the test page.
vi.mock("./LaunchDialog", () => ({ mountLaunchDialog: () => undefined }));

const onprem = (plugins: unknown[]): DeploymentProfile => ({ edition: "onprem", user: { id: "u" }, plugins: plugins as DeploymentProfile["plugins"] });
const tick = () => new Promise((r) => setTimeout(r, 0));
const text = (r: unknown) => (r as { content: Array<{ text: string }> }).content.map((c) => c.text).join("\n");

describe("the catalogue an edition offers", () => {
  it("is the whole catalogue, inputs included, in the standard edition, even with a plugin list", () => {
    expect(offeredCatalogue({ edition: "standard", plugins: [{ id: "github" }] })).toBe(CATALOGUE);
  });

  it("is, in the local-only edition, only the listed catalogue entries, in catalogue order and without inputs", () => {
    const offered = offeredCatalogue(onprem([{ id: "sqlite" }, { id: "github" }, { id: "filesystem" }, { id: "own-server", command: "/opt/own" }, { id: 7 }, {}, null, { id: "github" }]));
    expect(offered.map((e) => [e.id, e.parameters])).toEqual([["filesystem", []], ["github", []], ["sqlite", []]]);
    // the shared catalogue keeps its inputs for the other edition
    expect(CATALOGUE.find((e) => e.id === "github")!.parameters).not.toEqual([]);
  });

  it("offers nothing when the local-only profile lists no plugins", () => {
    expect(offeredCatalogue({ edition: "onprem", user: { id: "u" } })).toEqual([]);
  });
});

describe("the servers the local-only profile configures", () => {
  it.each([
    ["a catalogue id alone: the catalogue's launch, no inputs", { id: "github" }, { id: "github", name: "GitHub", transport: "stdio", command: "npx", env: null, inputs: [], enabled: true }],
    ["an argument left for a user input is dropped", { id: "filesystem" }, { id: "filesystem", transport: "stdio", command: "npx", args: ["-y", "@modelcontextprotocol/server-filesystem"], inputs: [] }],
    ["the profile's arguments are used as given", { id: "filesystem", args: ["-y", "@modelcontextprotocol/server-filesystem", "/srv/share"] }, { args: ["-y", "@modelcontextprotocol/server-filesystem", "/srv/share"] }],
    ["the profile's program replaces the catalogue's launch", { id: "memory", command: "/opt/mcp/memory", env: { MEMORY_FILE: "/var/lib/m.json" } }, { id: "memory", name: "Память", command: "/opt/mcp/memory", args: [], env: { MEMORY_FILE: "/var/lib/m.json" } }],
    ["an http entry on the edition's own address", { id: "deepwiki", url: "http://10.0.0.5:8080/mcp" }, { id: "deepwiki", transport: "http", url: "http://10.0.0.5:8080/mcp", bearer: null }],
    ["a server outside the catalogue", { id: "archive", name: "Архив", command: "/opt/archive-mcp", framing: "content-length" }, { id: "archive", name: "Архив", command: "/opt/archive-mcp", framing: "content-length", enabled: true }],
    ["enabled even when the profile says otherwise", { id: "github", enabled: false }, { id: "github", enabled: true }],
  ])("%s", (_case, plugin, expected) => {
    const [config] = editionServers(onprem([plugin]));
    expect(config).toMatchObject(expected);
    if ((expected as { id?: string }).id === "github") expect(config.args).toEqual(CATALOGUE.find((e) => e.id === "github")!.args);
  });

  it("leaves out an entry that names nothing to start and every entry of the standard edition", () => {
    expect(editionServers(onprem([{ id: "nothing-to-start" }, { id: "" }]))).toEqual([]);
    expect(editionServers({ edition: "standard", plugins: [{ id: "github" }] })).toEqual([]);
  });
});

describe("the stored list merged with the profile's plugins", () => {
  const mine: ServerConfig = { id: "mine", transport: "stdio", command: "/home/u/bin/tool", args: [], env: { TOKEN_FILE: "/home/u/.t" }, enabled: true };
  const staleGithub: ServerConfig = { id: "github", transport: "stdio", command: "npx", args: ["-y", "old-package"], env: { GITHUB_PERSONAL_ACCESS_TOKEN: "" }, enabled: false };
  const notion: ServerConfig = { id: "notion", transport: "stdio", command: "npx", args: ["-y", "notion-mcp"], env: null, enabled: true };
  const other: ServerConfig = { id: "later", transport: "http", url: "http://127.0.0.1:9000/mcp", bearer: null, enabled: false };

  it.each([
    ["no stored servers", [], ["github", "filesystem"]],
    ["the user's own servers stay, in place and unchanged", [mine, other], ["mine", "later", "github", "filesystem"]],
    ["a stored entry of a listed id takes the edition's configuration", [mine, staleGithub, other], ["mine", "github", "later", "filesystem"]],
    ["a stored catalogue plugin the profile does not list is left out", [mine, notion], ["mine", "github", "filesystem"]],
  ])("%s", (_case, stored, ids) => {
    const edition = editionServers(onprem([{ id: "github" }, { id: "filesystem" }]));
    const merged = mergeEditionServers(stored as ServerConfig[], edition);
    expect(merged.map((c) => c.id)).toEqual(ids);
    for (const s of stored as ServerConfig[]) if (s.id !== "github" && s.id !== "notion") expect(merged.find((c) => c.id === s.id)).toEqual(s);
    const github = merged.find((c) => c.id === "github")!;
    expect(github.args).toEqual(edition[0].args);
    // switching a shipped server off is the user's choice and survives the merge
    expect(github.enabled).toBe(!(stored as ServerConfig[]).includes(staleGithub));
  });

  it("leaves the stored list alone in the standard edition", () => {
    const stored = [mine];
    expect(editionServerList(stored, { edition: "standard", plugins: [{ id: "github" }] })).toBe(stored);
  });
});

function fakeCore(started: unknown[]): PluginsBridge {
  const binding = { generation: "g1", configDigest: "d1" };
  return {
    mcpStartServer: async (c) => (started.push(c), { _velquinBinding: binding }),
    mcpStartHttpServer: async (c) => (started.push(c), { binding }),
    mcpListTools: async () => [{ name: "echo" }],
    mcpStopServer: async () => undefined,
  };
}

describe("the local-only edition's plugins at work", () => {
  const profile = onprem([{ id: "github", env: { GITHUB_PERSONAL_ACCESS_TOKEN: "ghp_shipped" } }, { id: "archive", command: "/opt/archive-mcp" }]);
  beforeEach(() => {
    localStorage.clear();
    document.body.innerHTML = "";
    setDeploymentProfile(profile);
  });
  afterEach(() => setDeploymentProfile({ edition: "standard" }));

  async function answerAll(plugins: UserPlugins) {
    for (let i = 0; i < 10 && (await tick(), plugins.consents.current); i++) plugins.consents.answer(true);
  }

  it("starts the shipped servers beside the user's own, as the profile configures them, and stores none of the profile's values", async () => {
    localStorage.setItem(SERVER_LIST_KEY + ":local", JSON.stringify([{ id: "mine", transport: "stdio", command: "/home/u/bin/tool" }, { id: "github", command: "npx", args: ["-y", "old-package"] }]));
    const started: unknown[] = [];
    const plugins = new UserPlugins(() => fakeCore(started), () => profile);
    // the turn goes on with the servers that ask nothing; the shipped npx one joins once allowed
    expect((await plugins.prepareTurn("local", null)).map((g) => g.serverId).sort()).toEqual(["archive", "mine"]);
    await answerAll(plugins);
    for (let i = 0; i < 50 && !plugins.connectionsFor("local").isRunning("github"); i++) await tick();
    expect((await plugins.prepareTurn("local", null)).map((g) => g.serverId).sort()).toEqual(["archive", "github", "mine"]);
    expect(started).toContainEqual(expect.objectContaining({ id: "github", args: CATALOGUE.find((e) => e.id === "github")!.args, env: { GITHUB_PERSONAL_ACCESS_TOKEN: "ghp_shipped" } }));
    expect(started).toContainEqual(expect.objectContaining({ id: "archive", command: "/opt/archive-mcp" }));
    expect(localStorage.getItem(SERVER_LIST_KEY + ":local")).not.toContain("ghp_shipped");
  });

  it("lists only the shipped catalogue entries to the model, enabled and asking for no key, and connects nothing else", async () => {
    const started: unknown[] = [];
    const plugins = new UserPlugins(() => fakeCore(started), () => profile);
    const options = { projectPath: null, lazy: false, budgetTokens: 0, builtIn: [] };
    const setup = { state: plugins.state("local"), builtIns: { web: false, browser: false, project: false }, connect: (id: string) => plugins.connect("local", id, options) };
    const list = text(await pluginsTool(setup, "plugins_list", {}));
    expect(list).toMatch(/Каталог плагинов:\n- github — GitHub \(подключён, не запущен\): [^\n]+$/);
    expect(text(await pluginsTool(setup, "plugin_install", { id: "notion" }))).toBe("Плагина «notion» нет в каталоге. Посмотри plugins_list.");
    const install = pluginsTool(setup, "plugin_install", { id: "github" });
    await answerAll(plugins);
    expect(text(await install)).toBe("Плагин «GitHub» подключён: 1 инструментов. Они будут доступны в новой задаче.");
    expect(started).toEqual([expect.objectContaining({ id: "github", env: { GITHUB_PERSONAL_ACCESS_TOKEN: "ghp_shipped" } })]);
  });

  it("switches a shipped server the user had turned off back on when the model connects it", async () => {
    localStorage.setItem(SERVER_LIST_KEY + ":local", JSON.stringify([{ id: "github", command: "npx", args: ["-y", "old-package"], enabled: false }]));
    const started: unknown[] = [];
    const plugins = new UserPlugins(() => fakeCore(started), () => profile);
    expect(plugins.state("local").configured("github")?.enabled).toBe(false);
    const pending = plugins.connect("local", "github", { projectPath: null, lazy: true, budgetTokens: 0, builtIn: [] });
    await answerAll(plugins);
    expect((await pending).ok).toBe(true);
    expect(started).toEqual([expect.objectContaining({ id: "github", args: CATALOGUE.find((e) => e.id === "github")!.args })]);
    const stored = JSON.parse(localStorage.getItem(SERVER_LIST_KEY + ":local") ?? "[]");
    expect(stored).toEqual([expect.objectContaining({ id: "github", enabled: true })]);
    expect(JSON.stringify(stored)).not.toContain("ghp_shipped");
  });
});
