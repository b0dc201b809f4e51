// The account, billing, personalization, integrations and developer settings in Chromium, against the
// real core and the fake account service: every section is drawn, and only those still to be built say so.
import { after, before, describe, it } from "node:test";
import assert from "node:assert/strict";
import { join } from "node:path";
import { SEEN_RELEASE, ensureArtifacts, launchBrowser, seedStorage, startCore, startFakeSite, signInWithEmailCode } from "./harness.mjs";

const dir = ensureArtifacts();
const NOT_READY = "Этот раздел пока не готов в этой сборке.";
// sections whose own work is still open; every other section must be built
const STILL_OPEN = new Set(["local-models", "loaded-models", "local-api", "model-defaults", "hardware", "runtime"]);
const TOKEN = "ghp_e2eTokenValue0123456789abcdefWXYZ";
let account;
let core;
let browser;

before(async () => {
  account = await startFakeSite();
  core = await startCore({
    VELQUIN_AUTH_CONFIG_URL: `${account.base}/.well-known/velquin-desktop-auth.json`,
    VELQUIN_ID_API_BASE_URL: `${account.base}/api/id`,
  });
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await core?.stop();
  await account?.stop();
});

async function signedInPage() {
  const page = await browser.context.newPage();
  const problems = [];
  page.on("pageerror", (e) => problems.push(e.message));
  await seedStorage(page, {
    ...SEEN_RELEASE,
    "velquin-desktop.setup.v1": { "u-1": "2026-12-01T00:00:00.000Z" },
    "velquin-desktop.memory.u-1": { fixed: { preferences: ["Любит таблицы", "Пишет на Go"], profile: [] }, topics: [] },
  });
  await page.goto(core.url);
  await signInWithEmailCode(page);
  await openSettings(page);
  return { page, problems };
}

// after a reload the settings may come back open by themselves
async function openSettings(page) {
  const title = page.locator(".settings h1", { hasText: "Настройки" });
  await page.locator(".settings h1, .sidebar-search input").first().waitFor();
  if (!(await title.isVisible())) await page.keyboard.press("Control+Comma");
  await title.waitFor();
}

const section = (page, id) => page.locator(`.settings-section[data-section="${id}"]`);
const open = async (page, id) => {
  await page.locator(`.settings-nav [data-section="${id}"]`).click();
  await section(page, id).waitFor();
  return section(page, id);
};

describe("settings sections", () => {
  it("visits every section and finds none unbuilt but those still open", async () => {
    const { page, problems } = await signedInPage();
    const ids = await page.locator(".settings-nav [data-section]").evaluateAll((els) => els.map((e) => e.getAttribute("data-section")));
    assert.ok(ids.length >= 19, `sections listed: ${ids.join(", ")}`);
    const unbuilt = [];
    for (const id of ids) {
      const body = await open(page, id);
      if ((await body.getByText(NOT_READY).count()) > 0) unbuilt.push(id);
    }
    assert.deepEqual(unbuilt.filter((id) => !STILL_OPEN.has(id)), []);
    for (const id of ["profile", "billing", "personalization", "connectors", "developer", "mail"]) assert.ok(!unbuilt.includes(id), id);
    assert.deepEqual(problems, []);
    await page.close();
  });

  it("shows the account, ends the other sessions and offers sign-out", async () => {
    const { page } = await signedInPage();
    const body = await open(page, "profile");
    await body.getByTestId("account-identity").getByText("anna@example.com").waitFor();
    await body.getByText("Входов не найдено").waitFor();
    await body.getByRole("button", { name: "Завершить другие сеансы" }).click();
    await body.getByText("Другие сеансы завершены").waitFor();
    const requests = await account.requests();
    const revoke = requests.find((r) => r.method === "POST" && r.path === "/api/id/auth/sessions/revoke-others");
    assert.ok(revoke, "the revoke request reached the account service");
    assert.match(revoke.headers.authorization, /^Bearer /);
    await page.screenshot({ path: join(dir, "settings-profile.png") });

    const billing = await open(page, "billing");
    await billing.getByTestId("billing-plan").getByText("Free").waitFor();
    await billing.getByText("Velquin ID не сообщает баланс").waitFor();

    await open(page, "profile");
    await section(page, "profile").getByRole("button", { name: "Выйти" }).click();
    await page.getByRole("button", { name: "Начать" }).waitFor();
    await page.close();
  });

  it("keeps the GitHub token in the secure store, shows only its end, and deletes it", async () => {
    const { page } = await signedInPage();
    const body = await open(page, "connectors");
    await body.getByTestId("github-token-state").getByText("Токен не задан").waitFor();
    await body.getByLabel("Токен GitHub").fill(TOKEN);
    await body.getByRole("button", { name: "Сохранить токен" }).click();
    await body.getByTestId("github-token-state").getByText("Токен сохранён ••••WXYZ").waitFor();
    await page.reload();
    await openSettings(page);
    const again = await open(page, "connectors");
    await again.getByTestId("github-token-state").getByText("Токен сохранён ••••WXYZ").waitFor();
    assert.ok(!(await page.content()).includes(TOKEN.slice(0, 16)), "the token is not on the page");
    const stored = await page.evaluate(() => JSON.stringify({ ...localStorage }));
    assert.ok(!stored.includes(TOKEN), "the token is not in the page's storage");
    await again.getByRole("button", { name: "Удалить токен" }).click();
    await again.getByTestId("github-token-state").getByText("Токен не задан").waitFor();
    await page.reload();
    await openSettings(page);
    await (await open(page, "connectors")).getByTestId("github-token-state").getByText("Токен не задан").waitFor();
    await page.close();
  });

  it("deletes a memory item and finds the rows of these sections by search", async () => {
    const { page } = await signedInPage();
    const body = await open(page, "personalization");
    const items = body.getByTestId("memory-items");
    await items.getByText("Любит таблицы").waitFor();
    await items.locator("li", { hasText: "Любит таблицы" }).getByRole("button", { name: "Удалить из памяти" }).click();
    await items.getByText("Любит таблицы").waitFor({ state: "detached" });
    const profile = await page.evaluate(() => JSON.parse(localStorage.getItem("velquin-desktop.memory.u-1")));
    assert.deepEqual(profile.fixed.preferences, ["Пишет на Go"]);

    const search = page.locator(".settings-nav input[type=search]");
    for (const [query, id, text] of [
      ["гитхаб", "connectors", "Токен GitHub"],
      ["логи", "developer", "Логи приложения"],
      ["сеансы", "profile", "Завершить другие сеансы"],
      ["постоянные", "personalization", "Постоянные указания"],
    ]) {
      await search.fill(query);
      await section(page, id).getByText(text, { exact: true }).first().waitFor();
    }
    await search.fill("");
    const developer = await open(page, "developer");
    await developer.getByTestId("developer-versions").waitFor();
    await developer.getByTestId("client-configs").waitFor();
    await page.close();
  });
});
