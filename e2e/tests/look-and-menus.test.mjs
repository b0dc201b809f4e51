// The light colour scheme, menus and dialogs, the narrow window and the context menu, in Chromium
// against the real core.
import { after, before, describe, it } from "node:test";
import assert from "node:assert/strict";
import { join } from "node:path";
import { SEEN_RELEASE, SIGNED_IN, ensureArtifacts, invoke, launchBrowser, seedStorage, startCore, watchBridge } from "./harness.mjs";

const account = SIGNED_IN.user.id;
const dir = ensureArtifacts();
let core;
let browser;

before(async () => {
  core = await startCore();
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await core?.stop();
});

async function openPage(storage, { scheme = "dark", width = 1280 } = {}) {
  const page = await browser.context.newPage();
  const problems = [];
  page.on("pageerror", (e) => problems.push(e.message));
  await page.setViewportSize({ width, height: 820 });
  await page.emulateMedia({ colorScheme: scheme });
  await seedStorage(page, { ...SEEN_RELEASE, ...storage });
  await page.goto(core.url);
  return { page, problems };
}

const openWorkspace = async (options) => {
  const opened = await openPage({ velquin_desktop_state: SIGNED_IN }, options);
  await opened.page.locator(".rail").waitFor();
  return opened;
};

// --- colours -----------------------------------------------------------------------------------

const luminance = ({ r, g, b }) => {
  const lin = (v) => ((v /= 255) <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4);
  return 0.2126 * lin(r) + 0.7152 * lin(g) + 0.0722 * lin(b);
};
const contrast = (a, b) => {
  const [hi, lo] = [luminance(a), luminance(b)].sort((x, y) => y - x);
  return (hi + 0.05) / (lo + 0.05);
};

/** The computed text, top border and effective background colours of the first element matched. */
function colours(locator) {
  return locator.first().evaluate((el) => {
    const parse = (text) => {
      const [r, g, b, a = 1] = (/rgba?\(([^)]+)\)/.exec(text)?.[1] ?? "0,0,0,0").split(/[\s,/]+/).filter(Boolean).map(Number);
      return { r, g, b, a };
    };
    let bg = { r: 255, g: 255, b: 255, a: 1 };
    for (let n = el; n; n = n.parentElement) {
      const c = parse(getComputedStyle(n).backgroundColor);
      if (c.a > 0) {
        bg = c;
        break;
      }
    }
    const style = getComputedStyle(el);
    return { text: parse(style.color), border: parse(style.borderTopColor), background: bg };
  });
}

async function assertReadable(locator, what, minimum = 4.5) {
  const c = await colours(locator);
  const ratio = contrast(c.text, c.background);
  assert.ok(ratio >= minimum, `${what}: contrast ${ratio.toFixed(2)} of ${JSON.stringify(c)}`);
  return c;
}

describe("the light colour scheme", () => {
  it("keeps the selected setup card and a hovered primary button readable", async () => {
    const { page, problems } = await openPage({ velquin_desktop_state: { ...SIGNED_IN, step: "setup", authSession: { provider: "email", token: null, authenticatedAt: Date.now() } } }, { scheme: "light" });
    await page.locator(".setup-title", { hasText: "Выберите оформление" }).waitFor();
    assert.equal(await page.evaluate(() => document.documentElement.dataset.mode), "simple");
    const selected = page.locator(".setup-choice.selected");
    assert.equal(await selected.count(), 1, "the automatic appearance is chosen");
    const card = await assertReadable(selected.locator(".setup-choice-label"), "selected card");
    assert.ok(luminance(card.background) > 0.6, `a selected card stays light: ${JSON.stringify(card.background)}`);
    const primary = page.getByRole("button", { name: "Продолжить", exact: true });
    await primary.hover();
    await assertReadable(primary, "hovered primary button");
    await page.screenshot({ path: join(dir, "light-setup.png") });
    assert.deepEqual(problems, []);
    await page.close();
  });

  it("keeps the active notifications tab and a hovered menu item readable", async () => {
    const { page } = await openWorkspace({ scheme: "light" });
    await page.locator('.rail [aria-label="Уведомления"]').click();
    await assertReadable(page.locator(".tab.active"), "active notifications tab");
    await page.screenshot({ path: join(dir, "light-notifications.png") });
    await page.keyboard.press("Escape");
    await page.locator('.rail [aria-label="Профиль"]').click();
    const item = page.getByRole("menuitem", { name: "Документация" });
    await item.hover();
    const c = await assertReadable(item, "hovered menu item");
    assert.ok(luminance(c.background) > 0.6, `a hovered item stays light: ${JSON.stringify(c.background)}`);
    await page.close();
  });

  it("draws soft row separators and each code preview in its own theme", async () => {
    const { page } = await openWorkspace({ scheme: "light" });
    await page.keyboard.press("Control+Comma");
    await page.locator(".settings-nav-item", { hasText: /^Код$/ }).click();
    await page.locator(".code-preview").first().waitFor();
    const row = await colours(page.locator(".setting-row + .setting-row"));
    const separator = contrast(row.border, row.background);
    assert.ok(separator > 1.02 && separator < 1.6, `separator contrast ${separator.toFixed(2)} of ${JSON.stringify(row)}`);
    const [light, dark] = [page.locator(".code-preview").nth(0), page.locator(".code-preview").nth(1)];
    const lightColours = await assertReadable(light, "light code preview");
    const darkColours = await assertReadable(dark, "dark code preview");
    assert.ok(luminance(lightColours.background) > 0.6, "the light theme's preview is light");
    assert.ok(luminance(darkColours.background) < 0.1, "the dark theme's preview is dark");
    for (const preview of [light, dark]) {
      await assertReadable(preview.locator(".add"), "added line", 3);
      await assertReadable(preview.locator(".del"), "removed line", 3);
    }
    await page.locator(".theme-pair").screenshot({ path: join(dir, "light-code-previews.png") });
    await page.close();
  });
});

// --- menus and dialogs ---------------------------------------------------------------------------

describe("menus and dialogs", () => {
  const chatId = "chat-1700000000000-aaaaaa";
  const now = Date.now();
  const storage = {
    velquin_desktop_state: SIGNED_IN,
    [`velquin_desktop_chat_sessions_v1:${account}`]: {
      activeChatId: chatId,
      sessions: [{ id: chatId, title: "Разбор сборки", createdAt: now, updatedAt: now, pinned: false }],
    },
  };

  it("close on Escape and on a click elsewhere: profile, notifications, chat, the chat view's and project", async () => {
    const written = await invoke(core, "chat_store_write", {
      account,
      chatId,
      messages: [{ id: "user-1", role: "user", content: "Привет", timestamp: now }],
    });
    assert.equal(written.ok, true, JSON.stringify(written));
    const { page, problems } = await openPage(storage);
    const row = page.locator(".chat-row", { hasText: "Разбор сборки" });
    await row.waitFor();
    await page.getByRole("button", { name: "Создать проект" }).click();
    await page.getByPlaceholder("Введите название папки").fill("Бета");
    await page.getByPlaceholder("Введите название папки").press("Enter");
    await page.locator(".project", { hasText: "Бета" }).waitFor();

    const menus = [
      { name: "profile", open: () => page.locator('.rail [aria-label="Профиль"]').click(), shown: page.locator(".profile-menu") },
      { name: "notifications", open: () => page.locator('.rail [aria-label="Уведомления"]').click(), shown: page.locator(".notifications") },
      { name: "chat", open: () => row.getByRole("button", { name: "Действия с чатом" }).click(), shown: row.getByRole("menu") },
      { name: "chat view's", open: () => page.getByTestId("chat-menu").click(), shown: page.locator(".chat-view [role=menu]") },
      {
        name: "project",
        open: () => page.locator(".project", { hasText: "Бета" }).getByRole("button", { name: "Действия с проектом" }).click(),
        shown: page.locator(".project", { hasText: "Бета" }).getByRole("menu"),
      },
    ];
    for (const menu of menus) {
      await menu.open();
      await menu.shown.waitFor();
      await page.keyboard.press("Escape");
      await menu.shown.waitFor({ state: "detached", timeout: 5000 }).catch((e) => {
        throw new Error(`Escape left the ${menu.name} menu open`, { cause: e });
      });

      // a press without moving the pointer: the row menus also close when the pointer leaves them
      await menu.open();
      await menu.shown.waitFor();
      await page.getByTestId("view-title").dispatchEvent("pointerdown");
      await menu.shown.waitFor({ state: "detached" });
    }
    assert.deepEqual(problems, []);
    await page.close();
  });

  it("makes a new chat on Ctrl+N while the focus is in the composer, and keeps the typing for the chat it was typed in", async () => {
    const { page, problems } = await openPage(storage);
    const input = page.getByTestId("composer-input");
    await page.locator(".chat-row", { hasText: "Разбор сборки" }).click();
    await page.getByTestId("view-title").filter({ hasText: "Разбор сборки" }).waitFor();
    await input.fill("черновик");
    await input.press("Control+n");
    await page.getByTestId("view-title").filter({ hasText: "Новый чат" }).waitFor({ timeout: 5000 });
    assert.equal(await input.inputValue(), "", "the new chat has its own empty composer");
    await page.locator(".chat-row", { hasText: "Разбор сборки" }).click();
    await page.getByTestId("view-title").filter({ hasText: "Разбор сборки" }).waitFor();
    assert.equal(await input.inputValue(), "черновик");
    assert.deepEqual(problems, []);
    await page.close();
  });

  it("a dialog takes the focus when it opens and gives it back when it closes", async () => {
    const { page } = await openWorkspace();
    const opener = page.getByRole("button", { name: "Создать проект" });
    await opener.focus();
    await page.keyboard.press("Enter");
    const dialog = page.getByRole("dialog", { name: "Создать проект" });
    await dialog.waitFor();
    assert.equal(await page.evaluate(() => document.activeElement?.getAttribute("placeholder")), "Введите название папки");
    await page.keyboard.press("Escape");
    await dialog.waitFor({ state: "detached" });
    await page.waitForFunction(() => document.activeElement?.getAttribute("aria-label") === "Создать проект");

    // Enter saves and closes; the focus goes back without pressing the opener again
    await page.keyboard.press("Enter");
    await page.getByPlaceholder("Введите название папки").fill("Гамма");
    await page.keyboard.press("Enter");
    await page.locator(".project", { hasText: "Гамма" }).waitFor();
    await page.waitForFunction(() => document.activeElement?.getAttribute("aria-label") === "Создать проект");
    assert.equal(await dialog.count(), 0, "the dialog stays closed");

    await page.evaluate(() => window.dispatchEvent(new CustomEvent("velquin:menu-command", { detail: "whats-new" })));
    const notes = page.getByRole("dialog", { name: "Что нового" });
    await notes.waitFor();
    assert.equal(await page.evaluate(() => !!document.activeElement?.closest('[role="dialog"]')), true, "the focus is inside");
    await page.keyboard.press("Escape");
    await notes.waitFor({ state: "detached" });
    await page.close();
  });
});

// --- the window's width ------------------------------------------------------------------------------

describe("the narrow window", () => {
  it("hides the sidebar while the window is narrow and shows it again once the window grows", async () => {
    // the sign-in window is small; the workspace window that follows is large
    const { page } = await openWorkspace({ width: 600 });
    await page.locator(".topbar").waitFor();
    assert.equal(await page.locator(".sidebar").count(), 0);
    await page.setViewportSize({ width: 1280, height: 820 });
    await page.locator(".sidebar-search input").waitFor();
    await page.setViewportSize({ width: 640, height: 820 });
    await page.locator(".sidebar").waitFor({ state: "detached" });
    await page.close();
  });
});

// --- the context menu ----------------------------------------------------------------------------------

describe("the context menu", () => {
  it("is the browser's own in the browser host: the page neither suppresses it nor asks the core", async () => {
    const { page } = await openWorkspace();
    const asked = [];
    watchBridge(page, (call) => {
      if (call.cmd === "show_edit_menu") asked.push(call);
    });
    await page.evaluate(() => {
      window.__menuSuppressed = null;
      window.addEventListener("contextmenu", (e) => (window.__menuSuppressed = e.defaultPrevented));
    });
    const search = page.locator(".sidebar-search input");
    await search.fill("текст");
    await search.click({ button: "right" });
    await page.waitForFunction(() => window.__menuSuppressed !== null);
    assert.equal(await page.evaluate(() => window.__menuSuppressed), false);
    assert.equal(asked.length, 0);
    await page.close();
  });
});
