// Engine overhead per tool step of a signed-in chat (the kernel road) against the real Codex CLI's
// app-server (codex_peer.mjs), both on the same loopback model stand-in: the shipped core (the release
// build), its kernel service, Chromium. The stand-in answers "steps <n>: true" with n tool calls in a
// row; it takes its time before each answer as a model does (BENCH_GAP_MS, 0.5-2 s by default), so
// that every step meets the engine gone quiet, as a real model's calls do. The gap from one answer's
// end to the next request holds the engine's work and the tool's own run: ours is the page's
// `projectRunCommand` of that step, timed at the page; Codex's the wall time its command output
// states. Gap less tool, step by step, is the overhead; p50 and p95 of each side and their ratio.
// Turns alternate, ours then Codex's, then the other way round, after one equal warm-up turn each.
// Every kernel request the page sends is timed at the bridge too, by command, beside a bridge call
// that stays in the core, so the per-step count and cost of the round trips show.
// Usage: node bench/frontend/tool_steps.mjs [rounds=4] [per-turn=20]
//   BENCH_GAP_MS="MIN-MAX" (or one number, "0" for back to back) the model's time before each answer
//   STEP_PROFILE=<file.cpuprofile> writes Chromium's CPU profile of the page over our first turn
//   (open it in the browser's DevTools; a front end built with `vite build --minify false` keeps the names)
//   STEP_TRACE=<file.json> writes Chromium's performance trace of our first turn (DevTools' Performance
//   panel opens it) and prints what the page's main thread did a tool step: its rendered frames and
//   its busy time
//   (needs e2e's npm ci and the release build, `make build-run`, or VELQUIN_BINARY; the peer needs
//   testing/codex-peer installed by scripts/deps.sh, and is left out without it)
import { existsSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { CodexPeer, codexCli } from "./codex_peer.mjs";
import { describePacing, gapBounds, percentile, useShippedBinary } from "./road.mjs";
import { rendererMain, startTrace, stopTrace, threadOf } from "./trace.mjs";
import { launchBrowser, makeCoreHome, openChatWithModel, seedStorage, signedInWithLocalModels, startCore, startModels, workSteps } from "../../e2e/tests/harness.mjs";

const ROUNDS = Number(process.argv[2] || 4);
const PER_TURN = Number(process.argv[3] || 20);
const WARMUP = 5;
const COMMAND = "true";
const GOAL = 0.5;

const ms = (v) => v.toFixed(1) + " ms";
const p50p95 = (list) => `p50 ${ms(percentile(list, 0.5))}, p95 ${ms(percentile(list, 0.95))}`;

/**
 * Each tool step of one turn's requests: the gap from the answer with the call to the request with
 * its result, and the tool's own time (`toolOf(request, k)`: the k-th result's run).
 */
function stepsOf(requests, results, toolOf) {
  const out = [];
  for (let i = 1; i < requests.length; i++) {
    const k = results(requests[i].body);
    if (k !== results(requests[i - 1].body) + 1 || !requests[i - 1].answeredAt) continue;
    const tool = toolOf(requests[i], k - 1);
    if (tool !== null && tool !== undefined) out.push({ gap: requests[i].receivedAt - requests[i - 1].answeredAt, tool });
  }
  return out;
}

const toolResults = (body) => body.messages.filter((m) => m.role === "tool").length;
// The peer speaks the Responses dialect: its results are the input's call outputs.
const callOutputs = (body) => (body.input ?? []).filter((i) => i.type === "function_call_output");
const responsesResults = (body) => callOutputs(body).length;
// Its command output leads with the command's own wall time ("Wall time: 0.0123 seconds").
const wallMs = (body) => {
  const output = callOutputs(body).at(-1)?.output;
  const m = /Wall time: ([\d.]+) seconds/.exec(typeof output === "string" ? output : JSON.stringify(output ?? ""));
  return m ? Number(m[1]) * 1000 : null;
};

// Wraps the page's kernel request and command run members; the client and the tool executor look
// the members up at every call.
async function timeThePage(page) {
  await page.evaluate(() => {
    const d = window.velquinDesktop;
    const send = d.agentKernelRequest.bind(d);
    const run = d.projectRunCommand.bind(d);
    window.__kernelTimes = [];
    window.__toolTimes = [];
    d.agentKernelRequest = async (payload) => {
      if (payload?.command === "Snapshot") window.__lastSnapshot = payload;
      const t0 = performance.now();
      let size = 0;
      try {
        const reply = await send(payload);
        size = JSON.stringify(reply ?? null).length;
        return reply;
      } finally {
        window.__kernelTimes.push([String(payload?.command), performance.now() - t0, size]);
      }
    };
    d.projectRunCommand = async (...args) => {
      const t0 = performance.now();
      try {
        return await run(...args);
      } finally {
        window.__toolTimes.push(performance.now() - t0);
      }
    };
  });
}

// The last run's snapshot asked again once the page is idle: the transport alone, without the
// page's own work during a turn.
async function idleSnapshotTime(page, n) {
  return page.evaluate(async (n) => {
    const d = window.velquinDesktop;
    const times = [];
    for (let i = 0; i < n; i++) {
      const t0 = performance.now();
      await d.agentKernelRequest(window.__lastSnapshot);
      times.push(performance.now() - t0);
    }
    return times;
  }, n);
}

async function bridgeOwnTime(page, n) {
  return page.evaluate(async (n) => {
    const d = window.velquinDesktop;
    const times = [];
    for (let i = 0; i < n; i++) {
      const t0 = performance.now();
      await d.agentKernelStatus();
      times.push(performance.now() - t0);
    }
    return times;
  }, n);
}

async function startProfile(context, page) {
  const cdp = await context.newCDPSession(page);
  await cdp.send("Profiler.enable");
  await cdp.send("Profiler.start");
  return cdp;
}

// The renderer's main thread is the busiest thread named so; its tasks are its busy time.
function mainThreadSummary(text, steps) {
  const events = JSON.parse(text).traceEvents ?? [];
  const main = rendererMain(events);
  const on = events.filter((e) => e.ph === "X" && threadOf(e) === main);
  // tasks nest: the time under any of them, counted once
  let busy = 0;
  let end = -Infinity;
  for (const e of on.filter((e) => e.name === "RunTask" || e.name === "ThreadControllerImpl::RunTask").sort((a, b) => a.ts - b.ts)) {
    busy += Math.max(0, e.ts + e.dur - Math.max(e.ts, end)) / 1000;
    end = Math.max(end, e.ts + e.dur);
  }
  const per = (v) => (v / steps).toFixed(1);
  // every frame that updated the page's rendering runs its pre-paint step once
  const frames = on.filter((e) => e.name === "PrePaint").length;
  console.log(`page main thread a tool step: ${per(frames)} rendered frames, busy ${ms(busy / steps)}`);
}

function requestTable(times, steps) {
  const by = new Map();
  const sizes = new Map();
  for (const [command, t, size] of times) {
    if (!by.has(command)) by.set(command, []);
    by.get(command).push(t);
    sizes.set(command, Math.max(sizes.get(command) ?? 0, size));
  }
  const rows = [...by.entries()].sort((a, b) => b[1].length - a[1].length);
  console.log(`kernel requests: ${times.length} (${(times.length / steps).toFixed(1)} per tool step)`);
  for (const [command, list] of rows) {
    console.log(`  ${command.padEnd(20)} ${String(list.length).padStart(6)}  ${(list.length / steps).toFixed(2).padStart(5)}/step  ${p50p95(list)}  largest reply ${(sizes.get(command) / 1024).toFixed(0)} KiB`);
  }
}

// One turn of ours through the composer, as a person sends it: its tool steps.
async function ourTurn(page, models, n, traced) {
  const before = (await models.requests()).length;
  await page.evaluate(() => (window.__toolTimes = []));
  const profiler = traced && process.env.STEP_PROFILE ? await startProfile(page.context(), page) : null;
  const tracer = traced && process.env.STEP_TRACE ? await startTrace(page.context(), page, ["devtools.timeline", "toplevel"]) : null;
  await page.getByTestId("composer-input").fill(`steps ${n}: ${COMMAND}`);
  await page.getByTestId("composer-input").press("Enter");
  const answer = page.getByTestId("message-assistant").last();
  await answer.filter({ hasText: `Готово: ${n} шагов.` }).waitFor({ timeout: Number(process.env.STEP_TURN_MS || 900_000) }).catch(async (error) => {
    throw new Error(`the turn did not finish; its answer reads: ${await answer.textContent().catch(() => null)}`, { cause: error });
  });
  // the run reviews its result after the text is shown; a message sent before it ends would steer it
  await page.locator('[data-testid="message-assistant"][data-streaming]').waitFor({ state: "detached", timeout: 120_000 });
  if (profiler) writeFileSync(process.env.STEP_PROFILE, JSON.stringify((await profiler.send("Profiler.stop")).profile));
  if (tracer) {
    const trace = await stopTrace(tracer);
    writeFileSync(process.env.STEP_TRACE, trace);
    mainThreadSummary(trace, n);
  }
  const tools = await page.evaluate(() => window.__toolTimes);
  return stepsOf(workSteps((await models.requests()).slice(before)), toolResults, (_, k) => tools[k]);
}

async function codexTurn(peer, models, n) {
  const before = (await models.requests()).length;
  await peer.turn(n);
  const requests = (await models.requests()).slice(before).filter((r) => r.url === "/v1/responses");
  return stepsOf(requests, responsesResults, (request) => wallMs(request.body));
}

function sideReport(label, steps) {
  const over = steps.map((s) => s.gap - s.tool);
  console.log(`${label}: ${steps.length} tool steps`);
  console.log(`  gap from the model's call to the next request: ${p50p95(steps.map((s) => s.gap))}`);
  console.log(`  the tool itself: ${p50p95(steps.map((s) => s.tool))}`);
  console.log(`  overhead per tool step: ${p50p95(over)}`);
  return over;
}

useShippedBinary();
const models = await startModels();
const browser = await launchBrowser();
const home = makeCoreHome("velquin-bench-steps-");
const folder = mkdtempSync(join(tmpdir(), "velquin-bench-folder-"));
const core = await startCore({}, { home });
let peer = null;
try {
  const page = await browser.context.newPage();
  await seedStorage(page, signedInWithLocalModels(models.base));
  await openChatWithModel(page, core.url);
  // host commands run without a question, so no person's time is in the gap
  await page.getByTestId("access-picker").click();
  await page.getByRole("option").filter({ hasText: "Агент сам решает" }).click();
  await timeThePage(page);
  await models.control({ thinkMs: gapBounds() });

  peer = existsSync(codexCli) ? new CodexPeer(models.base, folder, COMMAND) : null;
  if (peer) await peer.start();
  else console.log("the Codex CLI is not installed (testing/codex-peer): no peer figures");
  const ours = { label: "Velquin", turn: (n, traced) => ourTurn(page, models, n, traced), steps: [] };
  const codex = peer && { label: `Codex app-server (${codexCli})`, turn: (n) => codexTurn(peer, models, n), steps: [] };
  const sides = [ours, codex].filter(Boolean);
  for (const side of sides) await side.turn(WARMUP, false);
  await page.evaluate(() => (window.__kernelTimes = []));
  for (let round = 0; round < ROUNDS; round++) {
    for (const side of round % 2 === 0 ? sides : [...sides].reverse()) side.steps.push(...(await side.turn(PER_TURN, round === 0)));
  }
  await peer?.stop();
  peer = null;
  const kernelTimes = await page.evaluate(() => window.__kernelTimes);
  const bridge = await bridgeOwnTime(page, 50);
  const idleSnapshot = await idleSnapshotTime(page, 50);
  await page.close();
  console.log(`tool steps (${COMMAND}), ${ROUNDS} turns of ${PER_TURN} a side after ${WARMUP} to warm up, the model's answers ${describePacing()}`);
  const a = sideReport(ours.label, ours.steps);
  console.log(`  a bridge call that stays in the core (agent_kernel_status), back to back: ${p50p95(bridge)}`);
  console.log(`  the last run's Snapshot asked again on an idle page, back to back: ${p50p95(idleSnapshot)}`);
  requestTable(kernelTimes, ours.steps.length);
  if (codex) {
    const b = sideReport(codex.label, codex.steps);
    const [a50, a95, b50, b95] = [percentile(a, 0.5), percentile(a, 0.95), percentile(b, 0.5), percentile(b, 0.95)];
    console.log(`overhead per tool step, ours / Codex: p50 ${ms(a50)} / ${ms(b50)} = ${(a50 / b50).toFixed(2)}, p95 ${ms(a95)} / ${ms(b95)} = ${(a95 / b95).toFixed(2)} (goal: at most ${GOAL})`);
  }
} finally {
  await peer?.stop();
  await core.stop();
  await browser.close();
  await models.stop();
  rmSync(home, { recursive: true, force: true });
  rmSync(folder, { recursive: true, force: true });
}
