// The user's server list, the servers of plugin folders, and the catalogue as plugins_list shows it.
import { beforeEach, describe, expect, it } from "vitest";
import { catalogueWithStatus, pluginsSummary, type CatalogueState } from "./catalogueStatus";
import { CATALOGUE } from "./catalogue";
import { connectsAutomatically, folderServerConfigs, NEEDS_VALUES, safeIdPart, type FolderPlugin } from "./pluginFolders";
import { readServerList, saveServer, SERVER_LIST_KEY, withSecrets } from "./serverList";
import type { ConnectionStatus } from "./pluginConnections";

const storeKey = SERVER_LIST_KEY + ":acc";

function memoryStore() {
  const secrets = new Map<string, string>();
  return { secrets, getSecret: async (k: string) => secrets.get(k) ?? null, setSecret: async (k: string, v: string) => void secrets.set(k, v) };
}

beforeEach(() => localStorage.clear());

describe("the user's server list", () => {
  it("drops entries that cannot be started and keeps the rest with their defaults", () => {
    localStorage.setItem(
      storeKey,
      JSON.stringify([
        { transport: "stdio", command: "x" },
        { id: "no-launch", transport: "stdio" },
        { id: "web", url: "https://mcp.example/mcp" },
        { id: "local", command: "/opt/srv", args: ["--a", 7], enabled: false, framing: "content-length" },
        { id: "web", url: "https://other.example/" },
        "junk",
      ]),
    );
    expect(readServerList("acc")).toEqual([
      { id: "web", enabled: true, transport: "http", url: "https://mcp.example/mcp", bearer: null },
      { id: "local", enabled: false, transport: "stdio", command: "/opt/srv", args: ["--a"], env: null, cwd: null, framing: "content-length" },
    ]);
    expect(readServerList(null)).toEqual([]);
  });

  it("keeps bearer tokens and secret inputs in the secure store only, and puts them back to start", async () => {
    const store = memoryStore();
    await saveServer("acc", { id: "remote", transport: "http", url: "https://mcp.example/", bearer: "tok-1" }, store);
    await saveServer(
      "acc",
      {
        id: "gh",
        transport: "stdio",
        command: "npx",
        args: ["-y", "pkg"],
        env: { GITHUB_PERSONAL_ACCESS_TOKEN: "ghp_2", LOG_LEVEL: "debug" },
        inputs: [{ key: "GITHUB_PERSONAL_ACCESS_TOKEN", target: "env", env: "GITHUB_PERSONAL_ACCESS_TOKEN", secret: true }],
      },
      store,
    );
    const stored = localStorage.getItem(storeKey) ?? "";
    expect(stored).not.toContain("tok-1");
    expect(stored).not.toContain("ghp_2");
    expect(stored).toContain("debug");
    const [remote, gh] = readServerList("acc");
    expect(await withSecrets(remote, store)).toMatchObject({ bearer: "tok-1" });
    expect((await withSecrets(gh, store)).env).toEqual({ GITHUB_PERSONAL_ACCESS_TOKEN: "ghp_2", LOG_LEVEL: "debug" });
  });

  it("still starts a list written before secrets moved out, and refuses to save a secret with no store", async () => {
    localStorage.setItem(storeKey, JSON.stringify([{ id: "old", transport: "http", url: "https://mcp.example/", bearer: "legacy" }]));
    expect(await withSecrets(readServerList("acc")[0], memoryStore())).toMatchObject({ bearer: "legacy" });
    await expect(saveServer("acc", { id: "n", transport: "http", url: "https://x.example/", bearer: "t" }, {})).rejects.toThrow(/Безопасное хранилище/);
    expect(readServerList("acc").map((c) => c.id)).toEqual(["old"]);
  });
});

describe("servers of plugin folders", () => {
  it.each([
    ["My Plugin!", "My Plugin!", "my-plugin"],
    ["tools", "search", "tools-search"],
    ["Äöü", "main", "plugin-main"],
    ["--x--", "x", "x"],
  ])("folder %j with server %j gets the id %s", (folder, server, id) => {
    const [result] = folderServerConfigs([{ folder, name: "P", path: "/p", mcpServers: [{ name: server, command: "srv" }] }], () => ({}));
    expect(result).toMatchObject({ ok: true, config: { id } });
  });

  it("keeps ids apart, names the server after its plugin and remembers where it came from", () => {
    const plugins: FolderPlugin[] = [
      { folder: "kit", name: "Kit", path: "/plugins/kit", mcpServers: [{ name: "kit", command: "a" }] },
      { folder: "KIT", name: "Kit 2", path: "/plugins/KIT", mcpServers: [{ name: "kit", command: "b" }] },
    ];
    const results = folderServerConfigs(plugins, () => ({}), new Set(["kit-plugin"]));
    expect(results.map((r) => (r.ok ? r.config.id : r.id))).toEqual(["kit", "kit-plugin-plugin"]);
    expect(results[0]).toMatchObject({ ok: true, config: { name: "Kit · kit", origin: { plugin: "kit", server: "kit", path: "/plugins/kit" } } });
    expect(safeIdPart("")).toBe("plugin");
  });

  it.each([
    ["fills placeholders from the user's values", { name: "s", command: "${BIN}", args: ["--key", "${API_KEY}"], env: { K: "${API_KEY}" } }, { BIN: "/bin/s", API_KEY: "k1" }, { ok: true, config: { command: "/bin/s", args: ["--key", "k1"], env: { K: "k1" } } }],
    ["asks for values it does not have", { name: "s", command: "srv", args: ["${API_KEY}"] }, {}, { ok: false, message: NEEDS_VALUES, needs: ["API_KEY"] }],
    ["passes a bearer header as the token", { name: "s", transport: "http" as const, url: "https://m.example/${REGION}/mcp", headers: { Authorization: "Bearer ${TOKEN}" } }, { REGION: "eu", TOKEN: "t9" }, { ok: true, config: { transport: "http", url: "https://m.example/eu/mcp", bearer: "t9" } }],
    ["refuses any other header", { name: "s", transport: "http" as const, url: "https://m.example/", headers: { "X-Api-Key": "k" } }, {}, { ok: false, message: "Сервер просит заголовок X-Api-Key — Velquin передаёт только Bearer-токен" }],
    ["reports what makes a server unusable", { name: "s", url: "https://m.example/sse", unsupported: "Сервер на устаревшем транспорте SSE" }, {}, { ok: false, message: "Сервер на устаревшем транспорте SSE" }],
  ])("%s", (_, server, values, expected) => {
    const [result] = folderServerConfigs([{ folder: "f", name: "F", path: "/f", mcpServers: [server] }], () => values);
    expect(result).toMatchObject(expected);
  });

  it("marks the values that look secret, so that the list keeps them out", () => {
    const [result] = folderServerConfigs([{ folder: "f", name: "F", path: "/f", mcpServers: [{ name: "s", command: "c", env: { A: "${API_KEY}", B: "${REGION}" } }] }], () => ({ API_KEY: "k", REGION: "eu" }));
    expect(result.ok && result.config.inputs).toEqual([
      { key: "API_KEY", label: "API_KEY", target: "env", env: "API_KEY", secret: true },
      { key: "REGION", label: "REGION", target: "env", env: "REGION" },
    ]);
  });

  it.each([
    [[], false],
    [[{ name: "a", command: "c" }], true],
    [[{ name: "a", command: "c" }, { name: "b", command: "c" }, { name: "c", command: "c" }], true],
    [[{ name: "a", command: "c" }, { name: "b", command: "c" }, { name: "c", command: "c" }, { name: "d", command: "c" }], false],
    [[{ name: "a", command: "c", args: ["${KEY}"] }], false],
    [[{ name: "a", command: "c" }, { name: "b", url: "u", unsupported: "no" }], true],
  ])("servers %j connect by themselves: %s", (mcpServers, expected) => {
    expect(connectsAutomatically({ folder: "f", name: "F", path: "/f", mcpServers })).toBe(expected);
  });
});

describe("the catalogue in plugins_list", () => {
  const state = (statuses: Record<string, ConnectionStatus>, configured: Record<string, boolean>, counts: Record<string, number> = {}): CatalogueState => ({
    status: (id) => statuses[id],
    toolCount: (id) => counts[id],
    configured: (id) => (id in configured ? { id, transport: "stdio", command: "npx", enabled: configured[id] } : undefined),
  });

  it("tells each plugin's state and its tool count", () => {
    const rows = catalogueWithStatus(
      state({ memory: { status: "running", diagnostics: [], oauth: false }, github: { status: "error", message: "нет ключа" }, notion: { status: "stopped" } }, { notion: true, tavily: false, github: true }, { memory: 3 }),
    );
    const row = (id: string) => rows.find((r) => r.id === id);
    expect([row("memory"), row("github"), row("notion"), row("tavily"), row("brave")].map((r) => [r?.status, r?.tools])).toEqual([
      ["работает", 3],
      ["ошибка: нет ключа", 26],
      ["подключён, не запущен", 19],
      ["выключен", 4],
      ["не подключён", 2],
    ]);
    expect(row("github")?.needs_key).toEqual(["Токен доступа GitHub"]);
    expect(row("filesystem")?.needs_key).toBeNull();
    expect(rows).toHaveLength(CATALOGUE.length);
  });

  it("writes the summary with the built-in tools first and one line per plugin", () => {
    const rows = catalogueWithStatus(state({ memory: { status: "running", diagnostics: [], oauth: false } }, {}, { memory: 9 })).filter((r) => ["memory", "github"].includes(r.id));
    expect(pluginsSummary(rows, { web: true, browser: false, project: true })).toBe(
      "Встроенные инструменты: поиск и чтение веб-страниц, файлы и команды выбранного проекта. Они не требуют плагинов. " +
        "Описания доступных инструментов загружаются через tools_load. Каталог плагинов:\n" +
        "- memory — Память (работает; инструментов ≈9): Граф знаний для долговременной памяти агента.\n" +
        "- github — GitHub (не подключён; нужно: Токен доступа GitHub): Репозитории, задачи и пул-реквесты GitHub.",
    );
    expect(pluginsSummary([], { web: false, browser: false, project: false })).toContain(
      "Они не требуют плагинов. Папка проекта к этому чату не привязана; встроенные файловые команды недоступны.",
    );
  });
});
