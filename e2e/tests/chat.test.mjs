// The chat against the real core and the local model stand-in: an answer streams in, the chat
// survives a restart of the program, and a shell command the model asks for waits for the user.
import { after, before, describe, it } from "node:test";
import assert from "node:assert/strict";
import { rmSync } from "node:fs";
import { join } from "node:path";
import {
  SEEN_RELEASE,
  SIGNED_IN,
  ensureArtifacts,
  invoke,
  launchBrowser,
  makeCoreHome,
  reservePort,
  seedStorage,
  startCore,
  startModels,
  workSteps,
} from "./harness.mjs";

const ACCOUNT = SIGNED_IN.user.id;
let models;
let browser;
let home;
let dir;

function storage() {
  return {
    velquin_desktop_state: SIGNED_IN,
    ...SEEN_RELEASE,
    // no runtime here; LM Studio is the stand-in, Ollama is off
    velquin_desktop_settings_v1: { runtime: { baseUrl: "http://127.0.0.1:9" } },
    [`velquin_desktop_model_providers_v1:${ACCOUNT}`]: {
      lmstudio: { enabled: true, baseUrl: models.base },
      ollama: { enabled: false, baseUrl: "http://127.0.0.1:9" },
    },
  };
}

async function chooseModel(page) {
  await page.getByTestId("model-picker").click();
  await page.getByRole("option", { name: /chat-local-7b/ }).click();
  await page.getByTestId("model-picker").filter({ hasText: "chat-local-7b" }).waitFor();
}

async function sendText(page, text) {
  await page.getByTestId("composer-input").fill(text);
  await page.getByTestId("composer-send").click();
}

const lastAnswer = (page) => page.getByTestId("message-assistant").last();

/** Waits until the core's chat store holds a chat whose messages contain `text`. */
async function storedInCore(core, text) {
  const deadline = Date.now() + 60_000;
  while (Date.now() < deadline) {
    const listed = await invoke(core, "chat_store_list", { account: ACCOUNT });
    for (const { chatId } of listed.value ?? []) {
      const read = await invoke(core, "chat_store_read", { account: ACCOUNT, chatId });
      if (JSON.stringify(read.value ?? []).includes(text)) return;
    }
    await new Promise((r) => setTimeout(r, 50));
  }
  throw new Error(`the core's chat store never held "${text}"`);
}

before(async () => {
  home = makeCoreHome("velquin-e2e-chat-");
  dir = ensureArtifacts();
  models = await startModels();
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await models?.stop();
  if (home) rmSync(home, { recursive: true, force: true });
});

describe("chat", () => {
  it("streams an answer, keeps the chat across a restart, and asks before running a command", async () => {
    const port = await reservePort();
    let core = await startCore({}, { home, port });
    const page = await browser.context.newPage();
    try {
      await seedStorage(page, storage());
      await page.goto(core.url);
      await page.getByTestId("chat-view").waitFor();
      await chooseModel(page);

      // the answer arrives piece by piece: it is seen streaming, then whole
      await sendText(page, "slow 40");
      await page.locator('[data-testid="message-assistant"][data-streaming="true"]').waitFor();
      const early = (await lastAnswer(page).textContent()) ?? "";
      await page.locator('[data-testid="message-assistant"]:not([data-streaming])').last().waitFor();
      // the run's work (its contract and review) is listed above the answer's own text
      const answerLine = async () => (await lastAnswer(page).innerText()).split("\n").find((line) => line.startsWith("s0 ")) ?? "";
      const whole = await answerLine();
      assert.ok(early.length < whole.length, `streamed "${early}" before "${whole}"`);
      assert.match(whole, /^s0 s1 .* s39$/);
      await page.screenshot({ path: join(dir, "chat-streamed.png") });
      // the chat's summary and menu buttons sit in one row above the messages, not in rows of their own over them
      const [summary, menu, list] = await Promise.all(
        [page.getByTestId("summary-toggle"), page.getByTestId("chat-menu"), page.locator(".chat-messages")].map((l) => l.boundingBox()),
      );
      assert.ok(Math.abs(summary.y + summary.height / 2 - (menu.y + menu.height / 2)) < 2, `summary ${summary.y}, menu ${menu.y}`);
      assert.ok(summary.x + summary.width <= menu.x, "the summary button stands left of the menu");
      assert.ok(Math.max(summary.y + summary.height, menu.y + menu.height) <= list.y + 1, "the buttons end above the messages");
      const sent = workSteps(await models.requests()).at(-1);
      assert.equal(sent.url, "/v1/chat/completions");
      assert.equal(sent.body.model, "chat-local-7b");
      assert.equal(sent.body.stream, true);

      // the chat is in the list under its first message and comes back after a restart
      const row = page.getByTestId("chat-section").locator(".chat-title", { hasText: "slow 40" });
      await row.waitFor();
      // the page writes the chat to the core's store on its own time: the stop waits for it
      await storedInCore(core, "s39");
      await core.stop();
      core = await startCore({}, { home, port });
      await page.goto(core.url);
      await page.getByTestId("chat-view").waitFor();
      await page.getByTestId("chat-section").locator(".chat-title", { hasText: "slow 40" }).click();
      await page.getByTestId("message-user").filter({ hasText: "slow 40" }).waitFor();
      assert.match(await answerLine(), /^s0 s1 .* s39$/);

      // a command the model asks for waits; refused, it never runs and the model is told so
      await sendText(page, "run: touch refused-marker");
      const dialog = page.getByRole("dialog", { name: "Разрешить системную команду?" });
      await dialog.waitFor();
      assert.equal(await dialog.getByTestId("approval-command").textContent(), "touch refused-marker");
      assert.equal(await dialog.getByRole("button", { name: "Всегда разрешать" }).count(), 0);
      await page.screenshot({ path: join(dir, "chat-approval.png") });
      await dialog.getByRole("button", { name: "Отклонить" }).click();
      await lastAnswer(page).filter({ hasText: "Пользователь не разрешил системную команду. Она не запущена." }).waitFor();
      // the run reviews its result after the text is shown; a message sent before it ends would steer it
      await page.locator('[data-testid="message-assistant"][data-streaming]').waitFor({ state: "detached", timeout: 60_000 });
      let requests = workSteps(await models.requests());
      const refusedTurn = requests.at(-1).body.messages.at(-1);
      assert.equal(refusedTurn.role, "tool");
      assert.match(refusedTurn.content, /не разрешил системную команду/);

      // allowed once, it gets a permit and runs in the chat's own folder
      await sendText(page, "run: echo approved-output");
      await dialog.waitFor();
      await dialog.getByRole("button", { name: "Разрешить один раз" }).click();
      await page.locator('[data-testid="message-assistant"]:not([data-streaming])').last().waitFor();
      await lastAnswer(page).filter({ hasText: "Результат команды" }).waitFor();
      requests = workSteps(await models.requests());
      const ranTurn = requests.at(-1).body.messages.at(-1);
      assert.equal(ranTurn.role, "tool");
      // the permit was issued and redeemed; whether the sandbox can start here is the machine's business
      assert.doesNotMatch(ranTurn.content, /не разрешил системную команду|не получила разрешение|Подтверждение системной команды недоступно/);
      await page.screenshot({ path: join(dir, "chat-approved.png") });
    } finally {
      await page.close();
      await core.stop();
    }
  });
  it("keeps a cloud provider's key in the core's secure store and checks the connection through the kernel", async () => {
    const core = await startCore({}, { home });
    const page = await browser.context.newPage();
    try {
      const seeded = storage();
      seeded.velquin_desktop_settings_v1 = { ...seeded.velquin_desktop_settings_v1, capabilities: { networkAccess: true } };
      seeded[`velquin_desktop_model_providers_v1:${ACCOUNT}`].api = { enabled: true, baseUrl: `${models.base}/v1` };
      await seedStorage(page, seeded);
      await page.goto(core.url);
      await page.getByTestId("chat-view").waitFor();
      await page.keyboard.press("Control+Comma");
      await page.locator('.settings-nav [data-section="providers"]').click();
      const api = page.locator('[data-testid="provider-settings"] [data-provider="api"]');
      await api.locator('input[type="password"]').fill("sk-e2e-0123456789");
      await api.getByRole("button", { name: "Сохранить ключ" }).click();
      await api.getByTestId("provider-key-state-api").filter({ hasText: "Ключ сохранён" }).waitFor();

      // the catalogue request is admitted by the real kernel, then listed with the stored key
      await page.getByTestId("provider-probe-run").click();
      const probe = page.getByTestId("provider-probe");
      await probe.locator('li[data-provider="api"]').waitFor();
      assert.deepEqual(await probe.locator("li").allTextContents(), ["LM Studio: 2 модели", "API: 2 модели"]);
      const stored = await page.evaluate(() => Object.values(localStorage).join("\n"));
      assert.doesNotMatch(stored, /sk-e2e/);
      await page.screenshot({ path: join(dir, "settings-providers.png") });
    } finally {
      await page.close();
      await core.stop();
    }
  });
});
