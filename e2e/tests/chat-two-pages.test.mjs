// Two pages of the browser host on one chat: what one sends shows in the other, a send from the
// other keeps it, and after both reload every message and answer is still there.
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
      two = await stack.browser.context.newPage();
      await two.goto(core.url);
      await two.getByTestId("chat-view").waitFor();
      await two.getByTestId("chat-section").locator(".chat-title", { hasText: "first from one" }).click();
      await shows(two, "first from one");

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

// A page that opened the chat with no model chosen for it picks the stand-in's model.
async function openModelIfAsked(page) {
  const picker = page.getByTestId("model-picker");
  if ((await picker.textContent())?.includes("chat-local-7b")) return;
  await picker.click();
  await page.getByRole("option", { name: /chat-local-7b/ }).click({ timeout: 90_000 });
  await picker.filter({ hasText: "chat-local-7b" }).waitFor();
}
