// A kernel run outlives the program: the turn waits for the user's approval, the program stops and
// starts again on the same address, and once the chat is open again the run asks once more, runs
// the approved command and answers in the same message.
import { after, before, describe, it } from "node:test";
import assert from "node:assert/strict";
import { rmSync } from "node:fs";
import { join } from "node:path";
import { makeCoreHome, openChatWithModel, reservePort, seedStorage, signedInWithLocalModels, startChatStack, startCore, stopChatStack, workSteps } from "./harness.mjs";

let models;
let browser;
let dir;


before(async () => ({ dir, models, browser } = await startChatStack()));
after(() => stopChatStack({ browser, models }));

describe("a kernel run across a restart", () => {
  it("goes on once the chat is open again, and its answer lands in the same message", async () => {
    const home = makeCoreHome("velquin-e2e-agent-restart-");
    const port = await reservePort();
    let core = await startCore({}, { home, port });
    const page = await browser.context.newPage();
    const command = "printf 'после перезапуска' > kept.txt && cat kept.txt";
    const dialog = page.getByRole("dialog", { name: "Разрешить системную команду?" });
    try {
      await seedStorage(page, signedInWithLocalModels(models.base));
      await openChatWithModel(page, core.url);
      await page.getByTestId("composer-input").fill(`run: ${command}`);
      await page.getByTestId("composer-send").click();
      await dialog.waitFor({ timeout: 60_000 });
      const before = (await models.requests()).length;

      // the program stops while the run waits for the user
      await core.stop();
      core = await startCore({}, { home, port });
      await page.goto(core.url);
      await page.getByTestId("chat-view").waitFor();
      await page.getByText("run: printf 'после перезапуска'").first().click();
      await dialog.waitFor({ timeout: 60_000 }).catch(async (error) => {
        await page.screenshot({ path: join(dir, "agent-restart-no-approval.png") });
        throw error;
      });
      assert.equal(await dialog.getByTestId("approval-command").textContent(), command);
      await dialog.getByRole("button", { name: "Разрешить один раз" }).click();

      // the command's own line names the text too: the answer is there once its step reached the model
      // and the message stopped streaming
      for (let i = 0; i < 600 && workSteps((await models.requests()).slice(before)).length === 0; i++) await page.waitForTimeout(100);
      await page.locator('[data-testid="message-assistant"][data-streaming]').waitFor({ state: "detached", timeout: 60_000 });
      const answer = page.getByTestId("message-assistant").filter({ hasText: "после перезапуска" });
      await answer.first().waitFor({ timeout: 60_000 }).catch(async (error) => {
        await page.screenshot({ path: join(dir, "agent-restart-failed.png") });
        throw error;
      });
      assert.equal(await page.getByTestId("message-assistant").count(), 1, "the answer went into the run's own message");
      // after the restart only the step that carried the command's result reached the model
      const steps = workSteps((await models.requests()).slice(before));
      assert.equal(steps.length, 1);
      assert.match(String(steps[0].body.messages.filter((m) => m.role === "tool").at(-1)?.content), /после перезапуска/);
    } finally {
      await page.close();
      await core.stop();
      rmSync(home, { recursive: true, force: true });
    }
  });
});
