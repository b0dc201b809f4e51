// Opening a large note in the notes view of the shipped core's browser host, beside the same HTML
// given to a bare page of the same TipTap (the same version with its starter kit, bundled from the
// front end's own packages) in the same Chromium, one open of each in turns after a pause, as a
// user opens notes: from the click on the list entry (the bare page: from handing the editor its
// HTML) to the first frame after the content shows. Prints p50 and p95 of each and the ratios
// against the goals (1 MB at most 1.5x, 5 MB at most 1.2x).
// Usage: node bench/frontend/notes_open.mjs [runs=9]   (BENCH_GAP_MS, VELQUIN_BINARY: see road.mjs)
//   STEP_PROFILE=dir writes each open's CPU profile of the page there; STEP_TRACE=dir its Chromium
//   trace, and prints where the page's main thread spent each open.
import { spawnSync } from "node:child_process";
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { createServer } from "node:http";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { invoke, launchBrowser, seedStorage, SIGNED_IN, startCore } from "../../e2e/tests/harness.mjs";
import { describePacing, interleave, report, useShippedBinary } from "./road.mjs";
import { startTrace, stopTrace } from "./trace.mjs";

const RUNS = Number(process.argv[2] || 9);
const ACCOUNT = SIGNED_IN.user.id;
const root = join(dirname(fileURLToPath(import.meta.url)), "../..");
const frontend = join(root, "frontend");
const SIZES = [
  ["1 MB", 1, 1.5],
  ["5 MB", 5, 1.2],
];

function noteHtml(megabytes) {
  const paragraph = "<p>Строка заметки с <strong>выделением</strong>, <em>курсивом</em> и <a href=\"https://example.org\">ссылкой</a>. </p>";
  const parts = [];
  let size = 0;
  for (let i = 0; size < megabytes * 1024 * 1024; i++) {
    const piece = i % 40 === 0 ? `<h2>Раздел ${i / 40}</h2>` : paragraph;
    parts.push(piece);
    size += Buffer.byteLength(piece);
  }
  return parts.join("");
}

// The bare page: TipTap and its starter kit, nothing else.
function bareBundle(dir) {
  const entry = join(frontend, `.bare-tiptap-${process.pid}.mjs`);
  writeFileSync(
    entry,
    `import { Editor } from "@tiptap/core";
import StarterKit from "@tiptap/starter-kit";
window.openHtml = (html) => new Editor({ element: document.getElementById("editor"), extensions: [StarterKit], content: html });
`,
  );
  try {
    const out = spawnSync(join(frontend, "node_modules/.bin/rolldown"), [entry, "--format", "esm", "--minify", "--file", join(dir, "bare.js")], {
      cwd: frontend,
      encoding: "utf8",
    });
    if (out.status !== 0) throw new Error(`bundling the bare page failed: ${out.stderr}`);
  } finally {
    rmSync(entry, { force: true });
  }
  writeFileSync(join(dir, "index.html"), `<!doctype html><meta charset="utf-8"><div id="editor"></div><script type="module" src="bare.js"></script>`);
}

function serve(dir) {
  const server = createServer((req, res) => {
    const file = req.url === "/bare.js" ? "bare.js" : "index.html";
    res.writeHead(200, { "Content-Type": file.endsWith(".js") ? "text/javascript" : "text/html; charset=utf-8" });
    res.end(readFileSync(join(dir, file)));
  });
  return new Promise((resolve) => server.listen(0, "127.0.0.1", () => resolve(server)));
}

async function profiled(page, name, body) {
  if (process.env.STEP_TRACE) return traced(page, name, body);
  if (!process.env.STEP_PROFILE) return body();
  const cdp = await page.context().newCDPSession(page);
  await cdp.send("Profiler.enable");
  await cdp.send("Profiler.start");
  const result = await body();
  const { profile } = await cdp.send("Profiler.stop");
  writeFileSync(join(process.env.STEP_PROFILE, `${name}.cpuprofile`), JSON.stringify(profile));
  await cdp.detach();
  return result;
}

// STEP_TRACE=dir: each open's Chromium trace is written there, and where the page's main thread
// spent the open is printed beside its time.
const TRACE_CATEGORIES = ["devtools.timeline", "disabled-by-default-devtools.timeline", "toplevel", "v8", "v8.execute", "blink.user_timing", "loading"];

async function traced(page, name, body) {
  const cdp = await startTrace(page.context(), page, TRACE_CATEGORIES);
  const result = await body();
  const text = await stopTrace(cdp);
  await cdp.detach();
  writeFileSync(join(process.env.STEP_TRACE, `${name}.json`), text);
  console.log(`  ${name}: ${result.toFixed(0)} ms; ${openSummary(JSON.parse(text).traceEvents ?? [])}`);
  return result;
}

const KINDS = [
  ["gc", /GC|Scavenge|MarkCompact|BlinkGC|CppGC/i],
  // the bare page's script comes as the bench's own evaluation, a message from the browser
  ["script", /^(FunctionCall|EvaluateScript|v8\.|V8\.|TimerFire|FireAnimationFrame|EventDispatch|RunMicrotasks|Receive mojo message)/],
  ["parse HTML", /^(ParseHTML|ParseAuthorStyleSheet)$/],
  ["style", /^(UpdateLayoutTree|RecalculateStyles|ScheduleStyleRecalculation)$/],
  ["layout", /^(Layout|UpdateLayout|IntersectionObserverController)/],
  ["paint", /^(PrePaint|Paint|PaintImage|Layerize|Commit|UpdateLayer|CompositeLayers|RasterTask|Document::Rendering)/],
];

// Self time of the main thread's events between the open's marks, by kind; the rest of the
// open the thread had no task: it waited (for the core's answer, a timer, the next frame).
function openSummary(events) {
  const mark = (n) => events.find((e) => e.name === n && (e.ph === "R" || e.ph === "I" || e.ph === "i" || e.ph === "n"))?.ts;
  const from = mark("note-open-start");
  const to = mark("note-open-end");
  if (from === undefined || to === undefined) return "no marks in the trace";
  const names = new Map(events.filter((e) => e.ph === "M" && e.name === "thread_name").map((e) => [`${e.pid}:${e.tid}`, e.args.name]));
  const startMark = events.find((e) => e.name === "note-open-start");
  const thread = `${startMark.pid}:${startMark.tid}`;
  if (names.get(thread) !== "CrRendererMain") return "the marks are not on the page's main thread";
  const on = events.filter((e) => e.ph === "X" && `${e.pid}:${e.tid}` === thread && e.ts + e.dur > from && e.ts < to).sort((a, b) => a.ts - b.ts || b.dur - a.dur);
  const self = new Map();
  const stack = [];
  let busy = 0;
  const clip = (e) => (Math.min(e.ts + e.dur, to) - Math.max(e.ts, from)) / 1000;
  for (const e of on) {
    while (stack.length && stack.at(-1).ts + stack.at(-1).dur <= e.ts) stack.pop();
    const parent = stack.at(-1);
    if (parent) self.set(parent.name, (self.get(parent.name) ?? 0) - clip(e));
    else busy += clip(e);
    self.set(e.name, (self.get(e.name) ?? 0) + clip(e));
    stack.push(e);
  }
  const by = new Map(KINDS.map(([k]) => [k, 0]));
  let other = 0;
  for (const [n, t] of self) {
    const kind = KINDS.find(([, re]) => re.test(n))?.[0];
    if (kind) by.set(kind, by.get(kind) + t);
    else other += t;
  }
  const parts = [...by].map(([k, t]) => `${k} ${t.toFixed(0)}`);
  return `${parts.join(", ")}, other tasks ${other.toFixed(0)}, no task ${((to - from) / 1000 - busy).toFixed(0)} ms`;
}

async function openInApp(browser, core, title) {
  const page = await browser.context.newPage();
  await seedStorage(page, { velquin_desktop_state: SIGNED_IN, "velquin-desktop.whats-new.v1": "0.0.16@2026-12-01" });
  await page.goto(core.url);
  await page.locator('.rail [data-service="notes"]').click();
  await page.locator(".materials-items .list-row", { hasText: title }).waitFor();
  const ms = await profiled(page, `app-${title}`, () =>
    page.evaluate(async (t) => {
      const row = [...document.querySelectorAll(".materials-items .list-row")].find((b) => b.textContent.includes(t));
      performance.mark("note-open-start");
      const start = performance.now();
      row.click();
      for (;;) {
        await new Promise((r) => requestAnimationFrame(r));
        if (document.querySelector(".note-body h2")) break;
      }
      await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
      performance.mark("note-open-end");
      return performance.now() - start;
    }, title),
  );
  await page.close();
  return ms;
}

async function openBare(browser, url, html, name) {
  const page = await browser.context.newPage();
  await page.goto(url);
  await page.waitForFunction(() => typeof window.openHtml === "function");
  await page.evaluate((h) => {
    window.pendingHtml = h;
  }, html);
  const ms = await profiled(page, `bare-${name}`, () =>
    page.evaluate(async () => {
      performance.mark("note-open-start");
      const start = performance.now();
      window.openHtml(window.pendingHtml);
      for (;;) {
        await new Promise((r) => requestAnimationFrame(r));
        if (document.querySelector("#editor h2")) break;
      }
      await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
      performance.mark("note-open-end");
      return performance.now() - start;
    }),
  );
  await page.close();
  return ms;
}

const dir = mkdtempSync(join(tmpdir(), "velquin-bare-tiptap-"));
bareBundle(dir);
const server = await serve(dir);
const bareUrl = `http://127.0.0.1:${server.address().port}/`;
useShippedBinary();
const core = await startCore();
const browser = await launchBrowser();
try {
  const at = new Date().toISOString();
  const html = Object.fromEntries(SIZES.map(([name, mb]) => [name, noteHtml(mb)]));
  for (const [name] of SIZES)
    await invoke(core, "notes_store_write", { account: ACCOUNT, note: { id: `bench-${name}`, title: `Заметка ${name}`, content: html[name], createdAt: at, updatedAt: at, revision: 1 } });
  for (const [name, , goal] of SIZES) {
    // The first open of each warms the browser's caches of the page and its code.
    const times = await interleave(
      { warmup: 1, rounds: RUNS },
      () => openInApp(browser, core, `Заметка ${name}`),
      () => openBare(browser, bareUrl, html[name], name),
    );
    report(`${name} note, ${describePacing()}`, { label: "notes view", ms: times.ours }, { label: "bare TipTap page", ms: times.floor }, goal);
    console.log(`  each round's ratio: ${times.ours.map((t, i) => (t / times.floor[i]).toFixed(2)).join(" ")}`);
  }
} finally {
  await browser.close();
  await core.stop();
  server.close();
  rmSync(dir, { recursive: true, force: true });
}
