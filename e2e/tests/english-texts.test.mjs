// The English interface in Chromium against the real core, the account stand-in and the local model
// stand-in: a new user signs in, walks every view, every settings section and their main dialogs,
// runs a command in a chat, and finds no Russian text of the page's own (nor an emoji, which a machine
// without an emoji font shows as an empty box) outside the list below, each entry with its reason.
import { after, before, describe, it } from "node:test";
import assert from "node:assert/strict";
import { rmSync } from "node:fs";
import { join } from "node:path";
import { SEEN_RELEASE, ensureArtifacts, launchBrowser, makeCoreHome, seedStorage, startCore, startFakeSite, startModels } from "./harness.mjs";

const dir = ensureArtifacts();

// Russian that stays in the English interface, and why.
const ALLOWED = [
  // a language list names each language in its own script
  [/^Русский$/, "the language picker names Russian in Russian"],
  // the model stand-in writes Russian; what a model wrote is shown as it wrote it
  [/^• /, "a requirement of the task, in the words the model gave it"],
];

// the user the account stand-in signs in with the e-mail code
const USER = "u-1";
let site, models, core, home, browser;

before(async () => {
  site = await startFakeSite();
  models = await startModels();
  home = makeCoreHome("velquin-e2e-english-");
  core = await startCore(
    {
      VELQUIN_AUTH_CONFIG_URL: `${site.base}/.well-known/velquin-desktop-auth.json`,
      VELQUIN_ID_API_BASE_URL: `${site.base}/api/id`,
      VELQUIN_NOTES_URL: `${site.base}/api/notes`,
      VELQUIN_DRAW_API_URL: `${site.base}/api/draw`,
      VELQUIN_DESIGN_FILES_URL: `${site.base}/api/design/files`,
    },
    { home },
  );
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await core?.stop();
  await models?.stop();
  await site?.stop();
  if (home) rmSync(home, { recursive: true, force: true });
});

// Every text node and every shown attribute of the page that holds Russian or an emoji, with where it
// sits: the test ids, settings sections and dialogs around it, then its own element.
function scanPage() {
  const CYRILLIC = /[А-Яа-яЁё]/;
  const PICTOGRAPH = /[\u{1F000}-\u{1FAFF}]/u;
  // the user's and the model's own words: editors, the terminal and an answer's text
  const USER_TEXT = "script, style, [contenteditable='true'], [contenteditable=''], .xterm, .md[data-no-translate]";
  const where = (el) => {
    const marks = [];
    for (let e = el; e && e !== document.body; e = e.parentElement) {
      const mark =
        (e.getAttribute("data-testid") && `#${e.getAttribute("data-testid")}`) ||
        (e.classList.contains("settings-section") && `section:${e.getAttribute("data-section")}`) ||
        (e.getAttribute("role") === "dialog" && `dialog:${e.getAttribute("aria-label") ?? ""}`);
      if (mark) marks.unshift(mark);
    }
    const cls = typeof el.className === "string" && el.className.trim() ? "." + el.className.trim().split(/\s+/).join(".") : "";
    return [...marks, el.tagName.toLowerCase() + cls].join(" > ");
  };
  const found = [];
  const look = (text, el, kind) => {
    if (CYRILLIC.test(text) || PICTOGRAPH.test(text)) found.push({ text: text.trim(), where: where(el) + kind });
  };
  if (CYRILLIC.test(document.title)) found.push({ text: document.title, where: "document title" });
  const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT | NodeFilter.SHOW_ELEMENT);
  for (let n = walker.nextNode(); n; n = walker.nextNode()) {
    if (n.nodeType === Node.TEXT_NODE) {
      if (!n.parentElement?.closest(USER_TEXT)) look(n.data, n.parentElement, "");
      continue;
    }
    if (n.closest(USER_TEXT)) continue;
    for (const name of ["title", "placeholder", "aria-label", "alt"]) {
      const value = n.getAttribute(name);
      if (value) look(value, n, ` @${name}`);
    }
  }
  return found;
}

// A view marks its root with data-view-state: "loading" until the data it shows is drawn, then
// "ready". The page is checked once no view is loading and, for a step that opened one, that view
// says it is ready; then a frame passes, so what the last answer drew has been translated too.
const drawn = async (page, view) => {
  await page.waitForFunction(
    (view) => !document.querySelector('[data-view-state="loading"]') && (!view || document.querySelector(view)?.getAttribute("data-view-state") === "ready"),
    view,
    { timeout: 90_000 },
  );
  await page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve))));
};

/** A page in English and a record of what each step of the walk left in Russian. */
async function englishPage() {
  const page = await browser.context.newPage();
  const problems = [];
  page.on("pageerror", (e) => problems.push(e.message));
  const local = { enabled: true, baseUrl: models.base };
  await seedStorage(page, {
    ...SEEN_RELEASE,
    "velquin-desktop.setup.v1": { [USER]: "2026-12-01T00:00:00.000Z" },
    velquin_desktop_settings_v1: { general: { language: "en" }, runtime: { baseUrl: "http://127.0.0.1:9", autoStart: false } },
    [`velquin_desktop_model_providers_v1:${USER}`]: { lmstudio: local, ollama: { enabled: false, baseUrl: "http://127.0.0.1:9" } },
  });
  const seen = new Map();
  const steps = [];
  const check = async (step, view) => {
    await drawn(page, view);
    steps.push(step);
    for (const f of await page.evaluate(scanPage)) {
      if (ALLOWED.some(([re]) => re.test(f.text))) continue;
      const key = `${f.where} «${f.text}»`;
      if (!seen.has(key)) seen.set(key, step);
    }
  };
  const report = () => [...seen].map(([key, step]) => `${step}: ${key}`);
  return { page, problems, check, report, steps };
}

const section = (page, id) => page.locator(`.settings-section[data-section="${id}"]`);

describe("the English interface", () => {
  it("has no Russian text of its own in any view, settings section or main dialog", async () => {
    const { page, problems, check, report, steps } = await englishPage();
    try {
      await page.goto(core.url);
      await page.getByRole("button", { name: "Get started" }).click();
      await check("sign-in");
      await page.getByPlaceholder("Enter your e-mail").fill("anna@example.com");
      await page.getByRole("button", { name: "Continue with e-mail" }).click();
      await page.getByLabel("Code from the e-mail").waitFor();
      await check("sign-in code");
      await page.getByLabel("Code from the e-mail").fill("123456");
      await page.getByLabel("Code from the e-mail").press("Enter");
      await page.locator(".rail").waitFor();
      await page.getByTestId("chat-view").waitFor();
      await check("chat");

      // the rail's panels
      await page.locator(".rail").getByRole("button", { name: "Notifications" }).click();
      const notifications = page.getByRole("dialog", { name: "Notifications" });
      for (const tab of await notifications.getByRole("tab").all()) {
        await tab.click();
        await check("notifications");
      }
      await page.keyboard.press("Escape");
      await page.locator(".rail").getByRole("button", { name: "Profile" }).click();
      await check("profile menu");
      await page.keyboard.press("Escape");

      // a project with its dialogs and the folder typed where the browser has no dialog
      await page.getByRole("button", { name: "Create project" }).click();
      const create = page.getByRole("dialog", { name: "Create project" });
      await check("create project");
      await create.getByRole("textbox").fill("Atlas");
      await create.getByRole("textbox").press("Enter");
      await create.waitFor({ state: "detached" });
      await page.getByRole("button", { name: "Project actions" }).click();
      await check("project menu");
      await page.getByRole("menu").getByRole("button", { name: /working folder/i }).click();
      await page.getByTestId("folder-path").getByRole("button", { name: "Connect" }).click();
      await page.getByTestId("folder-path").getByRole("alert").waitFor();
      await check("project folder");
      await page.getByTestId("folder-path").getByRole("button", { name: "Cancel" }).click();

      // a chat turn that runs a command after the user allows it
      await page.getByTestId("model-picker").click();
      await check("model picker");
      await page.getByRole("option", { name: /chat-local-7b/ }).click({ timeout: 90_000 });
      await page.getByTestId("composer-input").fill("run: echo english-check");
      await page.getByTestId("composer-send").click();
      const approval = page.getByRole("dialog", { name: "Allow the system command?" });
      await approval.waitFor({ timeout: 60_000 });
      await check("command approval");
      await approval.getByRole("button", { name: "Allow once" }).click();
      await page.locator('[data-testid="message-assistant"][data-streaming]').waitFor({ state: "detached", timeout: 60_000 });
      const answer = page.getByTestId("message-assistant").last();
      await answer.locator(".work-fold").click();
      for (const row of await answer.locator(".work-row-head:not([disabled])").all()) await row.click();
      await check("chat answer");
      await page.getByTestId("chat-menu").click();
      await check("chat menu");
      await page.getByTestId("chat-menu").click();
      await page.getByRole("button", { name: "Chat actions" }).first().click();
      await check("chat row menu");
      await page.keyboard.press("Escape");

      // every view of the rail
      // each with the element that says when its data is drawn
      for (const [service, view] of [
        ["notes", ".materials-list"],
        ["draw", ".materials-list"],
        ["design", '[data-testid="design-view"]'],
        ["inbox", '[data-testid="inbox-view"], [data-testid="inbox-empty"]'],
        ["plugins", '[data-testid="marketplace"]'],
        ["models", '[data-testid="models-view"]'],
      ]) {
        await page.locator(`.rail [data-service="${service}"]`).click();
        await page.locator(view).first().waitFor();
        await check(`view ${service}`, service === "plugins" ? null : view);
        // an untitled record in the list, with its date, and for a board the whiteboard's own menus
        if (service === "notes" || service === "draw") {
          const items = page.locator(".materials-items li");
          const before = await items.count();
          await page.getByRole("button", { name: service === "notes" ? "New note" : "New board" }).click();
          await items.nth(before).waitFor();
          if (service === "draw") await page.getByTestId("board-canvas").locator(".excalidraw").waitFor();
          await check(`new ${service === "notes" ? "note" : "board"}`, view);
        }
        if (service === "plugins") {
          for (const tab of await page.getByTestId("marketplace").getByRole("tab").all()) {
            await tab.click();
            await check("marketplace tab");
          }
        }
      }

      // every settings section
      await page.keyboard.press("Control+Comma");
      // the settings' code comes with their first opening
      await page.locator(".settings-nav [data-section]").first().waitFor();
      const ids = await page.locator(".settings-nav [data-section]").evaluateAll((els) => els.map((e) => e.getAttribute("data-section")));
      assert.ok(ids.length >= 19, `sections listed: ${ids.join(", ")}`);
      for (const id of ids) {
        await page.locator(`.settings-nav [data-section="${id}"]`).click();
        await section(page, id).waitFor();
        await check(`settings ${id}`);
        if (id === "mail") {
          // each of the own client's fields sits under its label, not against its text
          const apart = await section(page, id).locator(".mail-field").evaluateAll((labels) =>
            labels.map((l) => l.querySelector("input, select").getBoundingClientRect().top - l.getBoundingClientRect().top),
          );
          assert.ok(apart.length === 3 && apart.every((d) => d >= 12), `the fields' distance from their labels' tops: ${apart.join(", ")}`);
        }
      }
      // a global shortcut needs the desktop window: the browser says so instead of taking a pick that does nothing
      await page.locator('.settings-nav [data-section="desktop"]').click();
      const desktopOnly = section(page, "desktop").getByTestId("shortcuts-desktop-only");
      assert.equal(
        await desktopOnly.innerText(),
        "Global shortcuts work only in the Velquin Desktop window: they cannot be set in the browser version.",
      );
      for (const label of ["Quick access", "Voice input"]) assert.ok(await section(page, "desktop").getByLabel(label).isDisabled(), label);
      // the folder fields the browser host types in
      await page.locator('.settings-nav [data-section="local-models"]').click();
      await section(page, "local-models").getByRole("button", { name: "Choose…" }).click();
      await page.getByTestId("models-dir-path").getByRole("textbox").fill("/no/such/folder");
      await page.getByTestId("models-dir-path").getByRole("button", { name: "Choose" }).click();
      await page.getByTestId("models-dir-path").getByRole("alert").waitFor();
      await check("settings models folder");
      await page.screenshot({ path: join(dir, "english-settings.png") });
    } finally {
      await page.screenshot({ path: join(dir, "english-last.png") }).catch(() => undefined);
      await page.close();
    }
    assert.deepEqual(report(), [], `Russian or emoji in the English interface after: ${steps.join(", ")}`);
    assert.deepEqual(problems, []);
  });
});
