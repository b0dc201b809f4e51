// The workbench's terminal against the real core's pseudo-terminal, typed into as a fast typist
// does: keys reach the shell in order, the screen scrolls inside its panel, Ctrl+V and
// Ctrl+Shift+V paste, and `clear` clears.
import { after, before, describe, it } from "node:test";
import assert from "node:assert/strict";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { SEEN_RELEASE, SIGNED_IN, ensureArtifacts, launchBrowser, seedStorage, startCore } from "./harness.mjs";

const ACCOUNT = SIGNED_IN.user.id;
let core;
let browser;
let folder;
const shots = ensureArtifacts();

before(async () => {
  folder = mkdtempSync(join(tmpdir(), "velquin-e2e-terminal-"));
  core = await startCore({ SHELL: "/bin/bash" });
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await core?.stop();
  rmSync(folder, { recursive: true, force: true });
});

// The text on the terminal's screen, row by row.
const screenText = (page) => page.getByTestId("terminal-output").locator(".xterm-rows").innerText();

async function waitForScreen(page, pred, what) {
  let text = "";
  for (const end = Date.now() + 20_000; Date.now() < end; ) {
    text = await screenText(page);
    if (pred(text)) return text;
    await page.waitForTimeout(50);
  }
  assert.fail(`${what}; the screen shows:\n${text}`);
}

describe("the terminal tab", () => {
  it("takes fast keys in order, scrolls in its panel, pastes and clears", async () => {
    const page = await browser.context.newPage();
    await browser.context.grantPermissions(["clipboard-read", "clipboard-write"], { origin: core.origin });
    try {
      await seedStorage(page, {
        velquin_desktop_state: SIGNED_IN,
        ...SEEN_RELEASE,
        "velquin-desktop.setup.v1": { [ACCOUNT]: "2026-12-01T00:00:00.000Z" },
        [`velquin_desktop_projects_v1:${ACCOUNT}`]: [{ id: "project-term", name: "Терминальный", createdAt: 1, path: folder, pinned: false }],
      });
      await page.goto(core.url);
      await page.getByRole("button", { name: "Новый чат в проекте" }).click();
      await page.getByTestId("toggle-bottom").click();
      const screen = page.getByTestId("terminal-output");
      await screen.locator(".xterm-rows").waitFor();
      await waitForScreen(page, (t) => t.trim().length > 0, "the shell's prompt appears");
      await screen.click();

      // typed without a pause between keys, as fast as the page takes them
      const word = "order-check-abcdefghijklmnopqrstuvwxyz-0123456789";
      await page.keyboard.type(`echo ${word}-$((6*7))`);
      await page.keyboard.press("Enter");
      await waitForScreen(page, (t) => t.includes(`${word}-42`), "the command typed fast ran as typed");

      await page.keyboard.type("seq 1 400");
      await page.keyboard.press("Enter");
      const rows = await waitForScreen(page, (t) => /^400$/m.test(t), "the last line of a long output is on screen");
      assert.ok(!/^1$/m.test(rows), "the first lines have scrolled out of the screen");
      const panel = await page.getByTestId("bottom-panel").boundingBox();
      const box = await screen.boundingBox();
      assert.ok(box.height <= panel.height, `the screen (${box.height} px) stays inside its panel (${panel.height} px)`);
      // the wheel scrolls back to the first lines, and typing brings the prompt back
      await screen.hover();
      let top = "";
      for (let i = 0; i < 200 && !/^1$/m.test(top); i++) {
        await page.mouse.wheel(0, -1000);
        top = await screenText(page);
      }
      assert.match(top, /^1$/m, "the wheel scrolls back to the first lines");

      for (const [keys, sum, result] of [["Control+V", "2+3", "5"], ["Control+Shift+V", "3+4", "7"]]) {
        await page.evaluate((text) => navigator.clipboard.writeText(text), `echo pasted-$((${sum}))`);
        await screen.click();
        await page.keyboard.press(keys);
        await page.keyboard.press("Enter");
        await waitForScreen(page, (t) => t.includes(`pasted-${result}`), `${keys} pasted the clipboard into the shell`);
      }

      await page.keyboard.type("clear");
      await page.keyboard.press("Enter");
      await waitForScreen(page, (t) => !t.includes(word) && !t.includes("pasted-"), "clear empties the screen");
      await page.screenshot({ path: join(shots, "terminal.png") });
    } catch (error) {
      await page.screenshot({ path: join(shots, "terminal-failed.png") }).catch(() => {});
      throw error;
    } finally {
      await page.close();
    }
  });
});
