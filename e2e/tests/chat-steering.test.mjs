// A message typed while the chat's kernel run streams steers that run: against the real core, the
// real kernel service and the local model stand-in, the composer offers to refine the task, the
// steer is accepted and cleared, and the run's next model step answers the refinement.
import { after, before, describe, it } from "node:test";
import assert from "node:assert/strict";
import { rmSync } from "node:fs";
import { join } from "node:path";
import { makeCoreHome, openChatWithModel, seedStorage, signedInWithLocalModels, startChatStack, startCore, stopChatStack, workSteps } from "./harness.mjs";
import { lastUserText } from "../../testing/fake-openai/chat-script.mjs";

const STEER = "уточнение: проверь ещё и тесты";
let models;
let browser;
let dir;


before(async () => ({ dir, models, browser } = await startChatStack()));
after(() => stopChatStack({ browser, models }));

describe("steering a live kernel run from the composer", () => {
  it("a message sent while the answer streams refines the run instead of starting a new turn", async () => {
    const home = makeCoreHome("velquin-e2e-steer-");
    const core = await startCore({}, { home });
    const page = await browser.context.newPage();
    try {
      await seedStorage(page, signedInWithLocalModels(models.base));
      await openChatWithModel(page, core.url);

      const field = page.getByTestId("composer-input");
      await field.fill("slow 400");
      await page.getByTestId("composer-send").click();
      await page.locator('[data-testid="message-assistant"][data-streaming]').waitFor({ timeout: 60_000 });
      // the run is live in the kernel: the composer now refines it
      await page.locator('[data-testid="composer-input"][placeholder="Уточнить текущую задачу…"]').waitFor({ timeout: 60_000 });
      await field.fill(STEER);
      await field.press("Enter");
      await page.waitForFunction(() => document.querySelector('[data-testid="composer-input"]')?.value === "", null, { timeout: 30_000 });

      const answer = page.getByTestId("message-assistant").last();
      await answer.filter({ hasText: "Привет! Это ответ модели на: " + STEER }).waitFor({ timeout: 90_000 }).catch(async (error) => {
        await page.screenshot({ path: join(dir, "chat-steering-failed.png") });
        throw new Error(`the run did not answer the steer; the last answer reads: ${await answer.textContent().catch(() => null)}`, { cause: error });
      });
      await page.locator('[data-testid="message-assistant"][data-streaming]').waitFor({ state: "detached", timeout: 60_000 });
      await page.screenshot({ path: join(dir, "chat-steering.png") });

      // one user message and one answer: the steer went into the run, not into a turn of its own
      assert.equal(await page.getByTestId("message-user").count(), 1);
      assert.equal(await page.getByTestId("message-assistant").count(), 1);
      const steps = workSteps(await models.requests());
      assert.ok(steps.some((s) => lastUserText(s.body.messages) === STEER), "a model step carried the steer as the newest user text");
    } finally {
      await page.close();
      await core.stop();
      rmSync(home, { recursive: true, force: true });
    }
  });
});
