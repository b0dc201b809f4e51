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

      // a chat longer than its column, so that the next answer ends where the figure stands
      await page.getByTestId("composer-input").fill(Array.from({ length: 40 }, (_, i) => `строка ${i + 1}`).join("\n"));
      await page.getByTestId("composer-send").click();
      await page.locator('[data-testid="message-assistant"]:not([data-streaming])').last().waitFor({ timeout: 90_000 });
      await page.getByTestId("composer-input").fill("slow 400");
      await page.getByTestId("composer-send").click();
      await page.locator('[data-testid="message-assistant"][data-streaming]').waitFor({ timeout: 60_000 });
      await figure.waitFor({ timeout: 30_000 });
      // scrolled to its end, the list shows its last answer above the figure, not under it, at
      // every spot the figure may take (it picks one by chance)
      const covered = await page.evaluate(() => {
        const figure = document.querySelector(".orb");
        const list = document.querySelector("[data-testid=chat-messages]");
        const taken = figure.dataset.spot;
        const covers = {};
        for (const spot of ["field-right", "field-left", "field-center", "side-left", "side-right", "margin-left", "margin-right"]) {
          figure.dataset.spot = spot;
          list.scrollTop = list.scrollHeight;
          const hit = document.querySelector(".orb-hit").getBoundingClientRect();
          const last = [...document.querySelectorAll("[data-testid=message-assistant]")].at(-1).getBoundingClientRect();
          const across = Math.min(hit.right, last.right) - Math.max(hit.left, last.left);
          if (across > 0 && last.bottom > hit.top) covers[spot] = last.bottom - hit.top;
        }
        figure.dataset.spot = taken;
        return covers;
      });
      assert.deepEqual(covered, {}, "px of the last answer under the figure, by spot");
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

  it("while the task is being defined, the figure and the live line say so, not that a command runs", async () => {
    await withLocalChat(stack, "velquin-e2e-orb-phase-", async (page) => {
      // the task-definition step (which the core sends for the page) is asked only once both have been read
      let release;
      const released = new Promise((r) => (release = r));
      await page.route((url) => url.pathname === "/__bridge/invoke", async (route) => {
        const body = route.request().postData() ?? "";
        if (/"cmd":"model_step_open"/.test(body) && body.includes("Выдели результаты исходной задачи")) await released;
        await route.continue().catch(() => {});
      });
      const captions = [];
      await page.exposeFunction("__orbCaption", (text) => captions.push(text));
      await page.evaluate(() => {
        new MutationObserver(() => {
          for (const c of document.querySelectorAll(".orb-caption")) window.__orbCaption(c.textContent);
        }).observe(document.body, { subtree: true, childList: true, characterData: true });
      });
      await page.getByTestId("composer-input").fill("Привет");
      await page.getByTestId("composer-send").click();
      await page.locator(".orb-caption").filter({ hasText: "Определяю задачу" }).waitFor({ timeout: 60_000 });
      const live = await page.getByTestId("live-status").innerText();
      assert.match(live, /Определяю задачу|Разбираюсь в запросе|Уточняю цель/);
      release();
      await page.locator('[data-testid="message-assistant"]:not([data-streaming])').last().waitFor({ timeout: 90_000 });
      assert.ok(!captions.includes("Выполнение команды"), `the figure said: ${[...new Set(captions)].join(" | ")}`);
    }, { byFetch: true });
  });

  it("rests where the user dragged it, and six quick clicks hurt it until it hides", async () => {
    await withLocalChat(stack, "velquin-e2e-orb-free-", async (page) => {
      const problems = [];
      page.on("pageerror", (e) => problems.push(e.message));
      const figure = page.getByRole("button", { name: "Orb — перетащите, нажмите или откройте меню правой кнопкой" });
      await page.evaluate(() => localStorage.setItem("velquin-desktop.orb-place.v1", JSON.stringify({ x: 0.5, y: 0.3 })));
      await page.reload();
      await page.getByTestId("chat-view").waitFor();
      // a freely placed figure rests beside an empty chat at its stored place
      await figure.waitFor({ timeout: 30_000 });
      const box = await figure.boundingBox();
      const size = page.viewportSize();
      assert.ok(Math.abs(box.x - 21 - size.width * 0.5) <= 2 && Math.abs(box.y - 19 - size.height * 0.3) <= 2, JSON.stringify(box));

      // dragged further, it keeps the new place as fractions of the window
      await page.mouse.move(box.x + 30, box.y + 30);
      await page.mouse.down();
      await page.mouse.move(box.x - 70, box.y + 60, { steps: 5 });
      await page.mouse.up();
      const place = await page.evaluate(() => JSON.parse(localStorage.getItem("velquin-desktop.orb-place.v1")));
      assert.ok(place.x < 0.5 && place.y > 0.3, JSON.stringify(place));

      await figure.click({ button: "right" });
      await page.getByRole("menuitem", { name: "Вернуть к полю ввода" }).waitFor();
      await page.mouse.click(5, 5);
      await page.getByRole("menu", { name: "Действия Orb" }).waitFor({ state: "detached" });
      await figure.click({ button: "right" });
      await page.keyboard.press("Escape");
      await page.getByRole("menu", { name: "Действия Orb" }).waitFor({ state: "detached" });

      for (let i = 0; i < 6; i++) await figure.click({ delay: 20 });
      await page.getByText("Обиделся…").waitFor();
      await figure.waitFor({ state: "detached", timeout: 10_000 });
      assert.deepEqual(problems, []);
    });
  });
});
