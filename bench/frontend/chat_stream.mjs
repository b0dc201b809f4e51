// Front-end cost of the chat in Debian's Chromium: CPU time to stream a 10,000-piece answer (read
// from the performance timeline of the page), and the page's JS heap after 1,000 turns in one
// chat against after 10, in the page's first chat and again in a second one once the engine's
// compiled code is warm. Runs against the built front end (frontend/dist, served here without a
// core, so messages live in the page's storage), the local model stand-in and the runtime stand-in.
// Usage: node bench/frontend/chat_stream.mjs [turns=1000]   (needs e2e's npm ci and a front-end build)
import { spawn } from "node:child_process";
import { createServer } from "node:http";
import { mkdtempSync, readFileSync, rmSync, existsSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, extname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { createRequire } from "node:module";

const root = resolve(dirname(fileURLToPath(import.meta.url)), "../..");
const require = createRequire(join(root, "e2e/package.json"));
const { chromium } = require("playwright-core");
const TURNS = Number(process.argv[2] || 1000);
const dist = join(root, "frontend/dist");

const TYPES = { ".html": "text/html", ".js": "text/javascript", ".css": "text/css", ".svg": "image/svg+xml", ".png": "image/png", ".json": "application/json" };
function serveDist() {
  const server = createServer((req, res) => {
    const path = new URL(req.url, "http://x").pathname;
    let file = join(dist, path);
    if (!file.startsWith(dist) || !existsSync(file) || path === "/") file = join(dist, "index.html");
    res.writeHead(200, { "content-type": TYPES[extname(file)] ?? "application/octet-stream" });
    res.end(readFileSync(file));
  });
  return new Promise((r) => server.listen(0, "127.0.0.1", () => r({ server, base: `http://127.0.0.1:${server.address().port}` })));
}

// A stand-in server as a child process, ready once its output matches `ready`.
function startStandIn(args, env, ready) {
  const child = spawn(process.execPath, args, { stdio: ["pipe", "pipe", "inherit"], env: { ...process.env, ...env } });
  return new Promise((r) => {
    let out = "";
    child.stdout.on("data", (d) => {
      out += d;
      const match = ready.exec(out);
      if (match) r({ match, stop: () => child.kill() });
    });
  });
}

const freePort = () =>
  new Promise((r) => {
    const s = createServer().listen(0, "127.0.0.1", () => {
      const { port } = s.address();
      s.close(() => r(port));
    });
  });

async function startModels() {
  const { match, stop } = await startStandIn([join(root, "testing/fake-local-models/server.mjs")], {}, /PORT (\d+)/);
  return { base: `http://127.0.0.1:${match[1]}`, stop };
}

// the app asks its local runtime for its state after every turn: a running one answers, as for a user
async function startRuntime() {
  const port = await freePort();
  const { stop } = await startStandIn([join(root, "testing/fake-runtime/quorvanta-runtime")], { QUORVANTA_PORT: String(port) }, /listening/);
  return { base: `http://127.0.0.1:${port}`, stop };
}

const site = await serveDist();
const models = await startModels();
const runtime = await startRuntime();
const profile = mkdtempSync(join(tmpdir(), "velquin-bench-"));
const browser = await chromium.launchPersistentContext(profile, {
  executablePath: process.env.CHROMIUM ?? "/usr/bin/chromium",
  headless: true,
  viewport: { width: 1280, height: 820 },
  args: ["--no-sandbox", "--disable-gpu", "--no-first-run", "--enable-precise-memory-info"],
});
try {
  const page = await browser.newPage();
  const user = { id: "bench-user", email: "bench@example.com", name: "Bench", provider: "email" };
  await page.addInitScript(
    ([state, providers, modelsBase, runtimeBase]) => {
      if (sessionStorage.getItem("__seeded")) return;
      sessionStorage.setItem("__seeded", "1");
      localStorage.clear();
      localStorage.setItem("velquin_desktop_state", JSON.stringify(state));
      localStorage.setItem("velquin-desktop.whats-new.v1", "0.0.16@2026-12-01");
      localStorage.setItem("velquin_desktop_settings_v1", JSON.stringify({ runtime: { baseUrl: runtimeBase } }));
      localStorage.setItem(providers, JSON.stringify({ lmstudio: { enabled: true, baseUrl: modelsBase }, ollama: { enabled: false, baseUrl: "http://127.0.0.1:9" } }));
    },
    [{ step: "workspace", mode: "normal", user, authSession: null }, `velquin_desktop_model_providers_v1:${user.id}`, models.base, runtime.base],
  );
  await page.goto(site.base);
  await page.getByTestId("chat-view").waitFor();
  await page.getByTestId("model-picker").click();
  await page.getByRole("option", { name: /chat-local-7b/ }).click();
  const cdp = await page.context().newCDPSession(page);
  await cdp.send("Performance.enable");
  const metrics = async () => Object.fromEntries((await cdp.send("Performance.getMetrics")).metrics.map((m) => [m.name, m.value]));
  const idle = () => page.locator('[data-testid="message-assistant"]:not([data-streaming])').last().waitFor();
  // Driven from inside the page: the harness's own locator and polling code would otherwise be
  // compiled in the page's heap and counted as the chat's.
  const send = (text) =>
    page.evaluate(
      (text) =>
        new Promise((done, fail) => {
          const last = () => [...document.querySelectorAll('[data-testid="message-assistant"]')].at(-1);
          const previous = last()?.dataset.messageId ?? null;
          const input = document.querySelector('[data-testid="composer-input"]');
          Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, "value").set.call(input, text);
          input.dispatchEvent(new Event("input", { bubbles: true }));
          const answered = new MutationObserver(() => {
            const answer = last();
            if (!answer || answer.dataset.messageId === previous || answer.hasAttribute("data-streaming")) return;
            answered.disconnect();
            clearTimeout(timer);
            done();
          });
          const timer = setTimeout(() => fail(new Error(`no answer to ${text}`)), 600_000);
          // the composer enables its button on the next render
          requestAnimationFrame(() => {
            answered.observe(document.querySelector('[data-testid="chat-view"]'), { subtree: true, childList: true, attributes: true });
            document.querySelector('[data-testid="composer-send"]').click();
          });
        }),
      text,
    );

  const before = await metrics();
  const t0 = Date.now();
  await send("tokens 10000");
  const after = await metrics();
  const cpu = after.TaskDuration - before.TaskDuration;
  const script = after.ScriptDuration - before.ScriptDuration;
  const layout = after.LayoutDuration + after.RecalcStyleDuration - before.LayoutDuration - before.RecalcStyleDuration;
  console.log(`stream of 10,000 pieces: main-thread CPU ${cpu.toFixed(3)} s (script ${script.toFixed(3)} s, style+layout ${layout.toFixed(3)} s), wall ${((Date.now() - t0) / 1000).toFixed(2)} s`);

  const heap = async () => {
    await cdp.send("HeapProfiler.collectGarbage");
    await cdp.send("HeapProfiler.collectGarbage");
    return (await metrics()).JSHeapUsedSize;
  };
  // the engine's compiled code grows as functions get hot, whatever the chat holds: told apart
  const compiledCode = async () => {
    const chunks = [];
    const take = (e) => chunks.push(e.chunk);
    cdp.on("HeapProfiler.addHeapSnapshotChunk", take);
    await cdp.send("HeapProfiler.takeHeapSnapshot", { reportProgress: false });
    cdp.off("HeapProfiler.addHeapSnapshotChunk", take);
    const { snapshot, nodes } = JSON.parse(chunks.join(""));
    const fields = snapshot.meta.node_fields;
    const code = snapshot.meta.node_types[0].indexOf("code");
    const [type, size] = [fields.indexOf("type"), fields.indexOf("self_size")];
    let bytes = 0;
    for (let i = 0; i < nodes.length; i += fields.length) if (nodes[i + type] === code) bytes += nodes[i + size];
    return bytes;
  };
  const mib = (n) => (n / 1048576).toFixed(1);
  const share = (a, b) => (((b - a) / a) * 100).toFixed(1);
  // One chat of short answers (the heap, not the answer text, is what is measured), in a fresh chat
  // so that earlier answers do not count.
  const longChat = async (label) => {
    await page.getByRole("button", { name: "Новый чат" }).first().click();
    await page.getByTestId("composer-input").waitFor();
    for (let i = 0; i < 10; i++) await send("tokens 3");
    const heap10 = await heap();
    const code10 = await compiledCode();
    // the second half's growth is the chat's own: the rendered window is full and the code warm by then
    const half = Math.max(10, Math.floor(TURNS / 2));
    let heapHalf = heap10;
    let codeHalf = code10;
    for (let i = 10; i < TURNS; i++) {
      await send("tokens 3");
      if (i % 100 === 0) process.stdout.write(`  ${i} turns, ${mib((await metrics()).JSHeapUsedSize)} MiB before collection\n`);
      if (i + 1 === half) [heapHalf, codeHalf] = [await heap(), await compiledCode()];
    }
    const heapN = await heap();
    const codeN = await compiledCode();
    console.log(`${label}: JS heap after 10 turns ${mib(heap10)} MiB, after ${TURNS} turns ${mib(heapN)} MiB (${share(heap10, heapN)} %)`);
    console.log(
      `  compiled code ${mib(code10)} -> ${mib(codeN)} MiB; without it ${mib(heap10 - code10)} -> ${mib(heapN - codeN)} MiB (${share(heap10 - code10, heapN - codeN)} %)`,
    );
    if (TURNS > half) {
      const perTurn = (a, b) => ((b - a) / (TURNS - half)).toFixed(0);
      console.log(`  turns ${half}-${TURNS}: ${perTurn(heapHalf, heapN)} B a turn (compiled code ${perTurn(codeHalf, codeN)} B of it)`);
    }
    return { heap10, heapN };
  };
  const first = await longChat("first chat of the page");
  // Again once the engine has compiled what a turn runs. The page still holds the first chat, so
  // the growth is set against the first chat's 10-turn heap: what one long chat itself adds.
  const second = await longChat("second chat, warm page");
  console.log(
    `second chat's turns 10-${TURNS} added ${mib(second.heapN - second.heap10)} MiB, ${(((second.heapN - second.heap10) / first.heap10) * 100).toFixed(1)} % of the page's heap after its first 10 turns`,
  );
  await idle();
} finally {
  await browser.close();
  rmSync(profile, { recursive: true, force: true });
  models.stop();
  runtime.stop();
  site.server.close();
}
