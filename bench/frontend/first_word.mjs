// The waits a signed-in user feels on every question, on the kernel road (real core, real kernel
// service, Chromium, the local model stand-in):
//   - Enter → the model request leaves (the stand-in's arrival of the turn's first model request),
//     beside a bare page's `fetch` to the same stand-in after a key press in the same browser;
//   - the answer's first piece leaving the stand-in → the first word on screen, beside a bare page
//     that draws a streamed answer's first piece;
//   - Enter → the first word for the first question of a new account against a later question.
// A question is typed and sent with Enter as a person does: the first READ_MS after the chat is
// open, later ones READ_MS after the last answer ended, as a person reads before asking again. "On screen" is the animation frame that
// draws the word. Each round starts every core given on a new home and asks it FIRST + LATER
// questions; with two cores (A/B) the rounds interleave them, A then B, then B then A.
// Usage: node bench/frontend/first_word.mjs [rounds=5] [later=4]
//   BINARIES=<core A>[:<core B>] (else VELQUIN_BINARY or the release build); PACE=<ms> streams
//   every piece that much apart (default: the stand-in's own pace, 30 ms a word and control replies
//   at once); MODEL=json asks the model that writes a task's control answers (its answer is held
//   until the run's review) instead of the plain chat model; READ_MS=<ms> (3000);
//   KEY_HOLD_MS=<ms> holds Enter that long before its release (0: at once);
//   FIRST_WORD_TRACE=<folder> writes a Chromium trace of each core's first question and first later
//   one, and prints the page's main-thread tasks and requests from Enter to the first word, and its
//   calls over the bridge's socket: when each left and when the page took its answer up.
//   TRACE_CPU=1 adds V8's sampling profiler to those traces (the page's functions, with where their time went).
//   (needs e2e's npm ci; the release build is what a user runs: build/release/velquin-desktop)
import { createServer } from "node:http";
import { mkdirSync, rmSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { launchBrowser, makeCoreHome, openChatWithModel, seedStorage, signedInWithLocalModels, startCore, startModels } from "../../e2e/tests/harness.mjs";
import { controlPhase } from "../../testing/fake-openai/chat-script.mjs";
import { pageSettles, useShippedBinary } from "./road.mjs";
import { rendererMain, startTrace, stopTrace, threadOf } from "./trace.mjs";

const ROUNDS = Number(process.argv[2] || 5);
const LATER = Number(process.argv[3] || 4);
const PACE = Number(process.env.PACE ?? 0);
const READ_MS = Number(process.env.READ_MS ?? 3000);
// how long the Enter key is held: a person's press lasts some 80-120 ms, and its release is an input
// event of its own while the turn is on its way (0: released at once, as the figures so far were taken)
const KEY_HOLD_MS = Number(process.env.KEY_HOLD_MS ?? 0);
const TRACE_DIR = process.env.FIRST_WORD_TRACE ?? null;
const BINARIES = (process.env.BINARIES ?? useShippedBinary()).split(":").filter(Boolean);
// the plain model's answers stream as they come; a model that writes the task's control answers has its
// answer held until the run's review (MODEL=json)
const PLAIN = (process.env.MODEL ?? "plain") === "plain";
const MODEL = PLAIN ? "plain-chat-7b" : "chat-local-7b";
const QUESTIONS = ["Как приготовить кофе", "Сколько воды на чашку", "А если кофе молотый крупно", "Чем заменить сахар", "Как долго хранить зёрна", "Что такое эспрессо"];
const FIRST_WORD = "Привет!";

const percentile = (list, p) => {
  const sorted = [...list].sort((a, b) => a - b);
  return sorted[Math.min(sorted.length - 1, Math.floor((sorted.length - 1) * p))];
};
const ms = (v) => `${v.toFixed(1)} ms`;
const pause = (t) => new Promise((r) => setTimeout(r, t));

// The frame that draws a change: one made while a frame's callbacks run (the app renders on animation
// frames) is drawn by that frame, one made between frames by the next. The page's frame callbacks
// are wrapped to tell the two apart: the first of a frame raises a flag that a task, which can only
// run once the frame is drawn, lowers.
async function markFrames(page) {
  await page.addInitScript(() => {
    const frame = window.requestAnimationFrame.bind(window);
    const drawn = new MessageChannel();
    window.__inFrame = false;
    drawn.port1.onmessage = () => (window.__inFrame = false);
    window.requestAnimationFrame = (fn) =>
      frame((t) => {
        if (!window.__inFrame) {
          window.__inFrame = true;
          drawn.port2.postMessage(null);
        }
        fn(t);
      });
  });
}

// The page notes, on its own clock, the Enter that sends and the frame that first draws the word in
// the question's own answer: one drawn after the Enter, not the previous answer, which says the same
// word and is the newest until the new turn is drawn (an answer is known by its message id, or the
// bare page's by its element).
async function watchQuestion(page, selector, question = null) {
  await page.evaluate(([word, selector, question]) => {
    window.__enterAt = null;
    window.__wordAt = null;
    window.__failed = null;
    window.__questionAt = null;
    // settled by the word or a failed card (road.mjs's pageSettles)
    window.__settled = new Promise((resolve) => (window.__settle = resolve));
    // the frame that draws the question the person sent, in the chat's own list (a question asked
    // before is there once more)
    if (question !== null) {
      const askedSoFar = () => [...document.querySelectorAll('[data-testid="message-user"]')].filter((m) => m.textContent === question).length;
      const askedBefore = askedSoFar();
      const asked = () => askedSoFar() > askedBefore;
      const drawn = () => (window.__questionAt = performance.timeOrigin + performance.now());
      const sent = new MutationObserver(() => {
        if (!asked()) return;
        sent.disconnect();
        if (window.__inFrame) drawn();
        else requestAnimationFrame(drawn);
      });
      sent.observe(document.body, { subtree: true, childList: true, characterData: true });
    }
    const now = () => performance.timeOrigin + performance.now();
    const answers = () => [...document.querySelectorAll(selector)];
    const keyOf = (a) => a.dataset.messageId ?? a;
    const earlier = new Set(answers().map(keyOf));
    document.addEventListener("keydown", (e) => {
      if (e.key === "Enter" && window.__enterAt === null) window.__enterAt = performance.timeOrigin + e.timeStamp;
    }, { capture: true, once: true });
    const shown = () => {
      window.__wordAt = now();
      performance.mark("first word");
      window.__settle();
    };
    const seen = new MutationObserver(() => {
      const own = answers().filter((a) => !earlier.has(keyOf(a)));
      // a question that fails ends the bench with the card's text, not with a wait for a word that never comes
      const last = own.at(-1);
      if (last?.classList.contains("error") && !last.dataset.streaming) {
        seen.disconnect();
        window.__failed = last.textContent;
        window.__settle();
        return;
      }
      if (!last?.textContent?.includes(word)) return;
      seen.disconnect();
      if (window.__inFrame) shown();
      else requestAnimationFrame(shown);
    });
    seen.observe(document.body, { subtree: true, childList: true, characterData: true });
  }, [FIRST_WORD, selector, question]);
}

async function pressEnter(page, input) {
  if (KEY_HOLD_MS <= 0) return input.press("Enter");
  await input.focus();
  await page.keyboard.down("Enter");
  await pause(KEY_HOLD_MS);
  await page.keyboard.up("Enter");
}

async function ask(page, models, text) {
  const before = (await models.requests()).length;
  await page.getByTestId("composer-input").fill(text);
  await watchQuestion(page, '[data-testid="message-assistant"]', text);
  await pressEnter(page, page.getByTestId("composer-input"));
  await pageSettles(page, "__settled", 300_000);
  const [enterAt, wordAt, failed, questionAt] = await page.evaluate(() => [window.__enterAt, window.__wordAt, window.__failed, window.__questionAt]);
  if (failed !== null) throw new Error(`the question "${text}" failed: ${failed}`);
  await page.locator('[data-testid="message-assistant"][data-streaming]').waitFor({ state: "detached", timeout: 300_000 });
  const steps = (await models.requests()).slice(before).filter((r) => r.body?.messages);
  const answer = steps.find((r) => !controlPhase(r.body));
  return {
    requestMs: steps[0].receivedAt - enterAt,
    pieceToWordMs: wordAt - answer.firstPieceAt,
    wordMs: wordAt - enterAt,
    questionMs: questionAt - enterAt,
    calls: steps.map((r) => controlPhase(r.body) ?? "answer").join("+"),
  };
}

// Each bridge call leaves a mark with its command's name in the trace, just before its request.
async function labelBridgeCalls(page) {
  await page.addInitScript(() => {
    const send = window.fetch.bind(window);
    window.fetch = (input, init) => {
      // the names stand at the body's head: a search of a whole chat's save would cost the page more than the save
      const head = typeof init?.body === "string" ? init.body.slice(0, 400) : "";
      const cmd = /"cmd":"([^"]+)"/.exec(head)?.[1];
      const command = /"command":"([^"]+)"/.exec(head)?.[1];
      if (String(input).includes("/__bridge/invoke") && head) performance.mark("bridge " + (cmd ?? "?") + (command ? " " + command : ""));
      return send(input, init);
    };
    // the calls over the page's socket leave no request in the trace: their marks stand alone
    const post = WebSocket.prototype.send;
    const names = new Map();
    WebSocket.prototype.send = function (data) {
      const head = typeof data === "string" ? data.slice(0, 400) : "";
      const cmd = /"cmd":"([^"]+)"/.exec(head)?.[1];
      const command = /"command":"([^"]+)"/.exec(head)?.[1];
      if (this.url.includes("/__bridge/socket") && cmd) {
        const name = cmd + (command ? " " + command : "");
        names.set(head.slice(0, head.indexOf("\n")), name);
        performance.mark("socket " + name);
      }
      return post.call(this, data);
    };
    // and when the page takes each answer up: the answer's id heads its text as it headed the call
    const handler = Object.getOwnPropertyDescriptor(WebSocket.prototype, "onmessage");
    Object.defineProperty(WebSocket.prototype, "onmessage", {
      configurable: true,
      get() {
        return handler.get.call(this);
      },
      set(fn) {
        handler.set.call(this, (message) => {
          const text = typeof message.data === "string" ? message.data : "";
          const name = names.get(text.slice(0, text.indexOf("\n")));
          if (name) performance.mark("answer " + name + " " + text.length);
          return fn(message);
        });
      },
    });
  });
}

// The renderer's main-thread tasks and the bridge's requests from Enter to the model request.
function traceSummary(text, label) {
  const events = JSON.parse(text).traceEvents ?? [];
  const main = rendererMain(events);
  const enter = events.find((e) => e.name === "EventDispatch" && e.args?.data?.type === "keydown" && threadOf(e) === main);
  const sends = events.filter((e) => e.name === "ResourceSendRequest");
  const model = sends.find((e) => /\/v1\/chat\/completions|\/api\/chat/.test(e.args?.data?.url ?? "") && (!enter || e.ts > enter.ts));
  if (!enter) return console.log(`  ${label}: no Enter in the trace`);
  // to the first word, where the page marked it, else to the model request
  const word = events.find((e) => e.name === "first word" && threadOf(e) === main && e.ts > enter?.ts);
  const end = word ? word.ts : model ? model.ts : enter.ts + 2_000_000;
  // the paint that puts the word on screen, to check the page's own note of its frame against
  const paint = word && events.find((e) => e.name === "Paint" && threadOf(e) === main && e.ts >= word.ts);
  const at = (ts) => ((ts - enter.ts) / 1000).toFixed(1).padStart(7);
  console.log(`  ${label}: from Enter (${model ? `model request at +${at(model.ts).trim()} ms` : "no model request from the page"}${word ? `, first word at +${at(word.ts).trim()} ms` : ""}${paint ? `, painted at +${at(paint.ts).trim()} ms` : ""})`);
  const tasks = events.filter((e) => e.ph === "X" && threadOf(e) === main && (e.name === "RunTask" || e.name === "ThreadControllerImpl::RunTask") && e.ts >= enter.ts - 1000 && e.ts <= end && e.dur >= 2000);
  const inside = (t, name) => events.find((e) => e.ph === "X" && threadOf(e) === main && e.ts >= t.ts && e.ts < t.ts + t.dur && e.name === name);
  for (const t of tasks) {
    const what = inside(t, "EventDispatch")?.args?.data?.type ?? (inside(t, "FireAnimationFrame") ? "animation frame" : inside(t, "TimerFire") ? "timer" : inside(t, "FunctionCall")?.args?.data?.functionName || "task");
    console.log(`    +${at(t.ts)} ms  busy ${(t.dur / 1000).toFixed(1).padStart(5)} ms  ${what}`);
  }
  const byId = new Map();
  for (const e of events) if (e.args?.data?.requestId && /Resource(SendRequest|ReceiveResponse|Finish)/.test(e.name)) {
    const id = e.args.data.requestId;
    if (!byId.has(id)) byId.set(id, {});
    byId.get(id)[e.name] = e;
  }
  const marks = events.filter((e) => e.name?.startsWith("bridge ") && threadOf(e) === main).sort((a, b) => a.ts - b.ts);
  const sent = [...byId.values()].filter((r) => r.ResourceSendRequest).sort((a, b) => a.ResourceSendRequest.ts - b.ResourceSendRequest.ts);
  let mark = 0;
  for (const r of sent) {
    const s = r.ResourceSendRequest;
    const path = (s.args.data.url ?? "").replace(/\?.*$/, "").replace(/^https?:\/\/[^/]+/, "");
    let name = path;
    if (path === "/__bridge/invoke") {
      while (mark + 1 < marks.length && marks[mark + 1].ts <= s.ts) mark += 1;
      name = marks[mark]?.ts <= s.ts ? marks[mark++].name : path;
    }
    const done = r.ResourceFinish ?? r.ResourceReceiveResponse;
    // what was still on its way at Enter counts too
    if (s.ts > end || (s.ts < enter.ts && (!done || done.ts < enter.ts))) continue;
    console.log(`    +${at(s.ts)} ms  ${name}${done ? ` answered +${at(done.ts).trim()} ms` : ""}`);
  }
  for (const m of events.filter((e) => /^(socket|answer) /.test(e.name ?? "") && threadOf(e) === main && e.ts >= enter.ts && e.ts <= end)) {
    const [kind, ...name] = m.name.split(" ");
    const size = kind === "answer" ? name.pop() : null;
    console.log(`    +${at(m.ts)} ms  socket ${name.join(" ")} (${size === null ? "sent" : `answer of ${size} characters taken up`})`);
  }
}

async function oneCore(browser, models, binary, label) {
  const home = makeCoreHome("velquin-bench-word-");
  process.env.VELQUIN_BINARY = binary;
  const core = await startCore({}, { home });
  const page = await browser.context.newPage();
  try {
    await markFrames(page);
    await seedStorage(page, signedInWithLocalModels(models.base));
    if (TRACE_DIR) await labelBridgeCalls(page);
    await openChatWithModel(page, core.url, MODEL);
    // the first question and the first later one are traced
    const traced = async (text, name) => {
      const tracer = TRACE_DIR ? await startTrace(browser.context, page, ["devtools.timeline", "toplevel", "blink.user_timing", ...(process.env.TRACE_CPU ? ["disabled-by-default-v8.cpu_profiler"] : [])]) : null;
      const asked = await ask(page, models, text);
      if (tracer) {
        const trace = await stopTrace(tracer);
        mkdirSync(TRACE_DIR, { recursive: true });
        writeFileSync(join(TRACE_DIR, `${name}.json`), trace);
        traceSummary(trace, name);
      }
      return asked;
    };
    // a person types the first question too
    await pause(READ_MS);
    const first = await traced(QUESTIONS[0], `${label}-first`);
    const later = [];
    for (let i = 0; i < LATER; i++) {
      await pause(READ_MS);
      const text = QUESTIONS[1 + (i % (QUESTIONS.length - 1))];
      later.push(i === 0 ? await traced(text, `${label}-later`) : await ask(page, models, text));
    }
    return { first, later };
  } finally {
    await page.close();
    await core.stop();
    rmSync(home, { recursive: true, force: true });
  }
}

// A bare page on a loopback origin of its own: Enter posts a chat request to the stand-in and draws
// the streamed answer's text as it comes, each answer in a new block.
const BARE = `<!doctype html><meta charset="utf-8"><textarea id="q"></textarea><script>
document.getElementById("q").addEventListener("keydown", async (e) => {
  if (e.key !== "Enter") return;
  e.preventDefault();
  const res = await fetch(window.MODELS + "/v1/chat/completions", { method: "POST", headers: { "Content-Type": "application/json" },
    body: JSON.stringify({ model: window.MODEL, stream: true, messages: [{ role: "user", content: e.target.value }] }) });
  const reader = res.body.pipeThrough(new TextDecoderStream()).getReader();
  const out = document.body.appendChild(document.createElement("div"));
  out.className = "answer";
  for (;;) {
    const { value, done } = await reader.read();
    if (done) break;
    for (const line of value.split("\\n")) {
      const data = line.startsWith("data: ") ? line.slice(6) : "";
      if (!data || data === "[DONE]") continue;
      const piece = JSON.parse(data).choices?.[0]?.delta?.content;
      if (piece) out.append(piece);
    }
  }
});
</script>`;

async function bareFloor(browser, models, n) {
  const server = createServer((_, res) => res.writeHead(200, { "content-type": "text/html" }).end(BARE));
  await new Promise((r) => server.listen(0, "127.0.0.1", r));
  const page = await browser.context.newPage();
  const out = [];
  try {
    await markFrames(page);
    await page.goto(`http://127.0.0.1:${server.address().port}/`);
    await page.evaluate(([base, model]) => Object.assign(window, { MODELS: base, MODEL: model }), [models.base, MODEL]);
    for (let i = 0; i < n; i++) {
      await pause(READ_MS / 3);
      const before = (await models.requests()).length;
      await page.locator("#q").fill(QUESTIONS[i % QUESTIONS.length]);
      await watchQuestion(page, ".answer");
      await pressEnter(page, page.locator("#q"));
      await pageSettles(page, "__settled", 60_000);
      const [enterAt, wordAt] = await page.evaluate(() => [window.__enterAt, window.__wordAt]);
      const r = (await models.requests()).slice(before).find((q) => q.body?.messages);
      out.push({ requestMs: r.receivedAt - enterAt, pieceToWordMs: wordAt - r.firstPieceAt });
    }
  } finally {
    await page.close();
    server.close();
  }
  return out;
}

function report(label, runs, bare) {
  const first = runs.map((r) => r.first);
  const later = runs.flatMap((r) => r.later);
  const line = (what, list, key) => `${what}: p50 ${ms(percentile(list.map((r) => r[key]), 0.5))}, p95 ${ms(percentile(list.map((r) => r[key]), 0.95))}`;
  const bareRequest = percentile(bare.map((r) => r.requestMs), 0.5);
  const laterRequest = percentile(later.map((r) => r.requestMs), 0.5);
  console.log(`${label}`);
  console.log(`  ${line("Enter → model request, a later question", later, "requestMs")} (goal ≤ 30 ms; ${(laterRequest / bareRequest).toFixed(1)}× the bare page, goal ≤ 3×)`);
  console.log(`  ${line("Enter → model request, the first question", first, "requestMs")}`);
  console.log(`  ${line("answer's first piece → first word on screen", later, "pieceToWordMs")} (goal ≤ 20 ms)`);
  console.log(`  ${line("Enter → the question on screen, a later question", later, "questionMs")}`);
  const ratio = (p) => (percentile(first.map((r) => r.wordMs), p) / percentile(later.map((r) => r.wordMs), p)).toFixed(2);
  console.log(`  ${line(`Enter → first word, the first question (${first.length})`, first, "wordMs")}`);
  console.log(`  ${line(`Enter → first word, a later question (${later.length})`, later, "wordMs")}`);
  console.log(`  first question / later question: p50 ${ratio(0.5)}, p95 ${ratio(0.95)} (goal ≤ 1.5)`);
  console.log(`  model calls: first ${[...new Set(first.map((r) => r.calls))].join(", ")}; later ${[...new Set(later.map((r) => r.calls))].join(", ")}`);
}

const models = await startModels([...(PLAIN ? ["--plain"] : []), ...(PACE ? ["--pace", String(PACE)] : [])]);
const browser = await launchBrowser();
try {
  const cores = BINARIES;
  const labels = cores.map((b, i) => (cores.length > 1 ? `${"AB"[i]} (${b})` : b));
  const runs = cores.map(() => []);
  for (let round = 0; round < ROUNDS; round++) {
    const order = round % 2 === 0 ? cores.map((_, i) => i) : cores.map((_, i) => cores.length - 1 - i);
    for (const i of order) runs[i].push(await oneCore(browser, models, cores[i], `${"AB"[i]}-round${round + 1}`));
    process.stdout.write(`round ${round + 1} of ${ROUNDS} done\n`);
  }
  const bare = await bareFloor(browser, models, Math.max(10, LATER * 2));
  console.log(`a bare page in the same browser: Enter → request p50 ${ms(percentile(bare.map((r) => r.requestMs), 0.5))}, first piece → word p50 ${ms(percentile(bare.map((r) => r.pieceToWordMs), 0.5))}`);
  console.log(`${ROUNDS} rounds, ${LATER} later questions each, ${PACE ? `one piece every ${PACE} ms` : "the stand-in's own pace (30 ms a word, control replies at once)"}, ${READ_MS} ms of reading between questions`);
  cores.forEach((_, i) => report(labels[i], runs[i], bare));
} finally {
  await browser.close();
  await models.stop();
}
