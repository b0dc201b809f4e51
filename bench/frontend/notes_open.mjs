// Opening a large note in the notes view of the real core's browser host, beside the same HTML
// given to a bare page of the same TipTap (the same version with its starter kit, bundled from the
// front end's own packages) in the same Chromium, interleaved: from the click on the list entry (the
// bare page: from handing the editor its HTML) to the first frame after the content shows. Prints
// the medians and the ratios against the goals (1 MB at most 1.5x, 5 MB at most 1.3x).
// Usage: VELQUIN_BINARY=build/release/velquin-desktop node bench/frontend/notes_open.mjs [runs=5]
//   STEP_PROFILE=dir writes each open's CPU profile of the page there.
import { spawnSync } from "node:child_process";
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { createServer } from "node:http";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { invoke, launchBrowser, seedStorage, SIGNED_IN, startCore } from "../../e2e/tests/harness.mjs";

const RUNS = Number(process.argv[2] || 5);
const ACCOUNT = SIGNED_IN.user.id;
const root = join(dirname(fileURLToPath(import.meta.url)), "../..");
const frontend = join(root, "frontend");
const SIZES = [
  ["1 MB", 1, 1.5],
  ["5 MB", 5, 1.3],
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

async function openInApp(browser, core, title) {
  const page = await browser.context.newPage();
  await seedStorage(page, { velquin_desktop_state: SIGNED_IN, "velquin-desktop.whats-new.v1": "0.0.16@2026-12-01" });
  await page.goto(core.url);
  await page.locator('.rail [data-service="notes"]').click();
  await page.locator(".materials-items .list-row", { hasText: title }).waitFor();
  const ms = await profiled(page, `app-${title}`, () =>
    page.evaluate(async (t) => {
      const row = [...document.querySelectorAll(".materials-items .list-row")].find((b) => b.textContent.includes(t));
      const start = performance.now();
      row.click();
      for (;;) {
        await new Promise((r) => requestAnimationFrame(r));
        if (document.querySelector(".note-body h2")) break;
      }
      await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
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
      const start = performance.now();
      window.openHtml(window.pendingHtml);
      for (;;) {
        await new Promise((r) => requestAnimationFrame(r));
        if (document.querySelector("#editor h2")) break;
      }
      await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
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
const core = await startCore();
const browser = await launchBrowser();
try {
  const at = new Date().toISOString();
  const html = Object.fromEntries(SIZES.map(([name, mb]) => [name, noteHtml(mb)]));
  for (const [name] of SIZES)
    await invoke(core, "notes_store_write", { account: ACCOUNT, note: { id: `bench-${name}`, title: `Заметка ${name}`, content: html[name], createdAt: at, updatedAt: at, revision: 1 } });
  const times = Object.fromEntries(SIZES.map(([name]) => [name, { app: [], bare: [] }]));
  // The first open of each warms the browser's caches of the page and its code.
  for (const [name] of SIZES) {
    await openInApp(browser, core, `Заметка ${name}`);
    await openBare(browser, bareUrl, html[name], name);
  }
  for (let run = 0; run < RUNS; run++) {
    for (const [name] of SIZES) {
      times[name].app.push(await openInApp(browser, core, `Заметка ${name}`));
      times[name].bare.push(await openBare(browser, bareUrl, html[name], name));
    }
  }
  const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
  for (const [name, , goal] of SIZES) {
    const app = median(times[name].app);
    const bare = median(times[name].bare);
    console.log(
      `${name} note, ${RUNS} opens each: notes view ${app.toFixed(0)} ms, bare TipTap page ${bare.toFixed(0)} ms; ratio ${(app / bare).toFixed(2)} (goal at most ${goal.toFixed(2)})`,
    );
  }
} finally {
  await browser.close();
  await core.stop();
  server.close();
  rmSync(dir, { recursive: true, force: true });
}
