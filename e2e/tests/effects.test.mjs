import { after, before, describe, it } from "node:test";
import assert from "node:assert/strict";
import { join } from "node:path";
import { SEEN_RELEASE, SIGNED_IN, ensureArtifacts, launchBrowser, seedStorage, startCore, watchBridge } from "./harness.mjs";

let core;
let browser;
const dir = ensureArtifacts();

before(async () => {
  core = await startCore();
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await core?.stop();
});

/** Opens the workspace with the given settings and records every bridge call with its answer. */
async function openWith(settings) {
  const page = await browser.context.newPage();
  const problems = [];
  const answers = [];
  const waiting = new Set();
  page.on("pageerror", (e) => problems.push(e.message));
  // the chat's model list asks local model servers that this machine does not run
  page.on("console", (m) => m.type() === "error" && !/ERR_CONNECTION_REFUSED/.test(m.text()) && problems.push(m.text()));
  watchBridge(page, async ({ cmd, args, answer }) => {
    const reply = await answer();
    // a page closing mid-answer leaves nothing to record
    if (reply === undefined || reply.ok === undefined) return;
    answers.push({ cmd, args, reply });
    for (const check of waiting) check();
  });
  await seedStorage(page, { velquin_desktop_state: SIGNED_IN, ...SEEN_RELEASE, velquin_desktop_settings_v1: settings });
  await page.goto(core.url);
  await page.locator(".sidebar-search input").waitFor();
  // the calls are the page's own, so their answers arrive when they arrive: each is waited for
  const answered = (cmd, count = 1) =>
    new Promise((resolve, reject) => {
      const timer = setTimeout(() => {
        waiting.delete(check);
        reject(new Error(`no ${count} answer(s) to ${cmd}`));
      }, 60_000);
      const check = () => {
        const got = answers.filter((a) => a.cmd === cmd);
        if (got.length < count) return;
        clearTimeout(timer);
        waiting.delete(check);
        resolve(got);
      };
      waiting.add(check);
      check();
    });
  return { page, problems, answered, answers: () => answers };
}

const look = (page) =>
  page.evaluate(() => {
    const root = document.documentElement;
    return {
      mode: root.dataset.mode,
      mono: root.style.getPropertyValue("--mono"),
      size: root.style.getPropertyValue("--code-font-size"),
      wrap: root.hasAttribute("data-code-wrap"),
      noLigatures: root.hasAttribute("data-code-no-ligatures"),
    };
  });

describe("desktop effects of the settings", () => {
  it("puts the stored colour mode and code font on the document", async () => {
    const { page, problems } = await openWith({
      appearance: "dark",
      code: { fontFamily: "Iosevka Term", fontSize: 15, ligatures: false, wrap: true },
    });
    assert.deepEqual(await look(page), {
      mode: "advanced",
      mono: "'Iosevka Term', 'Geist Mono', 'JetBrains Mono', 'SF Mono', ui-monospace, Menlo, monospace",
      size: "15px",
      wrap: true,
      noLigatures: true,
    });
    assert.deepEqual(problems, []);
    await page.close();
  });

  it("follows the system colour scheme while the appearance is automatic", async () => {
    const { page } = await openWith({ appearance: "system" });
    await page.emulateMedia({ colorScheme: "dark" });
    await page.waitForFunction(() => document.documentElement.dataset.mode === "advanced");
    await page.emulateMedia({ colorScheme: "light" });
    await page.waitForFunction(() => document.documentElement.dataset.mode === "simple");
    assert.equal((await look(page)).mono, "'JetBrains Mono', 'Geist Mono', 'JetBrains Mono', 'SF Mono', ui-monospace, Menlo, monospace");
    await page.close();
  });

  it("keeps the page working while the core refuses the desktop commands and no runtime runs", async () => {
    const { page, problems, answered, answers } = await openWith({ appearance: "light", dockIcon: "orb" });
    assert.equal((await look(page)).mode, "simple");
    const shortcuts = await answered("desktop_shortcuts_set");
    assert.ok(shortcuts.length > 0, "desktop_shortcuts_set was sent");
    assert.equal(shortcuts[0].reply.ok, false);
    assert.match(String(shortcuts[0].reply.error), /needs the desktop window/);
    // no runtime runs here: the status answers, and says so
    const status = await answered("runtime_manager_status");
    assert.ok(status.length > 0, "runtime_manager_status was sent");
    assert.equal(status[0].reply.ok, true);
    assert.deepEqual((await answered("set_dock_icon"))[0].args, { icon: "orb" });

    // a refused keep-awake goes back off and says why
    await page.keyboard.press("Control+Comma");
    await page.locator('.settings-nav [data-section="desktop"]').click();
    const awake = page.getByRole("switch", { name: "Не переводить Linux в сон" });
    await awake.click();
    const error = page.locator(".error-text", { hasText: "Не удалось изменить защиту от сна." });
    await error.waitFor();
    assert.equal(await awake.isChecked(), false);
    assert.deepEqual((await answered("desktop_keep_awake_set")).map((a) => a.args.enabled), [true]);

    // right-clicking a switch shows nothing and the page stays usable
    await awake.click({ button: "right" });
    await page.getByRole("button", { name: "Вернуться в приложение" }).click();
    assert.equal(answers().filter((a) => a.cmd === "show_edit_menu").length, 0);
    // the browser host has no menu of its own: the browser's shows, the core is not asked
    await page.locator(".sidebar-search input").click({ button: "right" });
    assert.equal(answers().filter((a) => a.cmd === "show_edit_menu").length, 0);
    await page.locator(".sidebar-search input").fill("поиск");
    assert.equal(await page.locator(".sidebar-search input").inputValue(), "поиск");
    await page.screenshot({ path: join(dir, "effects-not-built.png") });
    assert.deepEqual(problems, []);
    await page.close();
  });
});
