// What a signed-in user's first question to a local model costs on the kernel road (real core, real
// kernel service, Chromium), for two stand-ins that stream one piece (a token) every PACE ms: a plain
// chat model whose server cannot hold it to a schema (it answers the task's control steps with a long
// chat reply), and a JSON-capable one (its control answers are the JSON the app asks for).
// For each it prints the model calls the question cost, the tokens the stand-in generated before the
// answer's first word was on screen (and how many of them the control steps took), and the time from
// Send to that first word beside the stand-in's own first byte (the time a request waited for its
// first piece: what the question would cost with no step before the answer) and the generation before
// it (those tokens at the pace); what is left is the app's own time.
// Every run is a new user on a new core, so the plain model is not yet known to write no contract.
// Usage: node bench/frontend/first_question.mjs [runs=3] [pace-ms=20]
//   (needs e2e's npm ci and the core: VELQUIN_BINARY or build/dev/velquin-desktop)
import { rmSync } from "node:fs";
import { launchBrowser, makeCoreHome, openChatWithModel, seedStorage, signedInWithLocalModels, startCore, startModels } from "../../e2e/tests/harness.mjs";
import { controlPhase } from "../../testing/fake-openai/chat-script.mjs";
import { pageSettles } from "./road.mjs";

const RUNS = Number(process.argv[2] || 3);
const PACE = Number(process.argv[3] || 20);
const QUESTION = "Как приготовить кофе";
const FIRST_WORD = "Привет!";

const median = (list) => [...list].sort((a, b) => a - b)[Math.floor((list.length - 1) / 2)];
const ms = (v) => `${Math.round(v)} ms`;

// The page notes, on its own clock, when the newest answer first shows the first word.
async function watchFirstWord(page) {
  await page.evaluate((word) => {
    window.__firstWordAt = null;
    window.__firstWord = new Promise((resolve) => (window.__sawFirstWord = resolve));
    const seen = () => {
      const answers = document.querySelectorAll('[data-testid="message-assistant"]');
      const last = answers[answers.length - 1];
      if (window.__firstWordAt === null && last?.textContent?.includes(word)) {
        window.__firstWordAt = performance.timeOrigin + performance.now();
        window.__sawFirstWord();
      }
    };
    new MutationObserver(seen).observe(document.body, { subtree: true, childList: true, characterData: true });
  }, FIRST_WORD);
}

async function oneRun(browser, models, model) {
  const home = makeCoreHome("velquin-bench-first-");
  const core = await startCore({}, { home });
  const page = await browser.context.newPage();
  try {
    await seedStorage(page, signedInWithLocalModels(models.base));
    await openChatWithModel(page, core.url, model);
    await watchFirstWord(page);
    const before = (await models.requests()).length;
    await page.getByTestId("composer-input").fill(QUESTION);
    const sentAt = await page.evaluate(() => performance.timeOrigin + performance.now());
    await page.getByTestId("composer-send").click();
    await pageSettles(page, "__firstWord", 300_000);
    const wordAt = await page.evaluate(() => window.__firstWordAt);
    await page.locator('[data-testid="message-assistant"][data-streaming]').waitFor({ state: "detached", timeout: 300_000 });
    const steps = (await models.requests()).slice(before).filter((r) => r.body?.messages);
    // the pieces of the requests that had ended before the word showed were generated before it
    const ended = steps.filter((r) => r.answeredAt !== undefined && r.answeredAt <= wordAt);
    const control = (list) => list.filter((r) => controlPhase(r.body));
    const firstByte = steps.filter((r) => r.firstPieceAt !== undefined).map((r) => r.firstPieceAt - r.receivedAt);
    return {
      calls: steps.length,
      kinds: steps.map((r) => controlPhase(r.body) ?? "answer").join(", "),
      tokensBefore: ended.reduce((n, r) => n + r.pieces, 0),
      controlTokensBefore: control(ended).reduce((n, r) => n + r.pieces, 0),
      controlTokens: control(steps).reduce((n, r) => n + r.pieces, 0),
      firstWordMs: wordAt - sentAt,
      firstByteMs: median(firstByte),
    };
  } finally {
    await page.close();
    await core.stop();
    rmSync(home, { recursive: true, force: true });
  }
}

const STAND_INS = [
  ["plain chat model (no schema held)", ["--plain"], "plain-chat-7b"],
  ["JSON-capable model (schema held)", [], "chat-local-7b"],
];

const browser = await launchBrowser();
try {
  console.log(`first question of a new user, ${RUNS} runs each, one piece every ${PACE} ms`);
  for (const [label, args, model] of STAND_INS) {
    const models = await startModels([...args, "--pace", String(PACE)]);
    try {
      const runs = [];
      for (let i = 0; i < RUNS; i++) runs.push(await oneRun(browser, models, model));
      const m = (key) => median(runs.map((r) => r[key]));
      console.log(`${label}:`);
      console.log(`  model calls: ${runs.map((r) => r.calls).join(", ")} (${runs[0].kinds})`);
      console.log(`  tokens generated before the first word: median ${m("tokensBefore")} (control steps ${m("controlTokensBefore")}; control steps in all ${m("controlTokens")})`);
      console.log(`  first word after Send: median ${ms(m("firstWordMs"))} (${runs.map((r) => ms(r.firstWordMs)).join(", ")})`);
      const generation = m("tokensBefore") * PACE;
      console.log(`  the stand-in's own first byte: median ${ms(m("firstByteMs"))}; its generation before the first word: ${ms(generation)}; the app's own time: ${ms(m("firstWordMs") - generation - m("firstByteMs"))}`);
    } finally {
      await models.stop();
    }
  }
} finally {
  await browser.close();
}
