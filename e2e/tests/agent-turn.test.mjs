// An agent turn of a signed-in chat through the agent kernel, against the real core, the real
// kernel service and the local model stand-in: the model asks to read a file the chat wrote before,
// the user approves the command, it runs once as the kernel's tool call, and the answer with the
// file's text arrives.
import { after, before, describe, it } from "node:test";
import assert from "node:assert/strict";
import { rmSync } from "node:fs";
import { join } from "node:path";
import { makeCoreHome, openChatWithModel, seedStorage, signedInWithLocalModels, startChatStack, startCore, stopChatStack, workSteps } from "./harness.mjs";

const KERNEL_NOTE = "Циклом и журналом управляет ядро Velquin.";
let models;
let browser;
let dir;


const systemText = (body) => body.messages.filter((m) => m.role === "system").map((m) => String(m.content)).join("\n");

before(async () => ({ dir, models, browser } = await startChatStack()));
after(() => stopChatStack({ browser, models }));

describe("agent turn through the kernel", () => {
  it("a signed-in chat reads a file through an approved kernel tool call and answers with its text", async () => {
    const home = makeCoreHome("velquin-e2e-agent-");
    const core = await startCore({}, { home });
    const page = await browser.context.newPage();
    // each command asks once and runs in the chat's own working folder
    const approved = async (command) => {
      await page.getByTestId("composer-input").fill(`run: ${command}`);
      await page.getByTestId("composer-send").click();
      const dialog = page.getByRole("dialog", { name: "Разрешить системную команду?" });
      await dialog.waitFor({ timeout: 60_000 });
      assert.equal(await dialog.getByTestId("approval-command").textContent(), command);
      await dialog.getByRole("button", { name: "Разрешить один раз" }).click();
      await page.locator('[data-testid="message-assistant"][data-streaming]').waitFor({ state: "detached", timeout: 60_000 });
    };
    try {
      await seedStorage(page, signedInWithLocalModels(models.base));
      await openChatWithModel(page, core.url);

      await approved("printf 'строка из файла 42' > note.txt");
      const before = (await models.requests()).length;
      await approved("cat note.txt");
      const answer = page.getByTestId("message-assistant").last();
      await answer.filter({ hasText: "строка из файла 42" }).waitFor({ timeout: 60_000 }).catch(async (error) => {
        await page.screenshot({ path: join(dir, "agent-turn-kernel-failed.png") });
        throw new Error(`no answer with the file's text; the last answer reads: ${await answer.textContent().catch(() => null)}`, { cause: error });
      });
      await page.screenshot({ path: join(dir, "agent-turn-kernel.png") });

      const steps = workSteps((await models.requests()).slice(before));
      // one step offered the tool, the next carried its result; the command ran once
      assert.equal(steps.length, 2);
      assert.ok(systemText(steps[0].body).includes(KERNEL_NOTE), "the turn went through the kernel");
      assert.ok(steps[0].body.tools?.some((t) => t.function?.name === "project_run_command"), "the step offered the command tool");
      const results = steps[1].body.messages.filter((m) => m.role === "tool");
      assert.equal(results.length, 1);
      assert.match(String(results[0].content), /строка из файла 42/);
    } finally {
      await page.close();
      await core.stop();
      rmSync(home, { recursive: true, force: true });
    }
  });
});
