// What the user has read of an answer outlives the page and the core: a tab closed mid-answer and
// opened again later shows the words it had and the answer goes on without the model being asked
// again (the core held its stream); a core killed mid-answer and started again shows the words within
// moments of the chat opening, and the answer, asked again of a plain model that writes it from the
// start, is one reply. The model stand-ins are plain chat models, one of them a server that would go
// on from a trailing assistant turn.
import { after, before, describe, it } from "node:test";
import assert from "node:assert/strict";
import { rmSync } from "node:fs";
import { join } from "node:path";
import { answerWordsSeen, ensureArtifacts, launchBrowser, makeCoreHome, pickModel, recordAnswerWords, reservePort, seedStorage, signedInWithLocalModels, startCore, startModels, until, workSteps } from "./harness.mjs";
import { lastUserText } from "../../testing/fake-openai/chat-script.mjs";

let browser;
let restarting;
let continuing;
let dir;

before(async () => {
  dir = ensureArtifacts();
  [restarting, continuing, browser] = await Promise.all([startModels(["--plain"]), startModels(["--plain", "--continues"]), launchBrowser()]);
});
after(async () => {
  await browser?.close();
  await restarting?.stop();
  await continuing?.stop();
});

const QUESTION = "slow 200";
const ALL = Array.from({ length: 200 }, (_, i) => `s${i}`);
const lastAnswer = (page) => page.getByTestId("message-assistant").last();
const settled = (page) => page.locator('[data-testid="message-assistant"][data-streaming]').waitFor({ state: "detached", timeout: 120_000 });
const answerWords = async (page) => (await lastAnswer(page).innerText()).match(/\bs\d+\b/g) ?? [];
const stepsFor = async (server) => workSteps((await server.requests()).filter((r) => r.body?.messages && lastUserText(r.body.messages) === QUESTION));

// A signed-in chat on a core of its own whose model server is `server`; the plain model asked the
// slow question, its first words on screen.
async function answering(server, core) {
  const page = await browser.context.newPage();
  await seedStorage(page, signedInWithLocalModels(server.base));
  await page.goto(core.url);
  await page.getByTestId("chat-view").waitFor();
  await pickModel(page, "plain-chat-7b");
  await page.getByTestId("composer-input").fill(QUESTION);
  await page.getByTestId("composer-send").click();
  return page;
}

// The chat opened again in a new tab, from the chat list; the time its question was on screen.
async function reopened(core) {
  const page = await browser.context.newPage();
  await recordAnswerWords(page);
  await page.goto(core.url);
  const row = page.getByTestId("chat-section").locator(".chat-title", { hasText: QUESTION });
  const question = page.getByTestId("message-user").filter({ hasText: QUESTION });
  await until(async () => {
    if (await question.count()) return true;
    if (await row.count()) await row.first().click();
    return false;
  }, "the chat open again");
  const openedAt = await page.evaluate(() => performance.timeOrigin + performance.now());
  return { page, openedAt };
}

const seenWords = answerWordsSeen;

// The words never went back once shown, and the answer is the one reply, each word once.
async function oneReply(page, shownBefore) {
  await lastAnswer(page).filter({ hasText: "s199" }).waitFor({ timeout: 120_000 });
  await settled(page);
  const seen = (await seenWords(page)).map((s) => s.words);
  const from = seen.findIndex((w) => w.length > 0);
  for (let i = from + 1; i < seen.length; i++) assert.ok(seen[i].length >= seen[i - 1].length, `the answer went from ${seen[i - 1].length} words to ${seen[i].length}`);
  assert.deepEqual(await answerWords(page), ALL);
  assert.equal(await page.getByTestId("chat-failure").count(), 0);
  return seen.find((w) => w.length >= shownBefore.length - 20) ?? [];
}

async function withCore(prefix, body, port) {
  const home = makeCoreHome(prefix);
  const state = { core: await startCore({}, { home, port }) };
  try {
    return await body(state, home);
  } catch (error) {
    for (const page of browser.context.pages()) await page.screenshot({ path: join(dir, `${prefix}${Date.now()}.png`) }).catch(() => {});
    throw error;
  } finally {
    for (const page of browser.context.pages()) await page.close().catch(() => {});
    await state.core.stop();
    rmSync(home, { recursive: true, force: true });
  }
}

describe("the words an answer has shown", () => {
  it("are back in a tab opened after the one that showed them was closed, and the answer goes on without the model asked again", async () => {
    await withCore("velquin-e2e-closed-tab-", async ({ core }) => {
      const before = (await stepsFor(continuing)).length;
      const page = await answering(continuing, core);
      await lastAnswer(page).filter({ hasText: "s20 " }).waitFor({ timeout: 60_000 });
      const shown = await answerWords(page);
      await page.close();
      // a while later: the model has written its whole answer to nobody
      await until(async () => (await stepsFor(continuing)).slice(before).every((r) => r.answeredAt), "the model's answer written out");
      const { page: again } = await reopened(core);
      const first = await oneReply(again, shown);
      assert.deepEqual(first.slice(0, shown.length - 20), shown.slice(0, shown.length - 20), "the words seen came back first");
      // the model wrote the answer once, for the tab that was closed
      const steps = (await stepsFor(continuing)).slice(before);
      assert.equal(steps.length, 1);
      assert.equal(steps[0].pieces, 200);
    });
  });

  it("are back moments after a killed core is started again, and the answer asked again is one reply", async () => {
    const port = await reservePort();
    await withCore("velquin-e2e-killed-core-", async (state, home) => {
      const before = (await stepsFor(restarting)).length;
      const page = await answering(restarting, state.core);
      await lastAnswer(page).filter({ hasText: "s40 " }).waitFor({ timeout: 60_000 });
      const shown = await answerWords(page);
      await state.core.kill();
      await page.close();
      state.core = await startCore({}, { home, port });
      const { page: again, openedAt } = await reopened(state.core);
      const first = await oneReply(again, shown);
      // the words seen, at most the last moment's missing, were on screen before the new answer's first word
      const seen = await seenWords(again);
      const back = seen.find((s) => s.words.length >= shown.length - 20);
      assert.ok(back, "the words seen came back");
      assert.deepEqual(first.slice(0, shown.length - 20), shown.slice(0, shown.length - 20));
      const steps = (await stepsFor(restarting)).slice(before);
      assert.equal(steps.length, 2, "the held stream went with the core: the step is asked once more");
      assert.ok(back.at <= steps[1].firstPieceAt, "the words seen were back before the new answer began");
      // the step asked again carries no words of the cut answer: the answer is one reply
      assert.equal(steps[1].body.messages.at(-1).role, "user");
      assert.doesNotMatch(JSON.stringify(steps[1].body.messages), /s0 s1 s2/);
      console.log(`# the words seen were back ${Math.round(back.at - openedAt)} ms after the chat opened`);
    }, port);
  });
});
