// A remote MCP server that wants a sign-in, against the real core and the sign-in stand-in: the
// account's server fails to connect with "sign in needed", its row in the connectors section offers
// the sign-in, which can be cancelled while the browser is open; the core opens the user's browser
// (a stand-in on PATH that approves at once), and the server is connected on the stored sign-in;
// signing out forgets it and revokes the tokens. A server that asks for the sign-in only after
// `initialize`, added by hand, signs in on the challenge of the request it refused, and the add
// form's "sign in" error goes once the sign-in is done.
import { after, before, describe, it } from "node:test";
import assert from "node:assert/strict";
import { readFileSync, rmSync, writeFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { SEEN_RELEASE, SIGNED_IN, ensureArtifacts, launchBrowser, makeCoreHome, seedStorage, startCore, startMcpOAuth } from "./harness.mjs";

const root = join(dirname(fileURLToPath(import.meta.url)), "..", "..");

let browser;
let server;
let dir;

before(async () => {
  dir = ensureArtifacts();
  server = await startMcpOAuth();
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
  await server?.stop();
});

describe("a connector that signs in", () => {
  it("signs in to a server that asks only after initialize, and the add form's error goes with the sign-in", async () => {
    await server.control({ reset: true, freeMethods: ["initialize"], challenge: `Bearer resource_metadata="${server.base}/.well-known/oauth-protected-resource/mcp", scope="mcp:list"` });
    const home = makeCoreHome("velquin-e2e-late-sign-in-");
    const visited = join(home, "browser.log");
    const core = await startCore({ PATH: `${join(root, "testing", "fake-browser")}:${process.env.PATH}`, FAKE_BROWSER_LOG: visited }, { home });
    const page = await browser.context.newPage();
    try {
      await seedStorage(page, { velquin_desktop_state: SIGNED_IN, ...SEEN_RELEASE });
      await page.goto(core.url);
      await page.getByRole("button", { name: "Маркетплейс" }).click();
      await page.getByRole("tab", { name: "Мои серверы" }).click();
      const form = page.getByTestId("add-server");
      await form.getByLabel("Название").fill("Трекер");
      await form.getByRole("radio", { name: "Адрес (HTTP)" }).click();
      await form.getByLabel("Адрес").fill(`${server.base}/mcp`);
      await form.getByRole("button", { name: "Добавить и запустить" }).click();
      await form.getByRole("alert").filter({ hasText: "MCP OAuth: нужно войти в сервис" }).waitFor({ timeout: 30_000 });

      const card = page.locator('[data-testid^="own-server-"]').filter({ hasText: "Трекер" });
      await card.getByTestId("server-sign-in").getByRole("button", { name: "Войти" }).click();
      await card.getByText("Работает · инструментов: 1").waitFor({ timeout: 30_000 });
      assert.equal(await form.getByRole("alert").count(), 0, "the add form still says a sign-in is needed");
      // the sign-in asked for the scope of the refused list, not of the server's metadata
      const [opened] = readFileSync(visited, "utf8").trim().split("\n");
      assert.equal(new URL(opened).searchParams.get("scope"), "mcp:list");
      await page.screenshot({ path: join(dir, "connector-late-sign-in.png") });
    } catch (error) {
      await page.screenshot({ path: join(dir, "connector-late-sign-in-failed.png") }).catch(() => {});
      throw error;
    } finally {
      await page.close();
      await core.stop();
      await server.control({ reset: true });
      rmSync(home, { recursive: true, force: true });
    }
  });

  it("offers the sign-in, connects on it, and signs out", async () => {
    const home = makeCoreHome("velquin-e2e-connector-");
    const visited = join(home, "browser.log");
    const core = await startCore({ PATH: `${join(root, "testing", "fake-browser")}:${process.env.PATH}`, FAKE_BROWSER_LOG: visited }, { home });
    const page = await browser.context.newPage();
    const row = page.getByTestId("connector-tracker");
    const state = page.getByTestId("connector-state-tracker");
    try {
      await seedStorage(page, {
        velquin_desktop_state: SIGNED_IN,
        ...SEEN_RELEASE,
        [`velquin_desktop_mcp_servers_v1:${SIGNED_IN.user.id}`]: [
          { id: "tracker", name: "Трекер", transport: "http", url: `${server.base}/mcp`, enabled: true },
        ],
      });
      await page.goto(core.url);
      await page.getByTestId("chat-view").waitFor();
      await page.keyboard.press("Control+Comma");
      await page.locator('.settings-nav [data-section="connectors"]').click();
      await state.filter({ hasText: "Нужно войти в сервис" }).waitFor({ timeout: 30_000 });
      await page.screenshot({ path: join(dir, "connector-sign-in-needed.png") });

      // a user who has not answered in the browser cancels: the row asks again, with no error
      writeFileSync(`${visited}.idle`, "");
      await row.getByRole("button", { name: "Войти" }).click();
      await state.filter({ hasText: "Ждём вход в браузере…" }).waitFor({ timeout: 30_000 });
      await row.getByRole("button", { name: "Отменить вход" }).click();
      await state.filter({ hasText: "Нужно войти в сервис" }).waitFor({ timeout: 30_000 });
      assert.equal(await page.getByTestId("connector-error-tracker").count(), 0);
      rmSync(`${visited}.idle`);

      await row.getByRole("button", { name: "Войти" }).click();
      await state.filter({ hasText: "Подключён, вход выполнен: инструментов 1" }).waitFor({ timeout: 30_000 });
      await page.screenshot({ path: join(dir, "connector-signed-in.png") });
      const opened = readFileSync(visited, "utf8").trim().split("\n");
      assert.equal(opened.length, 2);
      for (const page of opened) assert.ok(page.startsWith(`${server.base}/authorize?response_type=code&client_id=`), page);
      // the tokens never reach the page's storage
      const stored = await page.evaluate(() => JSON.stringify({ ...localStorage }));
      const tokens = (await server.requests()).filter((r) => r.path === "/mcp").map((r) => r.headers.authorization?.slice(7)).filter(Boolean);
      assert.ok(tokens.length > 0);
      for (const t of tokens) assert.ok(!stored.includes(t), "a token is in the page's storage");

      await row.getByRole("button", { name: "Выйти" }).click();
      await state.filter({ hasText: /^Не подключён$/ }).waitFor({ timeout: 30_000 });
      const revoked = (await server.requests()).filter((r) => r.path === "/revoke");
      assert.equal(revoked.length, 2, "the refresh and the access token are revoked");
    } catch (error) {
      await page.screenshot({ path: join(dir, "connector-sign-in-failed.png") }).catch(() => {});
      throw error;
    } finally {
      await page.close();
      await core.stop();
      rmSync(home, { recursive: true, force: true });
    }
  });
});
