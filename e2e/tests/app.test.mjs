import { after, before, describe, it } from "node:test";
import assert from "node:assert/strict";
import { writeFileSync } from "node:fs";
import { join } from "node:path";
import { SEEN_RELEASE, SIGNED_IN, ensureArtifacts, invoke, launchBrowser, seedStorage, startCore } from "./harness.mjs";

let core;
let browser;
const dir = ensureArtifacts();
const measurements = {};

before(async () => {
  core = await startCore();
  browser = await launchBrowser();
});

after(async () => {
  writeFileSync(join(dir, "measurements.json"), JSON.stringify(measurements, null, 2));
  await browser?.close();
  await core?.stop();
});

async function openPage(storage = { velquin_desktop_state: SIGNED_IN, ...SEEN_RELEASE }) {
  const page = await browser.context.newPage();
  const problems = [];
  page.on("pageerror", (e) => problems.push(e.message));
  // the chat's model list asks local model servers that this machine does not run
  page.on("console", (m) => m.type() === "error" && !/ERR_CONNECTION_REFUSED/.test(m.text()) && problems.push(m.text()));
  await seedStorage(page, storage);
  await page.goto(core.url);
  if (storage.velquin_desktop_state) await page.locator(".sidebar-search input").waitFor();
  return { page, problems };
}

const rail = (page, label) => page.locator(`.rail [aria-label="${label}"]`);
const title = (page) => page.getByTestId("view-title");

describe("boot", () => {
  it("draws the workspace under the core's script policy and reports the time to the first interactive frame", async () => {
    const { page, problems } = await openPage();
    const response = await page.reload();
    const policy = response.headers()["content-security-policy"] ?? "";
    assert.match(policy, /script-src 'self'/);
    await page.locator(".sidebar-search input").waitFor();
    const timing = await page.evaluate(async () => {
      await new Promise((r) => requestAnimationFrame(() => r()));
      return { interactiveMs: performance.now(), nav: performance.getEntriesByType("navigation")[0]?.domContentLoadedEventEnd };
    });
    measurements.firstInteractiveFrameMs = Math.round(timing.interactiveMs);
    measurements.domContentLoadedMs = Math.round(timing.nav ?? 0);
    assert.equal(await page.title(), "Velquin Desktop");
    assert.equal(await page.evaluate(() => document.documentElement.dataset.platform), "linux");
    // the launch token leaves the address but survives a reload
    assert.doesNotMatch(page.url(), /token=/);
    await page.reload();
    await page.locator(".sidebar-search input").waitFor();
    assert.deepEqual(problems, []);
    await page.screenshot({ path: join(dir, "workspace.png") });
    await page.close();
  });

  it("starts a first visit at the welcome screen", async () => {
    const { page } = await openPage({});
    await page.getByRole("button", { name: "Начать" }).waitFor();
    await page.screenshot({ path: join(dir, "welcome.png") });
    await page.getByRole("button", { name: "Начать" }).click();
    await page.getByRole("heading", { name: "Вход", exact: true }).waitFor();
    await page.close();
  });
});

describe("navigation", () => {
  it("reaches every view from the rail, the sidebar and the keyboard, and goes back", async () => {
    const { page, problems } = await openPage();
    // each view's own root, or the placeholder of one this build has not drawn yet
    const views = [
      ["Notes", "Notes", "notes-view"],
      ["Draw", "Draw", "draw-view"],
      ["Design", "Design", "design-view"],
      ["Входящие", "Входящие", "inbox-empty"],
      ["Маркетплейс", "Маркетплейс", "marketplace"],
      ["Модели", "Модели", "models-view"],
      ["Quorvanta", "Новый чат", "chat-view"],
    ];
    for (const [label, heading, root] of views) {
      await rail(page, label).click();
      await page.getByTestId(root).waitFor();
      assert.equal(await title(page).textContent(), heading);
    }
    await rail(page, "Worker").click({ force: true });
    assert.equal(await title(page).textContent(), "Новый чат");

    await page.getByRole("button", { name: "LEX" }).click();
    await page.getByTestId("lex-view").waitFor();
    await page.keyboard.press("Control+Comma");
    await page.locator(".settings h1", { hasText: "Настройки" }).waitFor();
    await page.screenshot({ path: join(dir, "settings.png") });
    await page.keyboard.press("Control+BracketLeft");
    await page.getByTestId("lex-view").waitFor();
    await page.keyboard.press("Control+BracketRight");
    await page.locator(".settings").waitFor();
    await page.getByRole("button", { name: "Вернуться в приложение" }).click();
    await page.getByTestId("lex-view").waitFor();

    await page.keyboard.press("Control+b");
    await page.locator(".sidebar").waitFor({ state: "detached" });
    await page.keyboard.press("Control+b");
    await page.locator(".sidebar").waitFor();
    assert.deepEqual(problems, []);
    await page.close();
  });
});

describe("settings", () => {
  it("finds sections through the search and its Latin variants", async () => {
    const { page } = await openPage();
    await page.keyboard.press("Control+Comma");
    const search = page.locator(".settings-nav input[type=search]");
    await search.fill("орб");
    await page.locator('.settings-section[data-section="general"]').waitFor();
    assert.ok(await page.getByText("Присутствие").isVisible());
    await search.fill("тема");
    await page.locator('.settings-section[data-section="code"]').getByText("Тема подсветки").waitFor();
    await page.screenshot({ path: join(dir, "settings-search.png") });
    await search.fill("совсем-нет-такого");
    await page.locator(".settings-content").getByText("Ничего не найдено").waitFor();
    await search.press("Escape");
    await page.locator('.settings-section[data-section="general"]').waitFor();
    await page.close();
  });

  it("shows the core's error text when a command is refused and keeps the switch as it was", async () => {
    const { page } = await openPage();
    await page.keyboard.press("Control+Comma");
    await page.locator('.settings-nav [data-section="desktop"]').click();
    // without a session or system bus the core cannot hold off sleep and says so
    const toggle = page.getByRole("switch", { name: "Не переводить Linux в сон" });
    assert.equal(await toggle.isChecked(), false);
    await toggle.click();
    const error = page.locator(".settings-section .error-text", { hasText: "Не удалось изменить защиту от сна." });
    await error.waitFor();
    assert.equal(await toggle.isChecked(), false);
    await page.screenshot({ path: join(dir, "refused-command.png") });
    await page.close();
  });

  it("switches the interface to English and restores Russian exactly", async () => {
    const { page } = await openPage();
    await page.keyboard.press("Control+Comma");
    await page.getByLabel("Язык").selectOption("en");
    await page.locator(".settings h1", { hasText: "Settings" }).waitFor();
    assert.equal(await page.evaluate(() => document.documentElement.lang), "en");
    await page.getByRole("button", { name: "Back to the application" }).click();
    await page.getByText("New chat", { exact: true }).first().waitFor();
    assert.equal(await page.locator(".sidebar-search input").getAttribute("placeholder"), "Search");
    await page.screenshot({ path: join(dir, "workspace-en.png") });
    await page.keyboard.press("Control+Comma");
    await page.getByLabel("Language").selectOption("ru");
    await page.locator(".settings h1", { hasText: "Настройки" }).waitFor();
    await page.getByRole("button", { name: "Вернуться в приложение" }).click();
    await page.getByText("Новый чат", { exact: true }).first().waitFor();
    assert.equal(await page.locator(".sidebar-search input").getAttribute("placeholder"), "Поиск");
    assert.equal(await page.getByText("New chat", { exact: true }).count(), 0);
    await page.close();
  });
});

describe("archive and trash", () => {
  it("restores a deleted note from the trash and keeps its content", async () => {
    const account = SIGNED_IN.user.id;
    const note = { id: "note-e2e-1", title: "Заметка из корзины", content: "полный текст", updatedAt: Date.now() };
    assert.equal((await invoke(core, "notes_store_write", { account, note })).ok, true);
    const deleted = { ...note, isDeleted: true, deletedAt: Date.now() };
    assert.equal((await invoke(core, "notes_store_write", { account, note: deleted })).ok, true);

    const { page, problems } = await openPage();
    await page.keyboard.press("Control+Comma");
    await page.locator('.settings-nav [data-section="trash"]').click();
    const group = page.locator('.settings-section[data-section="trash"] .archive-group', { hasText: "Удалённые заметки" });
    await group.locator(".archive-head").click();
    const row = group.locator(".archive-row", { hasText: "Заметка из корзины" });
    await row.getByRole("button", { name: "Восстановить" }).click();
    await group.getByText("Корзина пуста").waitFor();

    const read = await invoke(core, "notes_store_read", { account, id: note.id });
    assert.equal(read.value.isDeleted, undefined);
    assert.equal(read.value.deletedAt, undefined);
    assert.equal(read.value.content, "полный текст");
    assert.deepEqual(problems, []);
    await page.close();
  });
});

describe("sidebar", () => {
  const account = SIGNED_IN.user.id;
  const now = Date.now();
  const sessions = {
    activeChatId: "chat-1-aaaaaa",
    sessions: [
      { id: "chat-1700000000000-aaaaaa", title: "Разбор сборки", createdAt: now - 1000, updatedAt: now - 1000, pinned: false },
      { id: "chat-1700000000001-bbbbbb", title: "Новый чат", createdAt: now - 2000, updatedAt: now - 2000 },
      { id: "chat-1700000000002-cccccc", title: "Планы релиза", createdAt: now - 3000, updatedAt: now - 3000, projectName: "Alpha" },
    ],
  };

  it("lists the chats the core stores", async () => {
    const messages = [{ id: "user-1", role: "user", content: "Привет", timestamp: now }];
    const written = await invoke(core, "chat_store_write", { account, chatId: sessions.sessions[0].id, messages });
    assert.equal(written.ok, true, JSON.stringify(written));
    const listed = await invoke(core, "chat_store_list", { account });
    assert.ok(listed.value.some((c) => c.chatId === sessions.sessions[0].id));
    const { page } = await openPage({
      velquin_desktop_state: SIGNED_IN,
      ...SEEN_RELEASE,
      [`velquin_desktop_chat_sessions_v1:${account}`]: sessions,
    });
    await page.locator(".chat-row", { hasText: "Разбор сборки" }).waitFor();
    // an untitled chat without local messages stays: the native store may hold them
    assert.equal(await page.locator(".chat-row", { hasText: "Новый чат" }).count(), 1);
    await page.locator(".project", { hasText: "Alpha" }).getByText("Планы релиза").waitFor();
    assert.equal(await page.locator(".sidebar .date-label", { hasText: "Сегодня" }).count(), 1);

    await page.locator(".chat-row", { hasText: "Разбор сборки" }).locator(".chat-title").click();
    assert.equal(await title(page).textContent(), "Разбор сборки");
    await page.locator(".sidebar-search input").fill("план");
    await page.getByText("Найдено: 1").waitFor();
    await page.screenshot({ path: join(dir, "sidebar-search.png") });
    await page.locator(".sidebar-search input").press("Escape");

    await page.getByRole("button", { name: "Создать проект" }).click();
    await page.getByPlaceholder("Введите название папки").fill("Бета");
    await page.getByPlaceholder("Введите название папки").press("Enter");
    await page.locator(".project", { hasText: "Бета" }).getByText("Перетащите чат сюда").waitFor();
    const stored = await page.evaluate((key) => JSON.parse(localStorage.getItem(key)), `velquin_desktop_projects_v1:${account}`);
    assert.equal(stored[0].name, "Бета");
    await page.close();
  });
});
