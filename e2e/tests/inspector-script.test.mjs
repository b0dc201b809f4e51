// The inspector that the core puts into a browser tab's page, run in Chromium on small fixture
// pages: the console log from the first line, install-once, the picker's notes and descriptions,
// source places through a source map, and the design overlay.
import { after, before, describe, it } from "node:test";
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { createServer } from "node:http";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { launchBrowser } from "./harness.mjs";

const here = dirname(fileURLToPath(import.meta.url));
const SCRIPT_PATH = join(here, "..", "..", "src", "browser", "inspector.js");
const SCRIPT = readFileSync(SCRIPT_PATH, "utf8");
const PNG =
  "data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==";

const VLQ = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
function vlq(values) {
  let out = "";
  for (const v of values) {
    let n = v < 0 ? (-v << 1) | 1 : v << 1;
    do {
      let digit = n & 31;
      n >>>= 5;
      if (n) digit |= 32;
      out += VLQ[digit];
    } while (n);
  }
  return out;
}

// A module whose line 10, column 5 maps to App.jsx line 3, column 7.
const MAP = { version: 3, sources: ["App.jsx"], names: [], mappings: ";".repeat(9) + vlq([4, 0, 2, 6]) };
const MODULE_WITH_MAP =
  "export {};\n//# sourceMappingURL=data:application/json;base64," + Buffer.from(JSON.stringify(MAP)).toString("base64");

let server;
let origin;
let slowModuleRelease;
const pages = {
  "/logs.html": `<!doctype html><html><head><title>Logs</title><script>
      console.error("early", new Error("boom"));
      console.warn("careful", { a: 1 });
      fetch("/missing.json");
      fetch("http://127.0.0.1:1/refused").catch(() => {});
      setTimeout(() => { throw new Error("late"); }, 0);
      Promise.reject(new Error("nobody"));
    </script></head><body><img id="broken" src="/no-such.png"><p>words</p></body></html>`,
  "/plain.html": `<!doctype html><title>Plain</title><body style="margin:0">
      <main id="main" style="padding:40px">
        <ul class="list"><li style="display:block;gap:4px">one</li><li>two</li></ul>
        <div class="card_a1B2c css-1x2y3z card-title" style="margin:12px;width:200px;height:40px">card</div>
        <button id="go" data-testid="go">Go</button>
        <section><p class="deep"><span id="leaf-wrap"><b class="leaf">leaf text</b></span></p></section>
        <div id="many" ${Array.from({ length: 20 }, (_, i) => `data-a${i}="v${i}"`).join(" ")}
          style="color:red" class="x" onclick="void 0">many</div>
        <div id="react-host"><em class="made">made by react</em></div>
      </main></body>`,
  "/src/App.jsx": MODULE_WITH_MAP,
  "/src/Plain.jsx": "export {};\n",
};

before(async () => {
  server = createServer((req, res) => {
    const path = new URL(req.url, "http://x").pathname;
    if (path === "/src/Slow.jsx") {
      slowModuleRelease = () => res.writeHead(200, { "Content-Type": "text/javascript" }).end(MODULE_WITH_MAP);
      return;
    }
    const body = pages[path];
    if (body === undefined) return res.writeHead(404).end("not here");
    const type = path.endsWith(".jsx") ? "text/javascript" : "text/html; charset=utf-8";
    res.writeHead(200, { "Content-Type": type }).end(body);
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  origin = `http://127.0.0.1:${server.address().port}`;
});

after(() => server.close());

describe("the inspector script in Chromium", () => {
  let browser;
  before(async () => (browser = await launchBrowser()));
  after(async () => browser?.close());

  async function open(path, { initScript = true } = {}) {
    const page = await browser.context.newPage();
    if (initScript) await page.addInitScript({ path: SCRIPT_PATH });
    await page.goto(origin + path);
    return page;
  }
  const call = (page, expr) => page.evaluate(expr);

  it("logs the page's failures from its first line and installs once", async () => {
    const page = await open("/logs.html");
    await page.waitForFunction(() => window.__velquinInspect.state().logs >= 7);
    const { url, title, entries } = await call(page, () => window.__velquinInspect.logs(false));
    assert.equal(url, origin + "/logs.html");
    assert.equal(title, "Logs");
    const messages = entries.map((e) => `${e.level} ${e.message}`);
    assert.equal(entries[0].n, 1);
    assert.equal(messages[0], "error early Error: boom");
    assert.match(entries[0].stack, /boom/);
    assert.ok(entries[0].stack.split("\n").length <= 8);
    assert.ok(messages.includes('warn careful {"a":1}'), messages.join("\n"));
    assert.ok(messages.includes(`network GET /missing.json → 404`), messages.join("\n"));
    assert.ok(messages.some((m) => m.startsWith("network GET http://127.0.0.1:1/refused → TypeError")), messages.join("\n"));
    assert.ok(messages.includes(`error Не загрузился img: ${origin}/no-such.png`), messages.join("\n"));
    assert.ok(messages.some((m) => m.startsWith("error Uncaught Error: late (") && m.includes("/logs.html:")), messages.join("\n"));
    assert.ok(messages.includes("error Необработанный отказ промиса: Error: nobody"), messages.join("\n"));

    // Running the script again changes nothing: the hooks stay single and the log keeps its entries.
    const again = await page.evaluate((s) => {
      const before = window.__velquinInspect;
      (0, eval)(s);
      const count = before.state().logs;
      console.error("once");
      return {
        same: before === window.__velquinInspect,
        name: console.error.name,
        added: window.__velquinInspect.state().logs - count,
      };
    }, SCRIPT);
    assert.deepEqual(again, { same: true, name: "velquinConsole", added: 1 });

    const cleared = await call(page, () => window.__velquinInspect.logs(true));
    assert.equal(cleared.entries.length, entries.length + 1);
    const afterClear = await call(page, () => {
      const s = window.__velquinInspect.state();
      console.warn("next");
      return { s, next: window.__velquinInspect.logs(false).entries };
    });
    assert.equal(afterClear.s.errors, 0);
    assert.equal(afterClear.s.logs, 0);
    assert.equal(afterClear.next.length, 1);
    assert.equal(afterClear.next[0].n, entries.at(-1).n + 2);
    await page.close();
  });

  it("keeps the last hundred entries but counts every error", async () => {
    const page = await open("/plain.html");
    const s = await call(page, () => {
      for (let i = 1; i <= 101; i++) console.error("e" + i);
      return { state: window.__velquinInspect.state(), first: window.__velquinInspect.logs(false).entries[0].message };
    });
    assert.equal(s.state.errors, 101);
    assert.equal(s.state.logs, 100);
    assert.equal(s.first, "e2");
    await page.close();
  });

  // The card's field sits in the picker's closed shadow root: the page sees the picker itself focused.
  function cardFocused(page) {
    return page.waitForFunction(() => document.activeElement && document.activeElement.tagName === "VELQUIN-INSPECTOR");
  }

  // Points at an element, opens its card with a click, writes the note and sends it with Enter.
  async function note(page, selector, comment, keys = []) {
    const box = await page.locator(selector).boundingBox();
    await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
    for (const key of keys) await page.keyboard.press(key);
    await page.mouse.click(box.x + box.width / 2, box.y + box.height / 2);
    await cardFocused(page);
    await page.keyboard.type(comment);
    await page.keyboard.press("Enter");
  }

  it("marks elements with numbered notes that leave the outbox in order", async () => {
    const page = await open("/plain.html");
    let state = await call(page, () => window.__velquinInspect.start());
    assert.equal(state.active, true);
    state = await call(page, () => window.__velquinInspect.start());
    assert.equal(state.active, true);
    await page.evaluate(() => {
      window.__clicks = 0;
      document.getElementById("go").addEventListener("click", () => window.__clicks++);
    });

    await note(page, "#go", "  make it red  ");
    const hidden = await page.evaluate(() => document.querySelector("velquin-inspector").style.visibility);
    assert.equal(hidden, "hidden");
    state = await call(page, () => window.__velquinInspect.reveal());
    assert.notEqual(await page.evaluate(() => document.querySelector("velquin-inspector").style.visibility), "hidden");

    const polled = await call(page, () => window.__velquinInspect.poll());
    assert.equal(polled.pins, 1);
    assert.equal(polled.pending, 0);
    assert.equal(polled.annotations.length, 1);
    const [a] = polled.annotations;
    assert.equal(a.n, 1);
    assert.equal(a.comment, "make it red");
    assert.equal(a.element.selector, "#go");
    assert.equal(a.element.name, "button#go");
    assert.equal(a.element.text, "Go");
    assert.equal(a.page.url, origin + "/plain.html");
    assert.equal(a.page.viewport.dpr, 1);
    assert.ok(!("pending" in a));
    assert.equal(await page.evaluate(() => window.__clicks), 0, "the page never saw the picker's click");

    // Escape closes the card and keeps picking; a second Escape stops it.
    const box = await page.locator("#main").boundingBox();
    await page.mouse.click(box.x + 5, box.y + 5);
    await cardFocused(page);
    await page.keyboard.press("Escape");
    assert.equal((await call(page, () => window.__velquinInspect.state())).active, true);
    await page.keyboard.press("Escape");
    assert.equal((await call(page, () => window.__velquinInspect.state())).active, false);

    // Pins go, notes and the counter stay.
    await call(page, () => window.__velquinInspect.start());
    await note(page, ".list li:nth-of-type(2)", "second");
    await call(page, () => window.__velquinInspect.clearPins());
    await note(page, ".list li:nth-of-type(1)", "first");
    const both = await call(page, () => window.__velquinInspect.poll());
    assert.deepEqual(both.annotations.map((x) => [x.n, x.element.selector]), [
      [2, "li:nth-of-type(2)"],
      [3, "li:nth-of-type(1)"],
    ]);
    assert.equal(both.pins, 1);
    assert.ok(!("gap" in both.annotations[1].element.styles), "block elements show no flex settings");
    assert.equal(both.annotations[1].element.styles.display, "block");
    await page.close();
  });

  it("describes elements: climbing, classes, attributes", async () => {
    const page = await open("/plain.html");
    await call(page, () => window.__velquinInspect.start());
    // Three steps up from the leaf and one back down: the grandparent of the leaf.
    await note(page, "b.leaf", "climbed", ["ArrowUp", "ArrowUp", "ArrowUp", "ArrowDown"]);
    await note(page, ".card-title", "card");
    await note(page, "#many", "many");
    const { annotations } = await call(page, () => window.__velquinInspect.poll());
    const [climbed, card, many] = annotations.map((x) => x.element);
    assert.equal(climbed.tag, "p");
    assert.equal(climbed.name, "p.deep");
    assert.equal(card.name, "div.card-title");
    assert.equal(card.selector, "div.card-title:nth-of-type(1)");
    assert.equal(card.styles.margin, "12px");
    assert.deepEqual(card.rect, { x: 52, y: card.rect.y, width: 200, height: 40 });
    assert.deepEqual(Object.keys(many.attributes), ["id", ...Array.from({ length: 11 }, (_, i) => `data-a${i}`)]);
    assert.equal(many.className, "x");
    await page.close();
  });

  it("finds a React element's source through its module's source map, holding later notes back", async () => {
    const page = await open("/plain.html");
    await page.evaluate((o) => {
      const fake = (file) => ({
        type: "em",
        return: { type: function Widget() {}, _debugStack: { stack: `Error\n    at Widget (${o}${file}:10:5)` } },
      });
      const em = document.querySelector("#react-host .made");
      em.__reactFiber$abc = fake("/src/Slow.jsx?t=1");
      document.querySelector("b.leaf").__reactFiber$abc = fake("/src/Plain.jsx");
    }, origin);
    await call(page, () => window.__velquinInspect.start());
    await note(page, "#react-host .made", "slow");
    await note(page, "b.leaf", "plain");
    await page.waitForTimeout(200);
    let polled = await call(page, () => window.__velquinInspect.poll());
    assert.equal(polled.annotations.length, 0, "the slow note holds back the later one");
    assert.equal(polled.pending, 2);
    slowModuleRelease();
    for (const end = Date.now() + 30_000; !polled.annotations.length && Date.now() < end; ) {
      await page.waitForTimeout(50);
      polled = await call(page, () => window.__velquinInspect.poll());
    }
    assert.deepEqual(
      polled.annotations.map((x) => x.element.source),
      [
        { components: ["Widget"], file: "src/App.jsx", line: 3, column: 7 },
        { components: ["Widget"], file: "src/Plain.jsx", line: 10, column: 5, generated: true },
      ],
    );
    await page.close();
  });

  it("lays a design picture over the page", async () => {
    const page = await open("/plain.html");
    const r = await call(page, () => window.__velquinInspect.overlay({ clear: true }));
    assert.equal(r.design, null);
    const svg = await call(page, () => window.__velquinInspect.overlay({ src: "data:image/svg+xml;base64,PHN2Zz4=" }));
    assert.equal(svg.design, null);
    const set = await page.evaluate(async (png) => {
      const i = window.__velquinInspect;
      i.overlay({ src: png, opacity: 3, scale: 0.01, mode: "difference" });
      // the picture has its size once it has loaded
      for (const end = Date.now() + 30_000; !i.overlay({}).design?.width && Date.now() < end; )
        await new Promise((resolve) => requestAnimationFrame(resolve));
      const host = document.querySelector("velquin-design");
      return { result: i.overlay({}), opacity: host.style.opacity, blend: host.style.mixBlendMode };
    }, PNG);
    assert.deepEqual(set.result.design, {
      opacity: 1, mode: "difference", scale: 0.125, x: 0, y: 0, visible: true, width: 1, height: 1,
    });
    assert.equal(set.opacity, "1");
    assert.equal(set.blend, "difference");
    const hide = await page.evaluate(() => {
      window.__velquinInspect.overlay({ visible: false, mode: "normal", opacity: 0.25 });
      const host = document.querySelector("velquin-design");
      return { display: host.style.display, opacity: host.style.opacity };
    });
    assert.deepEqual(hide, { display: "none", opacity: "0.25" });
    const cleared = await page.evaluate(() => {
      const out = window.__velquinInspect.overlay({ clear: true });
      return { design: out.design, host: !!document.querySelector("velquin-design") };
    });
    assert.deepEqual(cleared, { design: null, host: false });
    await page.close();
  });

  it("answers the core's wrapped calls, and a page without it answers poll with null", async () => {
    const page = await open("/plain.html", { initScript: false });
    const wrap = (body, call) =>
      `(() => { try { ${body}\n; const inspect = window.__velquinInspect; return JSON.stringify(inspect ? inspect.${call} : null); } catch (error) { return 'null'; } })()`;
    assert.equal(await page.evaluate(wrap("", "poll()")), "null");
    const started = JSON.parse(await page.evaluate(wrap(SCRIPT, "start()")));
    assert.equal(started.active, true);
    const logs = JSON.parse(await page.evaluate(wrap(SCRIPT, "logs(false)")));
    assert.deepEqual(logs.entries, []);
    await page.close();
  });
});
