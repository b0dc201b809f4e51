// A user's session by hand: plain model, two tabs, a reload mid-answer, a restart mid-answer.
import { join } from "node:path";
import { makeCoreHome, openChatWithModel, seedStorage, signedInWithLocalModels, startCore, startModels, launchBrowser, invoke, SIGNED_IN } from "./tests/harness.mjs";
const out = "/tmp/lead/explore";
const log = (...a) => console.log(new Date().toISOString().slice(11, 19), ...a);
const models = await startModels(["--plain", "--pace", "40"]);
const browser = await launchBrowser();
const home = makeCoreHome("velquin-explore-");
let core = await startCore({}, { home, port: 0 });
const port = new URL(core.url).port;
try {
  const one = await browser.context.newPage();
  const errs = [];
  one.on("pageerror", (e) => errs.push(e.message));
  await seedStorage(one, signedInWithLocalModels(models.base));
  await openChatWithModel(one, core.url, "plain-chat-7b");
  const send = async (page, text) => {
    await page.getByTestId("composer-input").fill(text);
    await page.getByTestId("composer-send").click();
    await page.getByTestId("message-user").filter({ hasText: text }).waitFor();
  };
  const done = (page) => page.locator('[data-testid="message-assistant"][data-streaming]').waitFor({ state: "detached", timeout: 180_000 });
  await send(one, "Привет! Расскажи коротко про git rebase.");
  await done(one);
  await one.screenshot({ path: join(out, "1-first-answer.png") });
  log("first answer", (await one.getByTestId("message-assistant").last().innerText()).slice(0, 120));

  const two = await browser.context.newPage();
  await two.goto(core.url);
  await two.getByTestId("chat-view").waitFor();
  await two.getByTestId("chat-section").locator(".chat-title").first().click();
  await two.getByTestId("message-user").first().waitFor();
  await send(one, "А чем rebase отличается от merge?");
  await two.getByTestId("message-user").filter({ hasText: "merge" }).waitFor({ timeout: 30000 });
  log("tab two sees tab one's message");
  await done(one);
  // reload mid answer
  await send(one, "Напиши длинный список советов по код-ревью.");
  await one.locator('[data-testid="message-assistant"][data-streaming]').waitFor();
  await one.waitForTimeout(2500);
  const shown = await one.getByTestId("message-assistant").last().innerText();
  log("shown before reload", shown.length);
  await one.reload();
  await one.getByTestId("chat-view").waitFor();
  await one.waitForTimeout(300);
  const after = await one.getByTestId("message-assistant").last().innerText().catch(() => "");
  log("shown right after reload", after.length, after.slice(0, 60) === shown.slice(0, 60));
  await one.screenshot({ path: join(out, "2-after-reload.png") });
  await send(one, "И ещё добавь про тесты.");
  await done(one);
  await one.waitForTimeout(1000);
  await one.screenshot({ path: join(out, "3-after-steer.png") });
  log("red cards", await one.locator(".message-error, [data-testid=message-error]").count());
  // restart mid answer
  await send(one, "Опиши подробно, как настроить CI.");
  await one.locator('[data-testid="message-assistant"][data-streaming]').waitFor();
  await one.waitForTimeout(2000);
  await core.stop();
  core = await startCore({}, { home, port: Number(port) });
  await one.goto(core.url);
  await one.getByTestId("chat-view").waitFor();
  await one.waitForTimeout(8000);
  await one.screenshot({ path: join(out, "4-after-restart.png") });
  const users = await one.getByTestId("message-user").allInnerTexts();
  log("user messages after restart", users.length, users.map((u) => u.slice(0, 30)));
  const listed = await invoke(core, "chat_store_list", { account: SIGNED_IN.user.id });
  log("stored chats", JSON.stringify(listed.value).slice(0, 300));
  const twoUsers = await (async () => { await two.goto(core.url); await two.getByTestId("chat-view").waitFor(); await two.getByTestId("chat-section").locator(".chat-title").first().click(); await two.waitForTimeout(2000); return two.getByTestId("message-user").allInnerTexts(); })();
  log("tab two messages", twoUsers.length);
  await two.screenshot({ path: join(out, "5-tab-two.png") });
  log("page errors", errs);
} finally {
  await browser.close();
  await core.stop();
  await models.stop();
}
