import { after, before, describe, it } from "node:test";
import assert from "node:assert/strict";
import { join } from "node:path";
import { SEEN_RELEASE, SIGNED_IN, closedPort, ensureArtifacts, invoke, launchBrowser, seedStorage, startCore } from "./harness.mjs";

const ACCOUNT = SIGNED_IN.user.id;
const TOKEN = { access_token: "e2e-design-token", token_type: "Bearer", refreshable: false };
let core;
let browser;
const dir = ensureArtifacts();

before(async () => {
  core = await startCore({ VELQUIN_DESIGN_FILES_URL: `http://127.0.0.1:${await closedPort()}/api/design/files` });
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await core?.stop();
});

async function openSettings(storage) {
  const page = await browser.context.newPage();
  const problems = [];
  page.on("pageerror", (e) => problems.push(e.message));
  await seedStorage(page, { velquin_desktop_state: SIGNED_IN, ...SEEN_RELEASE, ...storage });
  await page.goto(core.url);
  await page.locator(".sidebar-search input").waitFor();
  await page.keyboard.press("Control+Comma");
  await page.locator(".settings h1", { hasText: "Настройки" }).waitFor();
  return { page, problems };
}

const plugin = (command, args = {}) => invoke(core, `plugin:notification|${command}`, args);

/** What the page must say, from what the core answers to the same plugin commands. */
async function expectedStatus() {
  const granted = await plugin("is_permission_granted");
  if (!granted.ok) return "Уведомления недоступны";
  return granted.value === true ? "Уведомления разрешены" : "Уведомления не разрешены";
}

async function expectedTestOutcome() {
  const granted = await plugin("is_permission_granted");
  if (granted.ok && granted.value !== true) {
    const asked = await plugin("request_permission");
    if (asked.ok && asked.value !== "granted") return "Система не разрешила показывать уведомления.";
  }
  const sent = await plugin("notify", { options: { title: "Velquin Desktop", sound: "Notification.wav" } });
  return sent.ok ? "Тестовое уведомление отправлено" : `Не удалось показать уведомление. ${sent.error}`;
}

describe("general settings", () => {
  it("shows the notification status the core answers and a test button that reports the outcome", async () => {
    const { page, problems } = await openSettings({});
    const general = page.locator('.settings-section[data-section="general"]');
    await general.getByRole("switch", { name: "Работа модели" }).waitFor();
    const status = general.getByTestId("notification-status");
    const wantStatus = await expectedStatus();
    await page.waitForFunction((el) => !el.textContent.includes("Проверяем"), await status.elementHandle());
    assert.equal(await status.textContent(), wantStatus);

    const wantOutcome = await expectedTestOutcome();
    await general.getByRole("button", { name: "Проверить уведомление" }).click();
    const outcome = general.getByTestId("notification-check").locator('[data-testid="notification-outcome"], .error-text');
    await outcome.first().waitFor();
    assert.equal(await outcome.first().textContent(), wantOutcome);
    await page.screenshot({ path: join(dir, "settings-notifications.png") });
    assert.deepEqual(problems, []);
    await page.close();
  });
});

describe("first setup again", () => {
  it("is offered only to a signed-in user and moves to the setup step", async () => {
    const signedOut = await openSettings({});
    const general = (page) => page.locator('.settings-section[data-section="general"]');
    await general(signedOut.page).getByText("Работа модели").waitFor();
    assert.equal(await general(signedOut.page).getByRole("button", { name: "Пройти снова" }).count(), 0);
    await signedOut.page.close();

    const { page, problems } = await openSettings({
      velquin_desktop_state: { ...SIGNED_IN, authSession: { provider: "velquin", authenticatedAt: Date.now(), token: null } },
    });
    await general(page).getByText("Первая настройка").waitFor();
    await general(page).getByRole("button", { name: "Пройти снова" }).click();
    await page.waitForFunction(() => JSON.parse(localStorage.getItem("velquin_desktop_state") ?? "{}").step === "setup");
    await page.locator(".workspace").waitFor({ state: "detached" });
    assert.deepEqual(problems, []);
    await page.close();
  });
});

describe("designs in the archive and trash", () => {
  const designs = [
    { id: "d-archived", publicId: "d-archived", title: "Лендинг весны", updatedAt: "2026-12-10T09:00:00Z" },
    { id: "d-trashed", publicId: "d-trashed", title: "Старая форма", status: "Trash", deletedAt: "2026-12-12T09:00:00Z" },
    { id: "d-plain", publicId: "d-plain", title: "Рабочий макет" },
    { title: "запись без id" },
  ];
  const storage = {
    [`velquin-desktop.design.files.v1:${ACCOUNT}`]: designs,
    [`velquin-desktop.material-library.v1:${ACCOUNT}:design`]: { items: { "d-archived": { archived: true } } },
    // signed in: the token lives in the core's secure store, the page only keeps the session around it
    velquin_desktop_state: { ...SIGNED_IN, authSession: { provider: "velquin", authenticatedAt: Date.now(), token: null } },
  };

  before(async () => {
    const saved = await invoke(core, "secure_store_set", {
      payload: { key: "velquin.authSession.token", value: JSON.stringify(TOKEN), account: ACCOUNT },
    });
    assert.equal(saved.ok, true, JSON.stringify(saved));
  });

  const group = (page, section, heading) =>
    page.locator(`.settings-section[data-section="${section}"] .archive-group`, { hasText: heading });

  it("lists the stored designs and shows the core's refusal of an action, keeping the design", async () => {
    const { page, problems } = await openSettings(storage);
    await page.locator('.settings-nav [data-section="archive"]').click();
    const archived = group(page, "archive", "Архивированные макеты");
    await archived.locator(".archive-head").click();
    const row = archived.locator(".archive-row", { hasText: "Лендинг весны" });
    await row.waitFor();
    assert.equal(await archived.locator(".archive-row").count(), 1);

    // the service's lists cannot be read either: that refusal is shown first, the stored list all the same
    const errors = archived.locator(".error-text");
    await errors.first().waitFor();
    assert.equal(await errors.count(), 1);

    const refusal = await invoke(core, "design_api_request", { payload: { token: TOKEN, fileId: "d-archived", method: "DELETE" } });
    assert.equal(refusal.ok, false, "the design service must be unreachable in this test");
    await row.getByRole("button", { name: "Удалить" }).click();
    await row.getByRole("button", { name: "Удалить?" }).click();
    await page.waitForFunction((el) => el.querySelectorAll(".error-text").length === 2, await archived.elementHandle());
    // the transfer library's text carries how long the failed connect took, which differs per try
    const untimed = (text) => text?.replace(/after \d+ ms/, "after … ms");
    // said in the interface's language, with the core's own words after it
    const shown = untimed(await errors.first().textContent());
    assert.match(shown, /^Не удалось подключиться к 127\.0\.0\.1:\d+/);
    assert.ok(shown.endsWith("(" + untimed(refusal.error).replace(/^HTTP request failed: /, "") + ")"), shown);
    await row.waitFor();
    const kept = await page.evaluate((key) => JSON.parse(localStorage.getItem(key)), `velquin-desktop.design.files.v1:${ACCOUNT}`);
    assert.deepEqual(kept.find((d) => d.id === "d-archived"), designs[0]);
    await page.screenshot({ path: join(dir, "archive-designs.png") });

    await page.locator('.settings-nav [data-section="trash"]').click();
    const trashed = group(page, "trash", "Удалённые макеты");
    await trashed.locator(".archive-head").click();
    await trashed.locator(".archive-row", { hasText: "Старая форма" }).waitFor();
    assert.equal(await trashed.locator(".archive-row").count(), 1);
    await page.screenshot({ path: join(dir, "trash-designs.png") });
    assert.deepEqual(problems, []);
    await page.close();
  });
});
