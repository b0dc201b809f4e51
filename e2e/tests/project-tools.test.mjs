// The project tools of a signed-in chat, against the real core, the real kernel service and the
// local model stand-in: the model reads a file of the chat's folder with project_read_file and writes
// it out with project_write_file once the user applied the change; a full overwrite of an existing
// file goes through only because the same run read it whole first. The folder's AGENTS.md and its
// root listing reach the model.
import { after, before, describe, it } from "node:test";
import assert from "node:assert/strict";
import { readFileSync, rmSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { makeCoreHome, openChatWithModel, seedStorage, signedInWithLocalModels, startChatStack, startCore, stopChatStack, workSteps } from "./harness.mjs";

const KERNEL_NOTE = "Циклом и журналом управляет ядро Velquin.";
let models;
let browser;
let dir;


const systemText = (body) => body.messages.filter((m) => m.role === "system").map((m) => String(m.content)).join("\n");

before(async () => ({ dir, models, browser } = await startChatStack()));
after(() => stopChatStack({ browser, models }));

describe("project tools in a chat", () => {
  it("reads a file and writes it out after the user applies the change", async () => {
    const home = makeCoreHome("velquin-e2e-project-tools-");
    const core = await startCore({}, { home });
    const page = await browser.context.newPage();
    const send = async (text) => {
      await page.getByTestId("composer-input").fill(text);
      await page.getByTestId("composer-send").click();
    };
    const settled = () => page.locator('[data-testid="message-assistant"][data-streaming]').waitFor({ state: "detached", timeout: 60_000 });
    const apply = async () => {
      const dialog = page.getByRole("dialog", { name: "Изменения подготовлены" });
      await dialog.waitFor({ timeout: 60_000 });
      await dialog.getByRole("button", { name: "Применить" }).click();
    };
    try {
      await seedStorage(page, signedInWithLocalModels(models.base));
      await openChatWithModel(page, core.url);

      // the first turn tells where the chat's own folder is; its answer is waited for before its end,
      // as a loaded machine may not have begun it when the send returns
      await send("привет");
      await page.getByTestId("message-assistant").first().waitFor({ timeout: 60_000 });
      await settled();
      const first = workSteps(await models.requests()).at(-1);
      const folder = /Рабочая папка: (\S+)/.exec(systemText(first.body))?.[1];
      assert.ok(folder, "the model was told the chat's folder");
      writeFileSync(join(folder, "note.txt"), "строка из файла 42");
      const offered = (first.body.tools ?? []).map((t) => t.function?.name);
      for (const name of ["project_read_file", "project_write_file"]) assert.ok(offered.includes(name), `${name} is offered`);
      // the folder's instructions are read when the chat opens in it
      writeFileSync(join(folder, "AGENTS.md"), "Пиши итог одной строкой.");
      await page.reload();
      await page.getByTestId("chat-section").locator(".chat-title", { hasText: "привет" }).click();
      await page.getByTestId("model-picker").filter({ hasText: "chat-local-7b" }).waitFor();

      const before = (await models.requests()).length;
      await send("copy: note.txt copy.txt");
      await apply();
      await settled();
      assert.equal(readFileSync(join(folder, "copy.txt"), "utf8"), "строка из файла 42\n(копия)");
      const answer = page.getByTestId("message-assistant").last();
      await answer.filter({ hasText: `Сохранено: ${join(folder, "copy.txt")}` }).waitFor({ timeout: 30_000 });
      const steps = workSteps((await models.requests()).slice(before));
      assert.ok(systemText(steps[0].body).includes(KERNEL_NOTE), "the turn went through the kernel");
      assert.ok(systemText(steps[0].body).includes("Инструкции этого проекта (файл AGENTS.md). Следуй им:\n\nПиши итог одной строкой."), "the model follows AGENTS.md");
      assert.match(systemText(steps[0].body), /Корень папки \(\d+\): .*note\.txt/, "the new run was given the folder's root");
      const results = steps.at(-1).body.messages.filter((m) => m.role === "tool").map((m) => String(m.content));
      assert.match(results[0], /^note\.txt \(\d+ байт, sha256=[0-9a-f]{64}, строк: 1\)\n\nстрока из файла 42/);

      // a full overwrite of a file this run has read whole
      await send("copy: copy.txt copy.txt");
      await apply();
      await settled();
      assert.equal(readFileSync(join(folder, "copy.txt"), "utf8"), "строка из файла 42\n(копия)\n(копия)");
      await page.screenshot({ path: join(dir, "project-tools.png") });
    } catch (error) {
      await page.screenshot({ path: join(dir, "project-tools-failed.png") }).catch(() => {});
      throw error;
    } finally {
      await page.close();
      await core.stop();
      rmSync(home, { recursive: true, force: true });
    }
  });
});
