// What a turn costs the model when its page goes away mid-answer, and how soon the words the page had
// shown are back: the model requests and the tokens generated for one answer in a turn left alone, a
// turn whose page is reloaded mid-answer and one whose tab is closed and opened again once the model
// has written its answer to nobody; and, for the last two, the time from the chat's question being on
// screen again to the words shown before being back. Real core (the release build unless
// VELQUIN_BINARY names another), real kernel service, Chromium, and the plain local model stand-in,
// which writes its reply from the start whenever it is asked again.
// Usage: node bench/frontend/held_steps.mjs [turns=5] [pieces=80]   (needs e2e's npm ci and a release build)
//   HELD_KINDS=reload,closed runs only those kinds of turn
import { existsSync, rmSync } from "node:fs";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { answerWordsSeen, launchBrowser, makeCoreHome, pickModel, recordAnswerWords, seedStorage, signedInWithLocalModels, startCore, startModels, until, workSteps } from "../../e2e/tests/harness.mjs";
import { lastUserText } from "../../testing/fake-openai/chat-script.mjs";

const root = resolve(dirname(fileURLToPath(import.meta.url)), "../..");
process.env.VELQUIN_BINARY ??= join(root, "build/release/velquin-desktop");
if (!existsSync(process.env.VELQUIN_BINARY)) throw new Error(`no core at ${process.env.VELQUIN_BINARY}: make build-run`);
const TURNS = Number(process.argv[2] || 5);
const PIECES = Number(process.argv[3] || 80);
const QUESTION = `slow ${PIECES}`;

const percentile = (sorted, p) => sorted[Math.min(sorted.length - 1, Math.floor((sorted.length - 1) * p))];
const words = async (page) => (await page.getByTestId("message-assistant").last().innerText()).match(/\bs\d+\b/g) ?? [];
const streaming = (page) => page.locator('[data-testid="message-assistant"][data-streaming]');

const models = await startModels(["--plain"]);
const browser = await launchBrowser();
const home = makeCoreHome("velquin-bench-held-");
const core = await startCore({}, { home });
const steps = async () => workSteps((await models.requests()).filter((r) => r.body?.messages && lastUserText(r.body.messages) === QUESTION));

// The chat open on its question in `page`, from the chat list when the page opened elsewhere; when it was.
async function openChat(page) {
  const row = page.getByTestId("chat-section").locator(".chat-title", { hasText: QUESTION }).first();
  const question = page.getByTestId("message-user").filter({ hasText: QUESTION }).last();
  await until(async () => {
    if (await question.count()) return true;
    if (await row.count()) await row.click();
    return false;
  }, "the chat open");
  return page.evaluate(() => performance.timeOrigin + performance.now());
}

// How long after `since` the page showed at least `n` words again (it may have before: then 0).
async function wordsBack(page, n, since) {
  const shown = async () => (await answerWordsSeen(page)).find((s) => s.words.length >= n);
  await until(async () => !!(await shown()), "the words back");
  return Math.max(0, (await shown()).at - since);
}

const kinds = {
  // nothing happens to the page
  async alone(page) {
    return { page };
  },
  async reload(page, shown) {
    await page.reload();
    const opened = await openChat(page);
    return { page, back: await wordsBack(page, shown - 10, opened) };
  },
  // the tab closed, the model's whole answer written to nobody, the chat opened in a new tab
  async closed(page, shown, before) {
    await page.close();
    await until(async () => (await steps()).slice(before).every((r) => r.answeredAt), "the model's answer written");
    const again = await browser.context.newPage();
    await recordAnswerWords(again);
    await again.goto(core.url);
    const opened = await openChat(again);
    return { page: again, back: await wordsBack(again, shown - 10, opened) };
  },
};

try {
  let page = await browser.context.newPage();
  await recordAnswerWords(page);
  await seedStorage(page, signedInWithLocalModels(models.base));
  await page.goto(core.url);
  await page.getByTestId("chat-view").waitFor();
  await pickModel(page, "plain-chat-7b");
  for (const [kind, act] of Object.entries(kinds).filter(([k]) => !process.env.HELD_KINDS || process.env.HELD_KINDS.split(",").includes(k))) {
    const requests = [];
    const tokens = [];
    const back = [];
    for (let turn = 0; turn < TURNS; turn++) {
      const before = (await steps()).length;
      const answers = page.getByTestId("message-assistant");
      const count = await answers.count();
      await page.getByTestId("composer-input").fill(QUESTION);
      await page.getByTestId("composer-send").click();
      await until(async () => (await answers.count()) > count && (await words(page)).length >= 10, "the answer under way");
      const shown = (await words(page)).length;
      const done = await act(page, shown, before);
      page = done.page;
      await page.getByTestId("message-assistant").last().filter({ hasText: `s${PIECES - 1}` }).waitFor({ timeout: 120_000 });
      await streaming(page).waitFor({ state: "detached", timeout: 120_000 });
      const asked = (await steps()).slice(before);
      requests.push(asked.length);
      tokens.push(asked.reduce((n, r) => n + r.pieces, 0));
      if (done.back !== undefined) back.push(done.back);
    }
    const sum = (list) => list.reduce((a, b) => a + b, 0);
    console.log(`${kind}: ${TURNS} turns of a ${PIECES}-token answer: model requests a turn ${(sum(requests) / TURNS).toFixed(2)} (max ${Math.max(...requests)}), tokens generated a turn ${(sum(tokens) / TURNS).toFixed(1)}`);
    if (back.length) {
      const sorted = back.sort((a, b) => a - b);
      console.log(`  the words shown before back on screen after the chat opened: p50 ${percentile(sorted, 0.5).toFixed(0)} ms, p95 ${percentile(sorted, 0.95).toFixed(0)} ms`);
    }
  }
} finally {
  await browser.close();
  await core.stop();
  await models.stop();
  rmSync(home, { recursive: true, force: true });
}
