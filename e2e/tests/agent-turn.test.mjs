// An agent turn of a signed-in chat through the agent kernel, against the real core, the real
// kernel service and the local model stand-in: the model asks to read a file the chat wrote before,
// the user approves the command, it runs once as the kernel's tool call, and the answer with the
// file's text arrives.
import { after, before, describe, it } from "node:test";
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import { readdirSync, rmSync } from "node:fs";
import { join } from "node:path";
import { makeCoreHome, openChatWithModel, seedStorage, signedInWithLocalModels, startChatStack, startCore, stopChatStack, withLocalChat, workSteps } from "./harness.mjs";

const KERNEL_NOTE = "Циклом и журналом управляет ядро Velquin.";
let models;
let browser;
let dir;


const running = (marker) => spawnSync("pgrep", ["-f", marker]).status === 0;
const findFile = (dir, name) =>
  readdirSync(dir, { withFileTypes: true, recursive: true }).some((e) => e.isFile() && e.name === name);

const systemText = (body) => body.messages.filter((m) => m.role === "system").map((m) => String(m.content)).join("\n");

/** What a finished answer says of its work: its header, group lines, rows, closing line, footer and error, opened. */
async function workTexts(answer) {
  const fold = answer.locator(".work-fold");
  if ((await fold.getAttribute("aria-expanded")) === "false") await fold.click();
  const all = (selector) => answer.locator(selector).allInnerTexts();
  return {
    header: await fold.innerText(),
    groups: await all(".work-summary"),
    rows: await all(".work-row-head .work-label"),
    closing: (await all(".work-closing"))[0] ?? null,
    footer: await answer.getByTestId("answer-meta").innerText(),
    error: (await all(".chat-error-text"))[0] ?? null,
  };
}

// the time the header tells agrees with the footer's
function sameTimes({ header, footer }) {
  const worked = /^Работал ([^·]+?)(?: ·|$)/.exec(header)?.[1] ?? null;
  const took = footer.split(" · ").find((part) => /^\d+ (с|мин|ч)/.test(part)) ?? null;
  assert.equal(worked, took, `header «${header}», footer «${footer}»`);
}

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

  it("while a command waits for approval the chat's Stop stops the run, and the command never runs", async () => {
    await withLocalChat({ browser, models }, "velquin-e2e-approval-stop-", async (page, core) => {
      await page.getByTestId("composer-input").fill("run: touch ran-after-stop.txt");
      await page.getByTestId("composer-send").click();
      const dialog = page.getByRole("dialog", { name: "Разрешить системную команду?" });
      await dialog.waitFor({ timeout: 60_000 });
      // the waiting dialog leaves the composer in reach
      await page.getByTestId("composer-stop").click({ timeout: 10_000 });
      await dialog.waitFor({ state: "detached", timeout: 30_000 });
      await page.locator('[data-testid="message-assistant"][data-streaming]').waitFor({ state: "detached", timeout: 30_000 });
      assert.equal(findFile(core.home, "ran-after-stop.txt"), false, "the command ran after the stop");
      assert.doesNotMatch(await page.getByTestId("message-assistant").last().innerText(), /Ошибка/, "a stop is no failure");
      // nothing ran: the work says so
      const told = await workTexts(page.getByTestId("message-assistant").last());
      assert.deepEqual([told.groups.at(-1), told.rows.at(-1)], ["Остановлено 1 действие", "Остановлено"]);
      assert.match(told.closing ?? "", /^Работа остановлена/);
      assert.doesNotMatch(told.groups.join("\n"), /Выполнен/);
      sameTimes(told);
    });
  });

  it("a command the user declined, asked again with the same arguments in the turn, is refused without a second dialog", async () => {
    await withLocalChat({ browser, models }, "velquin-e2e-declined-", async (page) => {
      const before = (await models.requests()).length;
      // the model asks for the same command three times, each after the answer to the last
      await page.getByTestId("composer-input").fill("steps 3: touch declined.txt");
      await page.getByTestId("composer-send").click();
      const dialog = page.getByRole("dialog", { name: "Разрешить системную команду?" });
      await dialog.waitFor({ timeout: 60_000 });
      await dialog.getByRole("button", { name: "Отклонить" }).click();
      const answer = page.getByTestId("message-assistant").last();
      // a second dialog would hold the turn; without one the model hears no twice more and ends
      const done = answer.filter({ hasText: "Готово: 3 шагов." });
      for (let i = 0; i < 900 && (await done.count()) === 0 && (await dialog.count()) === 0; i++) await new Promise((r) => setTimeout(r, 100));
      assert.equal(await dialog.count(), 0, "the declined command was asked again");
      await done.waitFor({ timeout: 1000 });
      const steps = workSteps((await models.requests()).slice(before));
      const results = steps.at(-1).body.messages.filter((m) => m.role === "tool").map((m) => String(m.content));
      assert.equal(results.length, 3);
      assert.match(results[0], /Пользователь не разрешил системную команду/);
      for (const again of results.slice(1)) assert.match(again, /Пользователь уже отклонил вызов project_run_command с теми же аргументами/);
      // the work tells three refusals, none of them a failed command, and no errors
      const first = await workTexts(answer);
      assert.equal(first.groups.at(-1), "Отклонено 3 действия");
      assert.deepEqual(first.rows.filter((r) => r !== "Задача определена" && r !== "Результат проверен"), ["Отклонено", "Отклонено", "Отклонено"]);
      assert.doesNotMatch(JSON.stringify(first), /Ошибок|завершилась с ошибкой|Выполнен/);

      // a model that will not stop asking: the run is ended and says for what, in the user's words
      await page.getByTestId("composer-input").fill("steps 12: touch again.txt");
      await page.getByTestId("composer-send").click();
      await dialog.waitFor({ timeout: 60_000 });
      await dialog.getByRole("button", { name: "Отклонить" }).click();
      const ended = page.getByTestId("message-assistant").last();
      await page.locator('[data-testid="message-assistant"][data-streaming]').waitFor({ state: "detached", timeout: 60_000 });
      const told = await workTexts(ended);
      const why = "Вы отклонили команду «touch again.txt», а модель просила её ещё 8 раз. Задача остановлена.";
      assert.equal(told.error, "Ошибка: " + why);
      assert.equal(await page.getByTestId("chat-failure").locator(".chat-failure-text").innerText(), why);
      assert.equal(told.groups.at(-1), "Отклонено 8 действий, остановлено 1 действие");
      assert.doesNotMatch(JSON.stringify(told), /project_run_command|Ошибок|завершилась с ошибкой|Выполнен/);
      assert.doesNotMatch(await page.getByTestId("chat-view").innerText(), /project_run_command/, "no other line of the chat says it in the kernel's words");
      sameTimes(told);
      // the answer before keeps what it said
      const earlier = await workTexts(page.getByTestId("message-assistant").nth(-2));
      assert.deepEqual([earlier.groups, earlier.rows, earlier.error], [first.groups, first.rows, first.error]);
    });
  });

  // without chat memory the turn is the page's own loop, which runs the command through the core itself
  it("stopping a turn of the page's own loop ends the approved command it waits on", async () => {
    const home = makeCoreHome("velquin-e2e-agent-stop-");
    const core = await startCore({}, { home });
    const page = await browser.context.newPage();
    try {
      const storage = signedInWithLocalModels(models.base);
      storage.velquin_desktop_settings_v1.capabilities.chatMemory = false;
      await seedStorage(page, storage);
      await openChatWithModel(page, core.url);
      const marker = `e2e-stop-${process.pid}-${Date.now()}`;
      await page.getByTestId("composer-input").fill(`run: touch started; sleep 600 # ${marker}`);
      await page.getByTestId("composer-send").click();
      const dialog = page.getByRole("dialog", { name: "Разрешить системную команду?" });
      await dialog.waitFor({ timeout: 60_000 });
      await dialog.getByRole("button", { name: "Разрешить один раз" }).click();
      // the command runs in the chat's working folder under the core's home
      while (!findFile(home, "started")) await new Promise((r) => setTimeout(r, 50));
      assert.equal(running(marker), true, "the command runs");
      await page.getByTestId("composer-stop").click();
      // the stand-in gives the command thirty seconds; a stop that did not reach it would wait them out
      await page.locator('[data-testid="message-assistant"][data-streaming]').waitFor({ state: "detached", timeout: 20_000 });
      assert.equal(await page.getByTestId("composer-stop").count(), 0);
      // its processes are ended too, not left to run out their time
      const deadline = Date.now() + 10_000;
      while (running(marker) && Date.now() < deadline) await new Promise((r) => setTimeout(r, 100));
      assert.equal(running(marker), false, "the stopped command still runs");
    } finally {
      await page.close();
      await core.stop();
      rmSync(home, { recursive: true, force: true });
    }
  });
});
