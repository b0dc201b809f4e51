// The account, billing, personalization, integrations and developer sections: what they read out of
// the account service's answers, how the search finds their rows, and that a token never comes back whole.
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { AppProvider } from "../../context/AppContext";
import { ALL_SECTIONS, searchSections } from "../../shell/sections";
import { accountSpaces, billingFacts, securityEvents } from "./accountInfo";
import { ConnectorRows, GITHUB_TOKEN_SECRET } from "./ConnectorsSection";
import { maskedSecret } from "./SecretField";
import { DeveloperRows, localMcpLine } from "./DeveloperSection";
import { sectionRows } from "./sectionRows";

describe("the account service's answers", () => {
  it.each([
    ["under the account profile", { userinfo: {}, account: { spaces: [{ slug: "personal", name: "Личное" }, { id: 7, title: "Команда", type: "team" }] } }, [{ id: "personal", name: "Личное", kind: null }, { id: "7", name: "Команда", kind: "team" }]],
    ["on the userinfo reply itself", { sub: "u", spaces: [{ slug: "s" }] }, [{ id: "s", name: "s", kind: null }]],
    ["a null list, entries of no use", { account: { spaces: null }, spaces: [{ slug: "x" }] }, []],
    ["nothing that is not an object", ["spaces"], []],
    ["no profile", null, []],
  ])("spaces %s", (_name, raw, expected) => {
    expect(accountSpaces(raw)).toEqual(expected);
  });

  it.each([
    ["nothing reported", { account: { id: 1 } }, { plan: null, credits: null, renews: null }],
    ["a plan block of the account", { account: { billing: { plan: "Pro", credits: 120, renews_at: "2027-01-01" } } }, { plan: "Pro", credits: "120", renews: "2027-01-01" }],
    ["userinfo claims", { tariff: "Team", balance: "0" }, { plan: "Team", credits: "0", renews: null }],
  ])("billing facts: %s", (_name, raw, expected) => {
    expect(billingFacts(raw)).toEqual(expected);
  });

  it("reads the sign-in events, naming the session an entry can end", () => {
    expect(securityEvents({ events: [{ id: "e1", event: "login", ip: "10.0.0.1", created_at: "2026-12-01", session_id: "s-1" }, { type: "login", current: true }, "junk"] })).toEqual([
      { id: "e1", what: "login", when: "2026-12-01", where: "10.0.0.1", sessionId: "s-1", current: false },
      { id: "1", what: "login", when: null, where: null, sessionId: null, current: true },
    ]);
    expect(securityEvents({ error: "x" })).toEqual([]);
  });
});

describe("the settings search over every section", () => {
  const ctx = { mac: false, os: "Linux", signedIn: true, localOnly: false };
  const found = (query: string) => searchSections(ALL_SECTIONS, (id) => sectionRows(id, ctx), query);
  const rowsOf = (query: string, section: string) => found(query).find((v) => v.id === section)?.groups.flatMap((g) => g.rows) ?? [];

  it("finds every row of every section by its own words", () => {
    // the two model lists are drawn only when the section itself matches
    for (const section of ALL_SECTIONS.filter((s) => s.id !== "local-models" && s.id !== "loaded-models")) {
      for (const group of sectionRows(section.id, ctx)) {
        for (const row of group.rows) {
          if (!row.text) continue;
          expect(rowsOf(row.text, section.id), `${section.id}/${row.id}`).toContain(row.id);
        }
      }
    }
  });

  it.each([
    ["гитхаб", "connectors", ["github", "servers", "add-server"]],
    ["токен github", "connectors", ["github"]],
    ["логи", "developer", ["versions", "logs", "local-mcp", "client-configs"]],
    ["выйти", "profile", ["sign-out"]],
    ["сеансы", "profile", ["security"]],
    ["кредиты", "billing", ["plan", "credits", "manage"]],
    ["постоянные указания", "personalization", ["instructions"]],
    ["очистить память", "personalization", ["items"]],
  ])("%j shows %s with the rows %j", (query, section, rows) => {
    expect(rowsOf(query, section)).toEqual(rows);
  });

  it("offers no account rows to a user who is not signed in but the way to sign in", () => {
    const out = sectionRows("profile", { ...ctx, signedIn: false });
    expect(out.flatMap((g) => g.rows.map((r) => r.id))).toEqual(["account"]);
  });
});

describe("local MCP servers in the developer section", () => {
  it.each([
    ["not built", { ok: false as const, error: new Error("not_built: local_mcp_status") }, { state: "not-built", detail: null, mcpUrl: null }],
    ["running", { ok: true as const, value: { displayName: "Notes MCP", running: true, mcpUrl: "http://127.0.0.1:4100/mcp" } }, { name: "Notes MCP", state: "running", mcpUrl: "http://127.0.0.1:4100/mcp", detail: null, foreign: false }],
    [
      "running, served by a program the person has not said yes to",
      {
        ok: true as const,
        value: {
          running: true, managed: false, foreign: true, trusted: false, foreignReason: "not-started-here", listener: "7610:99",
          foreignServer: { port: 7610, pid: 42, program: "python3 -m http.server 7610", user: "mallory" },
          clientConfigs: { available: true, codexToml: "[mcp_servers.velquin-draw]", json: "{}", shell: "x" },
        },
      },
      {
        state: "running", foreign: true, config: null, configs: null,
        stranger: { port: 7610, program: "python3 -m http.server 7610", user: "mallory", listener: "7610:99", reason: "not-started-here" },
      },
    ],
    ["running, served by another program the person trusts", { ok: true as const, value: { running: true, managed: false, foreign: true, trusted: true } }, { state: "running", foreign: true, stranger: null }],
    ["a failure that names a token", { ok: true as const, value: { running: false, lastError: "401 for Bearer eyJhbGciOi.abc and ghp_abcdefghijklmnop1234" } }, { state: "stopped", detail: "401 for Bearer [скрыто] and [токен скрыт]" }],
    [
      "with its client configurations",
      { ok: true as const, value: { running: false, clientConfigs: { available: true, codexToml: "[mcp_servers.velquin-notes]", json: "{}", shell: "velquin-notes-mcp" } } },
      { state: "stopped", config: "[mcp_servers.velquin-notes]", configs: { json: "{}", codexToml: "[mcp_servers.velquin-notes]", shell: "velquin-notes-mcp" }, configError: null },
    ],
    ["without them, saying why", { ok: true as const, value: { running: false, clientConfigs: { available: false, error: "Не найден stdio bridge" } } }, { config: null, configs: null, configError: "Не найден stdio bridge" }],
    ["a refusal that names a key", { ok: false as const, error: "upstream said sk-1234567890abcdef" }, { state: "error", detail: "upstream said [ключ скрыт]" }],
  ])("%s", (_name, answer, expected) => {
    expect(localMcpLine("notes", answer)).toMatchObject(expected);
  });
});

describe("a stranger on a server's port", () => {
  afterEach(() => {
    delete (window as { velquinDesktop?: unknown }).velquinDesktop;
    document.body.innerHTML = "";
  });

  it("is named with its port and program, and trusted only after a yes in the dialog that names them", async () => {
    let trusted = false;
    const stranger = () => ({
      running: true, foreign: true, trusted, listener: "7600:5", foreignReason: "not-started-here",
      foreignServer: { port: 7600, pid: 9, program: "nc -l 7600", user: null },
    });
    const approveDesignMcp = vi.fn(async () => void (trusted = true));
    const approveLocalMcp = vi.fn();
    (window as { velquinDesktop?: unknown }).velquinDesktop = {
      getLocalMcpStatus: vi.fn(async (id: string) => ({ displayName: id, running: false })),
      getDesignMcpStatus: vi.fn(async () => stranger()),
      approveDesignMcp,
      approveLocalMcp,
    };
    const container = document.createElement("div");
    document.body.append(container);
    const root = createRoot(container);
    await act(async () =>
      root.render(
        <AppProvider>
          <DeveloperRows rows={new Set(["local-mcp"])} />
        </AppProvider>,
      ),
    );
    const notice = () => container.querySelector('[data-testid="stranger-design"]');
    expect(notice()?.textContent).toContain("На порту 7600 отвечает сервер, который запустило не приложение");
    expect(notice()?.textContent).toContain("nc -l 7600");
    const button = (text: string) => [...container.querySelectorAll("button")].find((b) => b.textContent === text)!;

    await act(async () => button("Это мой сервер…").click());
    const dialog = container.querySelector('[role="dialog"]')!;
    expect(dialog.getAttribute("aria-label")).toBe("Доверять серверу на порту 7600?");
    expect(dialog.textContent).toContain("nc -l 7600");
    await act(async () => button("Отклонить").click());
    expect(approveDesignMcp).not.toHaveBeenCalled();

    await act(async () => button("Это мой сервер…").click());
    await act(async () => button("Доверять").click());
    expect(approveDesignMcp).toHaveBeenCalledWith("7600:5");
    expect(approveLocalMcp).not.toHaveBeenCalled();
    expect(notice()).toBeNull();
    expect(container.textContent).toContain("вы подтвердили, что он ваш");
    await act(async () => root.unmount());
  });
});

describe("the GitHub token", () => {
  let root: Root | null = null;
  let container: HTMLDivElement;
  let secrets: Map<string, string>;

  beforeEach(() => {
    localStorage.clear();
    localStorage.setItem("velquin_desktop_state", JSON.stringify({ step: "workspace", mode: "normal", user: { id: "u1", email: "a@b" }, authSession: null }));
    secrets = new Map();
    (window as { velquinDesktop?: unknown }).velquinDesktop = {
      getSecret: vi.fn(async (k: string) => secrets.get(k) ?? null),
      setSecret: vi.fn(async (k: string, v: string) => void secrets.set(k, v)),
      deleteSecret: vi.fn(async (k: string) => void secrets.delete(k)),
    };
  });
  afterEach(async () => {
    await act(async () => root?.unmount());
    root = null;
    delete (window as { velquinDesktop?: unknown }).velquinDesktop;
    document.body.innerHTML = "";
  });

  async function mount() {
    container = document.createElement("div");
    document.body.append(container);
    await act(async () => {
      root = createRoot(container);
      root.render(
        <AppProvider>
          <ConnectorRows rows={new Set(["github"])} />
        </AppProvider>,
      );
    });
  }
  const input = () => container.querySelector<HTMLInputElement>('input[aria-label="Токен GitHub"]')!;
  const button = (text: string) => [...container.querySelectorAll("button")].find((b) => b.textContent === text)!;
  const state = () => container.querySelector('[data-testid="github-token-state"]')!.textContent;
  async function type(value: string) {
    await act(async () => {
      const set = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value")!.set!;
      set.call(input(), value);
      input().dispatchEvent(new Event("input", { bubbles: true }));
    });
  }

  it.each([
    ["ghp_abcdefghijklmnopqrstuvwxyz0123456789", "••••6789"],
    ["short", "••••"],
  ])("names %j only by %j", (token, masked) => {
    expect(maskedSecret(token)).toBe(masked);
  });

  it("is written to the secure store only, shown by its last four characters, and deleted from the store", async () => {
    const token = "ghp_abcdefghijklmnopqrstuvwxyz0123456789";
    await mount();
    expect(state()).toBe("Токен не задан");
    await type(`  ${token} `);
    await act(async () => button("Сохранить токен").click());
    expect(secrets.get(GITHUB_TOKEN_SECRET)).toBe(token);
    expect(state()).toBe("Токен сохранён ••••6789");
    expect(container.innerHTML).not.toContain(token.slice(0, 12));
    expect(JSON.stringify({ ...localStorage })).not.toContain(token);

    await act(async () => root?.unmount());
    await mount();
    expect(state()).toBe("Токен сохранён ••••6789");
    expect(input().value).toBe("");
    await act(async () => button("Удалить токен").click());
    expect(secrets.has(GITHUB_TOKEN_SECRET)).toBe(false);
    expect(state()).toBe("Токен не задан");
  });

  it("refuses a token with a blank in it and stores nothing", async () => {
    await mount();
    await type("ghp_abc def");
    await act(async () => button("Сохранить токен").click());
    expect(secrets.size).toBe(0);
    expect(container.querySelector('[role="alert"]')?.textContent).toBe("Ключ не должен содержать пробелов и переносов строк.");
  });
});
