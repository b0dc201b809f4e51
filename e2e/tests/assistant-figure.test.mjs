// The assistant figure beside the composer in Chromium, with the real core and the local model
// stand-in: it shows up while an answer streams, offers its game on a click, and answers its menu.
import { after, before, describe, it } from "node:test";
import assert from "node:assert/strict";
import { join } from "node:path";
import { startChatStack, stopChatStack, withLocalChat } from "./harness.mjs";

let stack;

before(async () => {
  stack = await startChatStack();
});

after(async () => {
  await stopChatStack(stack);
});

describe("the assistant figure", () => {
  it("appears while an answer streams, opens the game on a click and hides from its menu", async () => {
    await withLocalChat(stack, "velquin-e2e-orb-", async (page) => {
      const problems = [];
      page.on("pageerror", (e) => problems.push(e.message));
      assert.equal(await page.getByTestId("orb").count(), 1, "the figure waits beside the composer");
      const figure = page.getByRole("button", { name: "Orb — перетащите, нажмите или откройте меню правой кнопкой" });
      assert.equal(await figure.count(), 0, "an empty chat shows no figure");

      await page.getByTestId("composer-input").fill("slow 400");
      await page.getByTestId("composer-send").click();
      await page.locator('[data-testid="message-assistant"][data-streaming]').waitFor({ timeout: 60_000 });
      await figure.waitFor({ timeout: 30_000 });
      await page.screenshot({ path: join(stack.dir, "assistant-figure.png") });

      await figure.click();
      const game = page.getByRole("dialog", { name: "Мини-игра, пока модель работает" });
      await game.waitFor();
      await game.getByText("Пробел, ↑ или клик — прыжок · Esc — выйти").waitFor();
      await page.keyboard.press("Space");
      await game.getByText("Модель работает…").waitFor();
      await page.screenshot({ path: join(stack.dir, "assistant-figure-game.png") });
      await page.keyboard.press("Escape");
      await game.waitFor({ state: "detached" });

      // the typed text hides the figure for a moment in the default mode; the answer still ends
      await page.locator('[data-testid="message-assistant"]:not([data-streaming])').last().waitFor({ timeout: 90_000 });
      await page.getByTestId("composer-input").fill("ещё");
      await page.getByTestId("composer-input").fill("");

      await page.getByTestId("composer-input").fill("slow 400");
      await page.getByTestId("composer-send").click();
      await figure.waitFor({ timeout: 30_000 });
      await figure.click({ button: "right" });
      const menu = page.getByRole("menu", { name: "Действия Orb" });
      for (const item of ["Помахать", "Подпрыгнуть", "Потанцевать", "Напеть", "Потянуться", "Пожонглировать", "Поспать", "Поработать", "Погладить", "Спрятать на 10 минут"]) {
        await menu.getByRole("menuitem", { name: item }).waitFor();
      }
      await menu.getByRole("menuitem", { name: "Спрятать на 10 минут" }).click();
      await figure.waitFor({ state: "detached" });
      assert.deepEqual(problems, []);
    });
  });
});
