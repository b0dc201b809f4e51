// Engine overhead per tool step of a signed-in chat (the kernel road): real core, real kernel
// service, Chromium and the local model stand-in. The stand-in answers "steps <n>: true" with n tool
// calls in a row and stamps when each answer ended and the next request arrived; the gap between
// them is the engine's work plus the tool's own run, which is timed apart through the same bridge
// commands and taken off.
// Every kernel request the page sends is timed at the bridge too, by command, beside a bridge call
// that stays in the core, so the per-step count and cost of the round trips show.
// Each turn is followed by the same turn of the real Codex CLI's app-server on the same stand-in
// (codex_peer.mjs), so that both see the machine alike, and the two overheads are set side by side.
// Usage: node bench/frontend/tool_steps.mjs [steps=200] [per-turn=50]
//   STEP_PROFILE=<file.cpuprofile> writes Chromium's CPU profile of the page over our first turn
//   (open it in the browser's DevTools; a front end built with `vite build --minify false` keeps the names)
//   STEP_TRACE=<file.json> writes Chromium's performance trace of our first turn (DevTools' Performance
//   panel opens it) and prints what the page's main thread did a tool step: its rendered frames and
//   its busy time
//   (needs e2e's npm ci, a front-end build and the core: VELQUIN_BINARY or build/dev/velquin-desktop;
//   the peer needs testing/codex-peer installed by scripts/deps.sh, and is left out without it)
import { existsSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { CodexPeer, codexCli } from "./codex_peer.mjs";
import { rendererMain, startTrace, stopTrace, threadOf } from "./trace.mjs";
import { ensureArtifacts, launchBrowser, makeCoreHome, openChatWithModel, seedStorage, signedInWithLocalModels, startCore, startModels, workSteps } from "../../e2e/tests/harness.mjs";

const STEPS = Number(process.argv[2] || 200);
const PER_TURN = Number(process.argv[3] || 50);
const COMMAND = "true";

const percentile = (sorted, p) => sorted[Math.min(sorted.length - 1, Math.floor((sorted.length - 1) * p))];
const ms = (v) => v.toFixed(1) + " ms";

// Consecutive model requests of one turn: the answer with the call ended, the request with its result arrived.
function gaps(steps, results = (body) => body.messages.filter((m) => m.role === "tool").length) {
  const out = [];
  for (let i = 1; i < steps.length; i++) {
    if (results(steps[i].body) === results(steps[i - 1].body) + 1 && steps[i - 1].answeredAt) out.push(steps[i].receivedAt - steps[i - 1].answeredAt);
  }
  return out;
}

// The peer speaks the Responses dialect: its results are the input's call outputs.
const callOutputs = (body) => (body.input ?? []).filter((i) => i.type === "function_call_output");
const responsesResults = (body) => callOutputs(body).length;
// Its command output leads with the command's own wall time ("Wall time: 0.0123 seconds").
const wallMs = (body) => {
  const output = callOutputs(body).at(-1)?.output;
  const m = /Wall time: ([\d.]+) seconds/.exec(typeof output === "string" ? output : JSON.stringify(output ?? ""));
  return m ? Number(m[1]) * 1000 : null;
};

function peerOverhead(peer, steps) {
  const gap = gaps(steps, responsesResults).sort((a, b) => a - b);
  const walls = steps.map((r) => wallMs(r.body)).filter((v) => v !== null).sort((a, b) => a - b);
  const durations = [...peer.durations].sort((a, b) => a - b);
  // the wall time the command's output states, else the command item's durationMs
  const toolP50 = walls.length ? percentile(walls, 0.5) : percentile(durations, 0.5);
  console.log(`Codex app-server (${codexCli}): ${gap.length} tool steps measured`);
  console.log(`  gap from the model's call to the next request: p50 ${ms(percentile(gap, 0.5))}, p90 ${ms(percentile(gap, 0.9))}`);
  console.log(`  the tool itself: p50 ${ms(toolP50)} (its output's wall time; durationMs p50 ${ms(percentile(durations, 0.5))})`);
  console.log(`  overhead per tool step: p50 ${ms(percentile(gap, 0.5) - toolP50)}`);
  return percentile(gap, 0.5) - toolP50;
}

async function toolOwnTime(page, folder, n) {
  return page.evaluate(
    async ({ folder, command, n }) => {
      const d = window.velquinDesktop;
      const times = [];
      for (let i = 0; i < n; i++) {
        const permit = await d.projectAuthorizeCommand(folder, command, 30);
        const t0 = performance.now();
        await d.projectRunCommand(folder, command, 30, permit);
        times.push(performance.now() - t0);
      }
      return times;
    },
    { folder, command: COMMAND, n },
  );
}

// Wraps the page's kernel request member; the client looks the member up at every call.
async function timeKernelRequests(page) {
  await page.evaluate(() => {
    const d = window.velquinDesktop;
    const send = d.agentKernelRequest.bind(d);
    window.__kernelTimes = [];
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

async function startProfile(browser, page) {
  const cdp = await browser.context.newCDPSession(page);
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
    list.sort((a, b) => a - b);
    console.log(`  ${command.padEnd(20)} ${String(list.length).padStart(6)}  ${(list.length / steps).toFixed(2).padStart(5)}/step  p50 ${ms(percentile(list, 0.5))}  p90 ${ms(percentile(list, 0.9))}  largest reply ${(sizes.get(command) / 1024).toFixed(0)} KiB`);
  }
}

const models = await startModels();
const browser = await launchBrowser();
const home = makeCoreHome("velquin-bench-steps-");
const folder = mkdtempSync(join(tmpdir(), "velquin-bench-folder-"));
const core = await startCore({}, { home });
try {
  const page = await browser.context.newPage();
  await seedStorage(page, signedInWithLocalModels(models.base));
  await openChatWithModel(page, core.url);
  // host commands run without a question, so no person's time is in the gap
  await page.getByTestId("access-picker").click();
  await page.getByRole("option").filter({ hasText: "Агент сам решает" }).click();
  await timeKernelRequests(page);

  const peer = existsSync(codexCli) ? new CodexPeer(models.base, folder, COMMAND) : null;
  if (peer) await peer.start();
  else console.log("the Codex CLI is not installed (testing/codex-peer): no peer figures");
  const all = [];
  const peerSteps = [];
  for (let done = 0; done < STEPS; done += PER_TURN) {
    const n = Math.min(PER_TURN, STEPS - done);
    const before = (await models.requests()).length;
    const profiler = done === 0 && process.env.STEP_PROFILE ? await startProfile(browser, page) : null;
    const tracer = done === 0 && process.env.STEP_TRACE ? await startTrace(browser.context, page, ["devtools.timeline", "toplevel"]) : null;
    await page.getByTestId("composer-input").fill(`steps ${n}: ${COMMAND}`);
    await page.getByTestId("composer-send").click();
    const answer = page.getByTestId("message-assistant").last();
    await answer.filter({ hasText: `Готово: ${n} шагов.` }).waitFor({ timeout: Number(process.env.STEP_TURN_MS || 600_000) }).catch(async (error) => {
      throw new Error(`the turn did not finish; its answer reads: ${await answer.textContent().catch(() => null)}`, { cause: error });
    });
    // the run reviews its result after the text is shown; a message sent before it ends would steer it
    await page.locator('[data-testid="message-assistant"][data-streaming]').waitFor({ state: "detached", timeout: 60_000 });
    if (profiler) writeFileSync(process.env.STEP_PROFILE, JSON.stringify((await profiler.send("Profiler.stop")).profile));
    if (tracer) {
      const trace = await stopTrace(tracer);
      writeFileSync(process.env.STEP_TRACE, trace);
      mainThreadSummary(trace, n);
    }
    all.push(...gaps(workSteps((await models.requests()).slice(before))));
    if (!peer) continue;
    const peerBefore = (await models.requests()).length;
    await peer.turn(n);
    peerSteps.push((await models.requests()).slice(peerBefore).filter((r) => r.url === "/v1/responses"));
  }
  await peer?.stop();
  const kernelTimes = await page.evaluate(() => window.__kernelTimes);
  const bridge = (await bridgeOwnTime(page, 50)).sort((a, b) => a - b);
  const idleSnapshot = (await idleSnapshotTime(page, 50)).sort((a, b) => a - b);
  const tool = (await toolOwnTime(page, folder, 50)).sort((a, b) => a - b);
  const gap = all.sort((a, b) => a - b);
  const toolP50 = percentile(tool, 0.5);
  console.log(`tool steps measured: ${gap.length} (asked ${STEPS}, ${PER_TURN} per turn)`);
  console.log(`gap from the model's call to the next request: p50 ${ms(percentile(gap, 0.5))}, p90 ${ms(percentile(gap, 0.9))}`);
  console.log(`the tool itself (${COMMAND} through the core's command run): p50 ${ms(toolP50)}`);
  const ours = percentile(gap, 0.5) - toolP50;
  console.log(`engine overhead per tool step: p50 ${ms(ours)}`);
  console.log(`a bridge call that stays in the core (agent_kernel_status): p50 ${ms(percentile(bridge, 0.5))}`);
  console.log(`the last run's Snapshot asked again on an idle page: p50 ${ms(percentile(idleSnapshot, 0.5))}`);
  requestTable(kernelTimes, gap.length);
  await page.close();
  if (peer) {
    const theirs = peerOverhead(peer, peerSteps.flat());
    console.log(`overhead per tool step, ours / Codex: ${ms(ours)} / ${ms(theirs)} = ${(ours / theirs).toFixed(2)} (goal: at most 0.5)`);
  }
} finally {
  await core.stop();
  await browser.close();
  await models.stop();
  rmSync(home, { recursive: true, force: true });
  rmSync(folder, { recursive: true, force: true });
}
