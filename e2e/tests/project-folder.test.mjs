// A project's folder in the browser host, which has no folder dialog: the path is typed in and
// checked as the dialog's answer would be. A command the model asks for in a folder that was
// removed afterwards is answered with what happened, on the kernel's road, both when the folder
// was gone before the question and when it went while the question was open. A long path wraps
// inside the approval dialog and the Files panel rather than running past their edges.
import { after, before, describe, it } from "node:test";
import assert from "node:assert/strict";
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { SIGNED_IN, makeCoreHome, seedStorage, signedInWithLocalModels, startChatStack, startCore, stopChatStack } from "./harness.mjs";

const ACCOUNT = SIGNED_IN.user.id;
let models;
let browser;
let dir;
let root;

before(async () => {
  ({ dir, models, browser } = await startChatStack());
  root = mkdtempSync(join(tmpdir(), "velquin-e2e-folder-"));
});
after(async () => {
  await stopChatStack({ browser, models });
  rmSync(root, { recursive: true, force: true });
});

// an element that scrolls sideways has content running past its edge
const sideways = (locator) => locator.evaluate((el) => el.scrollWidth - el.clientWidth);

const storedProjects = (page) => page.evaluate((key) => JSON.parse(localStorage.getItem(key) ?? "[]"), `velquin_desktop_projects_v1:${ACCOUNT}`);

describe("a project folder in the browser host", () => {
  it("is typed in and checked, and a command in it after it was removed says that the folder is gone", async () => {
    const folder = join(root, `demo-${"long".repeat(30)}`);
    mkdirSync(folder);
    const home = makeCoreHome("velquin-e2e-folder-core-");
    const core = await startCore({}, { home });
    const page = await browser.context.newPage();
    try {
      await seedStorage(page, {
        ...signedInWithLocalModels(models.base),
        "velquin-desktop.setup.v1": { [ACCOUNT]: "2026-12-01T00:00:00.000Z" },
        [`velquin_desktop_projects_v1:${ACCOUNT}`]: [{ id: "project-demo", name: "Демо", createdAt: 1, path: null, pinned: false }],
      });
      await page.goto(core.url);
      await page.getByRole("button", { name: "Действия с проектом" }).click();
      await page.getByRole("button", { name: "Выбрать рабочую папку" }).click();
      const field = page.getByTestId("folder-path");
      const path = field.getByLabel("Путь к рабочей папке");
      for (const [typed, error] of [
        ["demo", "Укажите полный путь к папке, от корня: например, /home/user/project."],
        [join(root, "missing"), `Папка не найдена: ${join(root, "missing")}`],
      ]) {
        await path.fill(typed);
        await field.getByRole("button", { name: "Подключить" }).click();
        await field.getByRole("alert").filter({ hasText: error }).waitFor();
      }
      assert.equal((await storedProjects(page))[0].path, null, "a refused path is not kept");
      await path.fill(`${folder}/`);
      await path.press("Enter");
      await field.waitFor({ state: "detached" });
      assert.equal((await storedProjects(page))[0].path, folder);

      // a chat of the project, with the folder removed before the model asks for a command
      await page.getByRole("button", { name: "Новый чат в проекте" }).click();
      await page.getByTestId("model-picker").click();
      await page.getByRole("option", { name: /chat-local-7b/ }).click();
      const send = async (text) => {
        await page.getByTestId("composer-input").fill(text);
        await page.getByTestId("composer-send").click();
      };
      const settled = () => page.locator('[data-testid="message-assistant"][data-streaming]').waitFor({ state: "detached", timeout: 60_000 });
      const gone = `Папка проекта не найдена: ${folder}.`;
      rmSync(folder, { recursive: true });
      await send("run: echo gone-before");
      await page.getByTestId("message-assistant").last().filter({ hasText: gone }).waitFor({ timeout: 60_000 });
      await settled();
      assert.equal(await page.getByRole("dialog", { name: "Разрешить системную команду?" }).count(), 0, "nothing is asked about a folder that is gone");

      // the folder goes while the question is open
      mkdirSync(folder);
      writeFileSync(join(folder, `notes-${"x".repeat(120)}.txt`), "x");
      await page.getByTestId("open-files").click();
      const files = page.locator(".tab-body:has(> .tab-files)");
      await files.getByTestId("files-list").getByText(/^notes-x+\.txt$/).waitFor();
      assert.equal(await sideways(files), 0, "the Files panel does not scroll sideways");
      await send("run: echo gone-while-asked");
      const dialog = page.getByRole("dialog", { name: "Разрешить системную команду?" });
      await dialog.waitFor({ timeout: 60_000 });
      assert.equal(await sideways(dialog), 0, "the approval dialog does not scroll sideways");
      rmSync(folder, { recursive: true });
      await dialog.getByRole("button", { name: "Разрешить один раз" }).click();
      const answer = page.getByTestId("message-assistant").last();
      await answer.filter({ hasText: gone }).waitFor({ timeout: 60_000 });
      await settled();
      assert.doesNotMatch(await answer.innerText(), /не разрешил системную команду/);
      await page.screenshot({ path: join(dir, "project-folder-gone.png") });
    } catch (error) {
      await page.screenshot({ path: join(dir, "project-folder-failed.png") }).catch(() => {});
      throw error;
    } finally {
      await page.close();
      await core.stop();
      rmSync(home, { recursive: true, force: true });
    }
  });
});
