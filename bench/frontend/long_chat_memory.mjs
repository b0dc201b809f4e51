// Memory over one long chat on the kernel road (real core in browser-host mode, real kernel service,
// Chromium, the plain local model stand-in): every 25 turns the resident memory of the core
// (`velquin-desktop --browser`) and of the kernel's node process, and the page's JavaScript heap after a
// full collection with its DOM nodes and event listeners; then how much each grew over the last 100
// turns against the goal of 5 %. Each answer is long ("tokens <n>": n short pieces), so the chat's
// history fills the model's window within the first few dozen turns and the chat compacts its older
// part from then on; the turn of the first compaction is printed as the turn the window was full.
// What is measured has to be past that turn, so `turns` should be at least 100 more than it.
// The core is read half a second after the turn's last call (it gives freed pages back a quarter
// second after a burst of calls).
// Usage: node bench/frontend/long_chat_memory.mjs [turns=300] [pieces=480]
//   (needs e2e's npm ci, a front-end build and the core: VELQUIN_BINARY or build/release/velquin-desktop)
//   KERNEL_HEAP=1 also reads the kernel's heap after a full collection, through its inspector
//   (SIGUSR1 opens it on 127.0.0.1:9229, which must be free): what it holds, apart from what its
//   collector has not taken back yet; SHOT=<file.png> keeps a screenshot of the chat at the end
import { existsSync, readFileSync, readdirSync, rmSync } from "node:fs";
import { createRequire } from "node:module";
import { launchBrowser, makeCoreHome, openChatWithModel, seedStorage, signedInWithLocalModels, startCore, startModels } from "../../e2e/tests/harness.mjs";

// the harness takes the sanitizer build first; what is measured here is the release one
const release = new URL("../../build/release/velquin-desktop", import.meta.url).pathname;
if (!process.env.VELQUIN_BINARY && existsSync(release)) process.env.VELQUIN_BINARY = release;

const TURNS = Number(process.argv[2] || 300);
const PIECES = Number(process.argv[3] || 480);
const EVERY = 25;
const WINDOW = 100;
const GOAL = 0.05;

const mib = (kib) => (kib / 1024).toFixed(1);
const pad = (v, n) => String(v).padStart(n);

function statusKiB(pid, field) {
  try {
    return Number(new RegExp(`${field}:\\s+(\\d+)`).exec(readFileSync(`/proc/${pid}/status`, "utf8"))[1]);
  } catch {
    return null;
  }
}
const rssKiB = (pid) => statusKiB(pid, "VmRSS");
// The program's mapped file pages come and go as the system needs them: the anonymous part is
// what the process itself holds.
const anonKiB = (pid) => statusKiB(pid, "RssAnon");

// The kernel service is the core's node child running service.mjs; a restarted one has a new id.
function kernelPid(corePid) {
  for (const name of readdirSync("/proc")) {
    if (!/^\d+$/.test(name)) continue;
    try {
      const stat = readFileSync(`/proc/${name}/stat`, "utf8");
      const ppid = Number(stat.slice(stat.lastIndexOf(")") + 2).split(" ")[1]);
      if (ppid !== corePid) continue;
      if (readFileSync(`/proc/${name}/cmdline`, "utf8").includes("service.mjs")) return Number(name);
    } catch {
      // gone meanwhile
    }
  }
  return null;
}

// One turn: the question sent, then its answer whole on screen. Answers alternate in length, so the
// newest one is told from the one before by its last pieces (a compaction may take earlier answers
// off the screen, so their count tells nothing).
async function turn(page, t, n) {
  await page.getByTestId("composer-input").fill(`tokens ${n}`);
  await page.getByTestId("composer-send").click();
  const done = page.waitForFunction(
    ({ last, next }) => {
      const a = [...document.querySelectorAll('[data-testid="message-assistant"]')].at(-1);
      if (!a || a.hasAttribute("data-streaming")) return false;
      const text = a.textContent;
      const has = (word) => new RegExp(`\\b${word}(?!\\d)`).test(text);
      return (has(last) && !has(next)) || document.body.textContent.includes("Не удалось получить ответ");
    },
    { last: `w${n - 1}`, next: `w${n}` },
    { timeout: 180_000, polling: 100 },
  );
  await done.catch(async (error) => {
    const shown = await page.getByTestId("message-assistant").last().textContent().catch(() => "");
    throw new Error(`turn ${t} did not end: ${error.message}; its answer shows: ${shown.slice(-300)}`);
  });
  const text = await page.getByTestId("message-assistant").last().textContent();
  if (!text.includes(`w${n - 1}`)) throw new Error(`turn ${t} answered without its text: ${text.slice(0, 300)}`);
}

// The page's own figures: its heap once a full collection ran, its DOM nodes and event listeners.
async function pageFigures(cdp) {
  await cdp.send("HeapProfiler.collectGarbage");
  const { metrics } = await cdp.send("Performance.getMetrics");
  const value = (name) => metrics.find((m) => m.name === name)?.value ?? null;
  return { heap: value("JSHeapUsedSize") / 1024, nodes: value("Nodes"), listeners: value("JSEventListeners") };
}

// The kernel's heap once a full collection ran, through its inspector (opened by SIGUSR1 on
// 127.0.0.1:9229), so that what it holds is told from what its collector has not taken back yet.
async function kernelInspector(corePid) {
  let pid = null;
  for (let i = 0; i < 100 && !pid; i++) {
    pid = kernelPid(corePid);
    if (!pid) await new Promise((r) => setTimeout(r, 100));
  }
  if (!pid) throw new Error("the kernel service did not start");
  process.kill(pid, "SIGUSR1");
  let targets = null;
  for (let i = 0; i < 50 && !targets; i++) {
    targets = await fetch("http://127.0.0.1:9229/json/list").then((r) => r.json(), () => null);
    if (!targets) await new Promise((r) => setTimeout(r, 100));
  }
  if (!targets?.length) return null;
  const { ws: WebSocket } = createRequire(import.meta.url)("../../e2e/node_modules/playwright-core/lib/utilsBundle.js");
  const socket = new WebSocket(targets[0].webSocketDebuggerUrl);
  await new Promise((resolve, reject) => (socket.once("open", resolve), socket.once("error", reject)));
  let id = 0;
  const waiting = new Map();
  socket.on("message", (data) => {
    const reply = JSON.parse(String(data));
    waiting.get(reply.id)?.(reply.result);
    waiting.delete(reply.id);
  });
  const send = (method) => new Promise((resolve) => (waiting.set(++id, resolve), socket.send(JSON.stringify({ id, method }))));
  return {
    async heap() {
      await send("HeapProfiler.collectGarbage");
      return (await send("Runtime.getHeapUsage")).usedSize / 1024;
    },
    close: () => socket.close(),
  };
}

const models = await startModels(["--plain"]);
const browser = await launchBrowser();
const home = makeCoreHome("velquin-bench-memory-");
const core = await startCore({}, { home });
const page = await browser.context.newPage();
try {
  await seedStorage(page, signedInWithLocalModels(models.base));
  await openChatWithModel(page, core.url, "plain-chat-7b");
  const cdp = await browser.context.newCDPSession(page);
  await cdp.send("Performance.enable");
  const inspector = process.env.KERNEL_HEAP ? await kernelInspector(core.pid) : null;
  console.log(`one chat, ${TURNS} turns, answers of ${PIECES}-${PIECES + 1} pieces; memory in MiB`);
  console.log("turn   core  core-anon  kernel  kernel-heap  page-heap  nodes  listeners  compactions");
  const samples = new Map();
  let full = null;
  const compactions = () => page.getByTestId("message-compaction").count();
  const sample = async (t) => {
    const count = await compactions();
    if (full === null && count > 0) full = t;
    // the page's collection first: by then the core has given back what the turn's calls freed
    const figures = await pageFigures(cdp);
    await new Promise((r) => setTimeout(r, 500));
    const row = { core: rssKiB(core.pid), coreAnon: anonKiB(core.pid), kernel: rssKiB(kernelPid(core.pid)), kernelHeap: (await inspector?.heap()) ?? NaN, ...figures };
    samples.set(t, row);
    console.log(`${pad(t, 4)}  ${pad(mib(row.core), 5)}  ${pad(mib(row.coreAnon), 9)}  ${pad(mib(row.kernel), 6)}  ${pad(mib(row.kernelHeap), 11)}  ${pad(mib(row.heap), 9)}  ${pad(row.nodes, 5)}  ${pad(row.listeners, 9)}  ${pad(count, 11)}`);
  };
  await sample(0);
  for (let t = 1; t <= TURNS; t++) {
    await turn(page, t, PIECES + (t % 2));
    if (full === null && (await compactions()) > 0) full = t;
    if (t % EVERY === 0 || t === TURNS) await sample(t);
  }
  console.log(full === null ? "the history never filled its budget: no compaction happened" : `window full (first compaction) at turn ${full}`);
  const from = TURNS - WINDOW;
  if (from < 0 || !samples.has(from)) {
    console.log(`fewer than ${WINDOW} turns sampled: no growth figure`);
  } else {
    if (full === null || full > from) console.log(`note: the window filled after turn ${from}, so the figures below include filling it`);
    const a = samples.get(from);
    const b = samples.get(TURNS);
    const measured = [["core", "core RSS"], ["coreAnon", "core anonymous RSS"], ["kernel", "kernel RSS"], ...(inspector ? [["kernelHeap", "kernel heap"]] : []), ["heap", "page heap"]];
    for (const [key, name] of measured) {
      const growth = (b[key] - a[key]) / a[key];
      const verdict = growth <= GOAL ? "within" : "over";
      console.log(`${name}: ${mib(a[key])} → ${mib(b[key])} MiB over turns ${from}-${TURNS}: ${(growth * 100).toFixed(1)} % (${verdict} the 5 % goal)`);
    }
    console.log(`page DOM nodes ${a.nodes} → ${b.nodes}, event listeners ${a.listeners} → ${b.listeners}`);
  }
  inspector?.close();
  if (process.env.SHOT) await page.screenshot({ path: process.env.SHOT });
} finally {
  await page.close();
  await core.stop();
  rmSync(home, { recursive: true, force: true });
  await browser.close();
  await models.stop();
}
