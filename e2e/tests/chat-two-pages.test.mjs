// Two pages of the browser host on one chat: what one sends shows in the other, a send from the
// other keeps it, and after both reload every message and answer is still there. While one page's
// answer streams, the other shows it live with its Stop and a message sent there steers it, as it
// would from the page that drives the run; two messages sent at once are both taken by one run.
import { after, before, describe, it } from "node:test";
import assert from "node:assert/strict";
import { rmSync } from "node:fs";
import { join } from "node:path";
import {
  SIGNED_IN,
  invoke,
  makeCoreHome,
  openChatWithModel,
  seedStorage,
  signedInWithLocalModels,
  startChatStack,
  startCore,
  stopChatStack,
  until,
  workSteps,
} from "./harness.mjs";

const ACCOUNT = SIGNED_IN.user.id;
let stack;

before(async () => {
  stack = await startChatStack();
});

after(async () => {
  await stopChatStack(stack ?? {});
});

async function send(page, text) {
  await page.getByTestId("composer-input").fill(text);
  await page.getByTestId("composer-send").click();
  await page.getByTestId("message-user").filter({ hasText: text }).waitFor();
}

// the answer to the last question has ended (nothing streams any more)
const answered = (page) =>
  page.locator('[data-testid="message-assistant"][data-streaming]').waitFor({ state: "detached", timeout: 90_000 });

const shows = (page, text) => page.getByTestId("message-user").filter({ hasText: text }).waitFor({ timeout: 30_000 });

/** Another page of the same browser profile (the same chat list), opened on the chat that starts with `text`. */
async function secondPage(core, text) {
  const page = await stack.browser.context.newPage();
  await page.goto(core.url);
  await page.getByTestId("chat-view").waitFor();
  await page.getByTestId("chat-section").locator(".chat-title", { hasText: text }).click();
  await shows(page, text);
  return page;
}

async function userTexts(page) {
  return page.getByTestId("message-user").allInnerTexts();
}

/** The user messages and answers the core's store holds for the account's only chat. */
async function storedChat(core) {
  const listed = await invoke(core, "chat_store_list", { account: ACCOUNT });
  assert.equal(listed.value.length, 1, JSON.stringify(listed.value));
  const read = await invoke(core, "chat_store_read", { account: ACCOUNT, chatId: listed.value[0].chatId });
  return read.value;
}

describe("two pages on one chat", () => {
  it("each page shows what the other sent and nothing is lost after both reload", async () => {
    const home = makeCoreHome("velquin-e2e-two-pages-");
    const core = await startCore({}, { home });
    const one = await stack.browser.context.newPage();
    let two = null;
    try {
      await seedStorage(one, signedInWithLocalModels(stack.models.base));
      await openChatWithModel(one, core.url);
      await send(one, "first from one");
      await answered(one);

      // the second page (the same browser profile, so the same chat list) opens the chat
      two = await secondPage(core, "first from one");

      // a message sent in one page shows in the other while it stays open
      await send(one, "second from one");
      await shows(two, "second from one");
      await answered(one);

      // the other page sends; its save keeps what the first page wrote, and the first page sees it
      await openModelIfAsked(two);
      await send(two, "third from two");
      await shows(one, "third from two");
      await answered(two);
      await two.screenshot({ path: join(stack.dir, "chat-two-pages.png") });

      const want = ["first from one", "second from one", "third from two"];
      for (const page of [one, two]) {
        await page.reload();
        await page.getByTestId("chat-view").waitFor();
        const row = page.getByTestId("chat-section").locator(".chat-title", { hasText: "first from one" });
        await row.click();
        for (const text of want) await shows(page, text);
        assert.deepEqual(await userTexts(page), want);
        assert.equal(await page.getByTestId("message-assistant").count(), 3);
      }
      const stored = await storedChat(core);
      assert.deepEqual(
        stored.filter((m) => m.role === "user").map((m) => m.content),
        want,
      );
      assert.equal(stored.filter((m) => m.role === "assistant" && m.content).length, 3);
    } finally {
      await two?.close();
      await one.close();
      await core.stop();
      rmSync(home, { recursive: true, force: true });
    }
  });
});

// What a page must never show of an answer that another page is writing.
const NOT_LIVE = ["Модель не вернула ответ", "Работа остановлена", "Не удалось получить ответ", "незавершённая задача"];

// Notes every text of `texts` the page shows from now on, however briefly, with the messages as they
// stood when it first showed, for a failure to say.
async function noteTexts(page, texts) {
  await page.evaluate((wanted) => {
    const seen = (window.__velquinSeen = new Map());
    const since = performance.now();
    const rows = () =>
      [...document.querySelectorAll('[data-testid="message-user"], [data-testid="message-assistant"]')].map(
        (e) => `${e.dataset.testid}${e.hasAttribute("data-streaming") ? " (live)" : ""}: ${e.innerText.slice(0, 160)}`,
      );
    const look = () => {
      const shown = document.body.innerText;
      for (const t of wanted) if (shown.includes(t) && !seen.has(t)) seen.set(t, { afterMs: Math.round(performance.now() - since), rows: rows() });
    };
    new MutationObserver(look).observe(document.body, { subtree: true, childList: true, characterData: true });
  }, texts);
}
const notedTexts = (page) => page.evaluate(() => [...window.__velquinSeen.keys()]);
const sightings = (page) => page.evaluate(() => JSON.stringify([...window.__velquinSeen], null, 1));

const lastAnswer = (page) => page.getByTestId("message-assistant").last();

/** What the page shows of the chat, for a failure to say: its errors, its draft, its controls and messages. */
async function pageShows(page) {
  const texts = (selector) => page.locator(selector).allInnerTexts();
  return JSON.stringify({
    errors: await texts(".chat-controller-error"),
    failures: await texts('[data-testid="chat-failure"]'),
    draft: await page.getByTestId("composer-input").inputValue(),
    stop: await page.getByTestId("composer-stop").count(),
    send: await page.getByTestId("composer-send").count(),
    users: await userTexts(page),
    lastAnswer: (await lastAnswer(page).innerText()).slice(-200),
  });
}
const liveHere = (page) => page.locator('[data-testid="message-assistant"][data-streaming]').waitFor({ timeout: 30_000 });

describe("one chat's run live in two pages", () => {
  let core;
  let home;
  let one;
  let two;
  before(async () => {
    home = makeCoreHome("velquin-e2e-two-live-");
    core = await startCore({}, { home });
    one = await stack.browser.context.newPage();
    await seedStorage(one, signedInWithLocalModels(stack.models.base));
    await openChatWithModel(one, core.url);
    await send(one, "first of two pages");
    await answered(one);
    two = await secondPage(core, "first of two pages");
    await openModelIfAsked(two);
  });
  after(async () => {
    await two?.close();
    await one?.close();
    await core?.stop();
    if (home) rmSync(home, { recursive: true, force: true });
  });

  it("a message from the other page while the answer streams steers it, and both pages show the answer live with its Stop", async () => {
    await noteTexts(one, NOT_LIVE);
    await noteTexts(two, NOT_LIVE);
    const answers = await two.getByTestId("message-assistant").count();
    // the model thinks until the steer is in, so the run is still at work when it comes however slowly
    await stack.models.control({ hold: true });
    try {
      await send(one, "slow 120");
      await until(async () => (await two.getByTestId("message-assistant").count()) > answers, "the new answer in the other page");
      await liveHere(two);
      await two.getByTestId("composer-stop").waitFor();
      await two.getByTestId("composer-input").fill("steer from two");
      await two.getByTestId("composer-send").click();
      await two.getByText("steer from two").first().waitFor().catch(async (e) => {
        throw new Error(`${e.message}: ${await pageShows(two)}`);
      });
    } finally {
      await stack.models.control({ hold: false });
    }
    await answered(one);
    await answered(two);
    for (const [name, page] of [["one", one], ["two", two]]) {
      await until(async () => /Это ответ модели на: steer from two/.test(await lastAnswer(page).innerText()), "the steered answer");
      assert.deepEqual(await notedTexts(page), [], `page ${name}: ${await sightings(page)}`);
      assert.equal(await page.getByTestId("chat-failure").count(), 0);
      assert.equal(await page.getByTestId("chat-section").getByText("ошибка").count(), 0);
    }
  });

  it("Enter pressed in both pages at once: one message starts the run and the other steers it, neither fails", async () => {
    await noteTexts(one, NOT_LIVE);
    await noteTexts(two, NOT_LIVE);
    const before = (await stack.models.requests()).length;
    await one.getByTestId("composer-input").fill("at once from one");
    await two.getByTestId("composer-input").fill("at once from two");
    // the model thinks until both messages are taken: the one that steers finds the run still at work
    // however slowly its page gets there, as it would beside a model that takes its time
    await stack.models.control({ hold: true });
    try {
      await Promise.all([one.getByTestId("composer-input").press("Enter"), two.getByTestId("composer-input").press("Enter")]);
      await liveHere(one);
      await liveHere(two);
      const draft = (page) => page.getByTestId("composer-input").inputValue();
      const refused = async (page) => (await page.locator(".chat-controller-error").count()) > 0;
      const settled = async () => ((await draft(one)) === "" && (await draft(two)) === "") || (await refused(one)) || (await refused(two));
      await until(settled, "both messages taken, or one refused").catch(async (e) => {
        throw new Error(`${e.message}: ${await pageShows(one)} ${await pageShows(two)}`);
      });
      for (const page of [one, two]) assert.equal(await draft(page), "", await pageShows(page));
    } finally {
      await stack.models.control({ hold: false });
    }
    await answered(one);
    await answered(two);
    for (const [name, page] of [["one", one], ["two", two]]) {
      await until(async () => /Это ответ модели на: at once from (one|two)/.test(await lastAnswer(page).innerText()), "the answer to both");
      const shown = await pageShows(page);
      assert.deepEqual(await notedTexts(page), [], `page ${name}: ${shown}\n${await sightings(page)}`);
      assert.equal(await page.getByTestId("chat-failure").count(), 0, shown);
      // neither draft is left behind as unsent
      assert.equal(await page.getByTestId("composer-input").inputValue(), "", shown);
    }
    // the model's last step read both messages
    const [last] = workSteps((await stack.models.requests()).slice(before)).slice(-1);
    const said = JSON.stringify(last.body.messages);
    assert.ok(said.includes("at once from one") && said.includes("at once from two"), said.slice(-400) + "\n" + (await pageShows(one)) + "\n" + (await pageShows(two)));
  });
});

// A page that opened the chat with no model chosen for it picks the stand-in's model.
async function openModelIfAsked(page) {
  const picker = page.getByTestId("model-picker");
  if ((await picker.textContent())?.includes("chat-local-7b")) return;
  await picker.click();
  await page.getByRole("option", { name: /chat-local-7b/ }).click({ timeout: 90_000 });
  await picker.filter({ hasText: "chat-local-7b" }).waitFor();
}
