// Opening a large note and a large board in Debian's Chromium, against the real core in its browser
// host: the time from the click on the list entry to the first frame that shows the content, and
// the page's JS heap after that (after a collection), each beside an empty note or board, the
// large and the empty one in turns after a pause, as a user opens them. Prints p50 and p95.
// Usage: node bench/frontend/materials_open.mjs [runs=5]   (needs e2e's npm ci; BENCH_GAP_MS and
// VELQUIN_BINARY: see road.mjs)
import { invoke, launchBrowser, seedStorage, SIGNED_IN, startCore } from "../../e2e/tests/harness.mjs";
import { describePacing, interleave, percentile, report, useShippedBinary } from "./road.mjs";

const RUNS = Number(process.argv[2] || 5);
const ACCOUNT = SIGNED_IN.user.id;

function bigNote() {
  const paragraph = "<p>Строка заметки с <strong>выделением</strong>, <em>курсивом</em> и <a href=\"https://example.org\">ссылкой</a>. </p>";
  const parts = [];
  let size = 0;
  for (let i = 0; size < 5 * 1024 * 1024; i++) {
    const piece = i % 40 === 0 ? `<h2>Раздел ${i / 40}</h2>` : paragraph;
    parts.push(piece);
    size += Buffer.byteLength(piece);
  }
  return parts.join("");
}

function bigBoard(count) {
  const elements = [];
  for (let i = 0; i < count; i++) {
    const x = (i % 100) * 160;
    const y = Math.floor(i / 100) * 110;
    elements.push({
      id: `e${i}`, type: i % 5 === 4 ? "text" : "rectangle", x, y, width: 140, height: 90, angle: 0,
      strokeColor: "#1e1e1e", backgroundColor: "transparent", fillStyle: "solid", strokeWidth: 2, strokeStyle: "solid",
      roughness: 1, opacity: 100, groupIds: [], frameId: null, roundness: null, seed: i + 1, version: 1, versionNonce: i + 7,
      isDeleted: false, boundElements: null, updated: 1, link: null, locked: false,
      ...(i % 5 === 4 ? { text: `Узел ${i}`, fontSize: 20, fontFamily: 5, textAlign: "left", verticalAlign: "top", containerId: null, originalText: `Узел ${i}`, autoResize: true, lineHeight: 1.25 } : {}),
    });
  }
  return elements;
}

async function seed(core) {
  const at = new Date().toISOString();
  const notes = [
    { id: "bench-empty", title: "Пустая", content: "" },
    { id: "bench-big", title: "Большая", content: bigNote() },
  ];
  for (const n of notes) await invoke(core, "notes_store_write", { account: ACCOUNT, note: { ...n, createdAt: at, updatedAt: at, revision: 1 } });
  const boards = [
    { id: "bench-empty", title: "Пустая доска", elements: [] },
    { id: "bench-big", title: "Большая доска", elements: bigBoard(5000) },
  ];
  for (const b of boards) await invoke(core, "draw_store_write", { account: ACCOUNT, board: { ...b, appState: {}, files: {}, createdAt: at, updatedAt: at, revision: 1 } });
}

/** Clicks the entry in the page and waits there for the content and the frame after it. */
async function open(page, service, title, ready) {
  await page.goto(page.coreUrl);
  await page.locator(`.rail [data-service="${service}"]`).click();
  await page.locator(".materials-items .list-row", { hasText: title }).waitFor();
  const ms = await page.evaluate(
    async ({ title: t, ready: selector }) => {
      const row = [...document.querySelectorAll(".materials-items .list-row")].find((b) => b.textContent.includes(t));
      const start = performance.now();
      row.click();
      for (;;) {
        await new Promise((r) => requestAnimationFrame(r));
        if (document.querySelector(selector)) break;
      }
      await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
      return performance.now() - start;
    },
    { title, ready },
  );
  const cdp = await page.context().newCDPSession(page);
  await cdp.send("HeapProfiler.collectGarbage");
  const { usedSize } = await cdp.send("Runtime.getHeapUsage");
  await cdp.detach();
  return { ms, heapMb: usedSize / 1024 / 1024 };
}

const PAIRS = [
  ["note, 5 MB", "notes", "Большая", ".note-body h2", "note, empty", "Пустая", ".note-body"],
  ["board, 5,000 elements", "draw", "Большая доска", ".board-canvas canvas.interactive", "board, empty", "Пустая доска", ".board-canvas canvas.interactive"],
];

useShippedBinary();
const core = await startCore();
const browser = await launchBrowser();
try {
  await seed(core);
  const openOne = async (service, title, ready, heaps) => {
    const page = await browser.context.newPage();
    page.coreUrl = core.url;
    await seedStorage(page, { velquin_desktop_state: SIGNED_IN, "velquin-desktop.whats-new.v1": "0.0.16@2026-12-01" });
    const r = await open(page, service, title, ready);
    await page.close();
    heaps.push(r.heapMb);
    return r.ms;
  };
  for (const [name, service, title, ready, emptyName, emptyTitle, emptyReady] of PAIRS) {
    const heaps = { big: [], empty: [] };
    const times = await interleave(
      { warmup: 1, rounds: RUNS },
      () => openOne(service, title, ready, heaps.big),
      () => openOne(service, emptyTitle, emptyReady, heaps.empty),
    );
    report(`${name}, first paint, ${describePacing()}`, { label: name, ms: times.ours }, { label: emptyName, ms: times.floor }, 0);
    console.log(`  JS heap p50 ${percentile(heaps.big, 0.5).toFixed(1)} MB against ${percentile(heaps.empty, 0.5).toFixed(1)} MB`);
  }
} finally {
  await browser.close();
  await core.stop();
}
