// The chat's stop button during a kernel run, against the real core, the real kernel service and the
// local model stand-in: the model's stream is cut and the run is paused, not failed, and «Продолжай»
// takes the same run on to its answer.
import { after, before, describe, it } from "node:test";
import assert from "node:assert/strict";
import { join } from "node:path";
import { startChatStack, stopChatStack, withLocalChat, workSteps } from "./harness.mjs";

let models;
let browser;
let dir;

before(async () => ({ dir, models, browser } = await startChatStack()));
after(() => stopChatStack({ browser, models }));

describe("a stopped kernel run", () => {
  it("cuts the model's stream, pauses the run and continues it on «Продолжай»", async () => {
    await withLocalChat({ browser, models }, "velquin-e2e-stop-", async (page) => {

      const before = (await models.requests()).length;
      // 120 pieces 50 ms apart: the stop comes long before the last
      await page.getByTestId("composer-input").fill("slow 120");
      await page.getByTestId("composer-send").click();
      const streaming = page.locator('[data-testid="message-assistant"][data-streaming]');
      // a task run holds its answer's text until review: the model being asked for it is the sign the stream runs
      await streaming.waitFor({ timeout: 60_000 });
      const asked = Date.now();
      while (workSteps((await models.requests()).slice(before)).length === 0) {
        if (Date.now() - asked > 60_000) throw new Error("the model was never asked for the answer");
        await new Promise((resolve) => setTimeout(resolve, 50));
      }
      await page.getByTestId("composer-stop").click();
      await streaming.waitFor({ state: "detached", timeout: 15_000 }).catch(async (error) => {
        await page.screenshot({ path: join(dir, "agent-stop-still-streaming.png") });
        throw new Error("the answer kept streaming after the stop", { cause: error });
      });
      const stopped = page.getByTestId("message-assistant").last();
      const shown = await stopped.textContent();
      assert.doesNotMatch(shown, /s119/, "the stream was cut");
      assert.doesNotMatch(shown, /Ошибка/, "a stop is no failure");
      const stoppedSteps = workSteps((await models.requests()).slice(before)).length;

      await page.getByTestId("composer-input").fill("Продолжай");
      await page.getByTestId("composer-send").click();
      const answer = page.getByTestId("message-assistant").filter({ hasText: "s119" });
      await answer.first().waitFor({ timeout: 60_000 }).catch(async (error) => {
        await page.screenshot({ path: join(dir, "agent-stop-not-continued.png") });
        const last = await page.getByTestId("message-assistant").last().textContent().catch(() => null);
        throw new Error(`the stopped run did not continue to its answer; the last answer reads: ${last}`, { cause: error });
      });
      await page.screenshot({ path: join(dir, "agent-stop.png") });
      // the continued run asked the model again for the step the stop cut off
      assert.ok(workSteps((await models.requests()).slice(before)).length > stoppedSteps);
    });
  });
});
