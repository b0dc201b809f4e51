// A side chat beside the main chat: against the real core, the real kernel service and the model
// stand-in, its answer streams into the tab with the main chat's model, the main chat stays as it
// was, the model never sees the main chat, and closing the tab deletes the side chat's history.
import { after, before, describe, it } from "node:test";
import assert from "node:assert/strict";
import { rmSync } from "node:fs";
import { join } from "node:path";
import { makeCoreHome, openChatWithModel, seedStorage, signedInWithLocalModels, startChatStack, startCore, stopChatStack, workSteps } from "./harness.mjs";
import { lastUserText } from "../../testing/fake-openai/chat-script.mjs";

const MAIN = "главный вопрос про отчёт";
const SIDE = "slow 40";
let models;
let browser;
let dir;

before(async () => ({ dir, models, browser } = await startChatStack()));
after(() => stopChatStack({ browser, models }));

const sideKeys = (page) => page.evaluate(() => Object.keys(localStorage).filter((k) => k.startsWith("velquin-desktop.side-chat.")));

describe("the side chat tab", () => {
  it("streams its own answer beside an unchanged main chat and forgets it when closed", async () => {
    const home = makeCoreHome("velquin-e2e-side-");
    const core = await startCore({}, { home });
    const page = await browser.context.newPage();
    try {
      await seedStorage(page, signedInWithLocalModels(models.base));
      await openChatWithModel(page, core.url);
      const main = page.locator(".workbench-chat");
      await main.getByTestId("composer-input").fill(MAIN);
      await main.getByTestId("composer-send").click();
      await main.getByTestId("message-assistant").filter({ hasText: "Привет! Это ответ модели на: " + MAIN }).waitFor({ timeout: 90_000 });
      await main.locator('[data-testid="message-assistant"][data-streaming]').waitFor({ state: "detached", timeout: 60_000 });
      const mainAnswer = await main.getByTestId("message-assistant").textContent();

      await page.getByTestId("chat-menu").click();
      await page.getByTestId("chat-menu-side-chat").click();
      const side = page.getByTestId("side-chat");
      await side.getByText("Боковой чат — отдельный разговор рядом с основным. Он не видит основной чат.").waitFor();
      const field = side.locator('[data-testid="composer-input"][placeholder="Спросить в боковом чате"]');
      await field.fill(SIDE);
      await field.press("Enter");

      // the answer arrives piece by piece inside the tab
      await side.locator('[data-testid="message-assistant"][data-streaming]').waitFor({ timeout: 60_000 });
      await side.getByTestId("message-assistant").filter({ hasText: "s3 " }).waitFor({ timeout: 60_000 });
      await side.getByTestId("message-assistant").filter({ hasText: "s39" }).waitFor({ timeout: 90_000 }).catch(async (error) => {
        await page.screenshot({ path: join(dir, "side-chat-failed.png") });
        throw error;
      });
      await side.locator('[data-testid="message-assistant"][data-streaming]').waitFor({ state: "detached", timeout: 60_000 });
      await page.screenshot({ path: join(dir, "side-chat.png") });

      assert.equal(await page.getByTestId("tab-chat").locator(".tab-title").textContent(), SIDE);
      assert.equal(await main.getByTestId("message-user").count(), 1);
      assert.equal(await main.getByTestId("message-assistant").count(), 1);
      assert.equal(await main.getByTestId("message-assistant").textContent(), mainAnswer);
      assert.equal(await side.getByTestId("message-user").count(), 1);

      // the side chat's model steps went to the main chat's model and never carried the main chat
      const steps = workSteps(await models.requests()).filter((s) => lastUserText(s.body.messages) === SIDE);
      assert.ok(steps.length >= 1, "the side chat asked the model");
      const mainModel = workSteps(await models.requests()).find((s) => lastUserText(s.body.messages) === MAIN).body.model;
      for (const s of steps) {
        assert.equal(s.body.model, mainModel);
        assert.ok(!JSON.stringify(s.body.messages).includes(MAIN), "the side chat does not see the main chat");
      }

      assert.equal((await sideKeys(page)).length, 1);
      await page.getByTestId("tab-chat").locator(".tab-close").click();
      await side.waitFor({ state: "detached" });
      assert.deepEqual(await sideKeys(page), []);
    } finally {
      await page.close();
      await core.stop();
      rmSync(home, { recursive: true, force: true });
    }
  });
});
