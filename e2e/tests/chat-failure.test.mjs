// A failed answer in the main chat, against the real core, the real kernel service and the model
// stand-in answering an HTTP error: the card under the answer names the failure and the provider's
// error, and «Повторить» asks the model again and writes the same answer anew.
import { after, before, describe, it } from "node:test";
import assert from "node:assert/strict";
import { join } from "node:path";
import { startChatStack, stopChatStack, withLocalChat, workSteps } from "./harness.mjs";
import { lastUserText } from "../../testing/fake-openai/chat-script.mjs";

const FAILING = "error 401";
let models;
let browser;
let dir;

before(async () => ({ dir, models, browser } = await startChatStack()));
after(() => stopChatStack({ browser, models }));

const asked = async () => workSteps(await models.requests()).filter((s) => lastUserText(s.body.messages) === FAILING).length;

describe("the failure card of the main chat", () => {
  it("shows the provider's error under the failed answer and retries it in place", async () => {
    await withLocalChat({ browser, models }, "velquin-e2e-failure-", async (page) => {
      const main = page.locator(".workbench-chat");
      await main.getByTestId("composer-input").fill(FAILING);
      await main.getByTestId("composer-send").click();

      const card = main.getByTestId("chat-failure");
      await card.waitFor({ timeout: 90_000 }).catch(async (error) => {
        await page.screenshot({ path: join(dir, "chat-failure-missing.png") });
        throw error;
      });
      await page.screenshot({ path: join(dir, "chat-failure.png") });
      assert.equal(await card.locator("strong").textContent(), "Не удалось получить ответ");
      assert.match(await card.innerText(), /401/);
      // the card carries the error: it is not shown a second time below it
      assert.equal(await main.locator(".chat-controller-error").count(), 0);
      // a 401 is no answer limit: only the plain retry is offered
      assert.equal(await card.getByTestId("failure-retry-limit").count(), 0);

      const before = await asked();
      assert.ok(before >= 1, "the model was asked");
      await card.getByTestId("failure-retry").click();
      for (let i = 0; i < 600 && (await asked()) <= before; i++) await page.waitForTimeout(100);
      assert.ok((await asked()) > before, "«Повторить» asked the model again");
      await main.locator('[data-testid="message-assistant"][data-streaming]').waitFor({ state: "detached", timeout: 60_000 });
      await card.waitFor({ timeout: 90_000 });
      // the question stays and its one answer was written again, not added
      assert.equal(await main.getByTestId("message-user").count(), 1);
      assert.equal(await main.getByTestId("message-assistant").count(), 1);
    });
  });
});
