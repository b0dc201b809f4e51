// The side panel's notes tab over the core's own note store, and drawn PDF pages, slide
// thumbnails and slides in the document viewer, against the real core.
import { after, before, describe, it } from "node:test";
import assert from "node:assert/strict";
import { mkdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { SIGNED_IN, ensureArtifacts, invoke, launchBrowser, seedStorage, seenBy, startCore } from "./harness.mjs";
import { zip } from "./zip-fixture.mjs";

const ACCOUNT = SIGNED_IN.user.id;
const SEEN = seenBy(ACCOUNT);
let core;
let browser;
const shots = ensureArtifacts();

before(async () => {
  core = await startCore();
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await core?.stop();
});

async function openPage(extra = {}) {
  const page = await browser.context.newPage();
  const problems = [];
  page.on("pageerror", (e) => problems.push(e.message));
  await seedStorage(page, { velquin_desktop_state: SIGNED_IN, ...SEEN, ...extra });
  await page.goto(core.url);
  await page.locator("[data-testid=chat-view]").waitFor();
  return { page, problems };
}

async function stored(cmd, args) {
  const answer = await invoke(core, cmd, args);
  assert.notEqual(answer?.ok, false, JSON.stringify(answer));
  return answer;
}

// Pages with a blue box on each.
function pdf(pages = 1) {
  const stream = "0 0 1 rg 72 400 300 200 re f";
  const kids = Array.from({ length: pages }, (_, i) => `${3 + i} 0 R`).join(" ");
  const objects = [null, "<< /Type /Catalog /Pages 2 0 R >>", `<< /Type /Pages /Kids [${kids}] /Count ${pages} >>`];
  const content = 3 + pages;
  for (let i = 0; i < pages; i += 1) objects.push(`<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents ${content} 0 R >>`);
  objects.push(`<< /Length ${stream.length} >>\nstream\n${stream}\nendstream`);
  let out = "%PDF-1.4\n";
  const offsets = [];
  for (let id = 1; id < objects.length; id += 1) {
    offsets[id] = out.length;
    out += `${id} 0 obj\n${objects[id]}\nendobj\n`;
  }
  const xref = out.length;
  out += `xref\n0 ${objects.length}\n0000000000 65535 f \n`;
  for (let id = 1; id < objects.length; id += 1) out += String(offsets[id]).padStart(10, "0") + " 00000 n \n";
  out += `trailer\n<< /Size ${objects.length} /Root 1 0 R >>\nstartxref\n${xref}\n%%EOF\n`;
  return Buffer.from(out, "latin1");
}


// One 16:9 slide, its left half filled red.
function slides() {
  return zip({
    "[Content_Types].xml": '<?xml version="1.0"?><Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types"/>',
    "ppt/presentation.xml": '<p:presentation><p:sldSz cx="12192000" cy="6858000"/></p:presentation>',
    "ppt/slides/slide1.xml":
      '<p:sld><p:cSld><p:spTree><p:sp><p:spPr><a:xfrm><a:off x="0" y="0"/><a:ext cx="6096000" cy="6858000"/></a:xfrm>' +
      '<a:solidFill><a:srgbClr val="FF0000"/></a:solidFill></p:spPr><p:txBody><a:p><a:r><a:t>Итоги</a:t></a:r></a:p></p:txBody></p:sp></p:spTree></p:cSld></p:sld>',
  });
}

/** The colour at a point of a drawn image, as [r, g, b], read back in the page. */
function pixel(img, fx, fy) {
  return img.evaluate(
    (el, [x, y]) => {
      const canvas = document.createElement("canvas");
      canvas.width = el.naturalWidth;
      canvas.height = el.naturalHeight;
      const ctx = canvas.getContext("2d");
      ctx.drawImage(el, 0, 0);
      return Array.from(ctx.getImageData(Math.floor(el.naturalWidth * x), Math.floor(el.naturalHeight * y), 1, 1).data.slice(0, 3));
    },
    [fx, fy],
  );
}

describe("notes in the side panel", () => {
  it("lists the account's notes from the core's store and opens one as text", async () => {
    await stored("notes_store_write", { account: ACCOUNT, note: { id: "note-plan", title: "План релиза", content: "<p>Собрать сборку</p><ul><li>Проверить <b>тесты</b></li></ul><script>window.__ran = 1</script>", updatedAt: "2026-12-01T10:00:00.000Z" } });
    await stored("notes_store_write", { account: ACCOUNT, note: { id: "note-gone", title: "Стёртая", content: "", purge: true } });
    const { page, problems } = await openPage();
    await page.keyboard.press("Control+t");
    const side = page.getByTestId("side-panel");
    await side.locator(".tab-new").getByRole("button", { name: "Заметки" }).click();
    const list = side.getByTestId("notes-list");
    await list.getByRole("button", { name: "План релиза" }).waitFor();
    assert.deepEqual(await list.locator("li button").allInnerTexts(), ["План релиза"]);
    // the new-tab page became the notes tab
    assert.deepEqual(await side.locator("[role=tab] .tab-title").allInnerTexts(), ["Заметки"]);
    await list.getByRole("button", { name: "План релиза" }).click();
    const note = side.getByTestId("note-view");
    await note.locator(".note-text").waitFor();
    assert.equal(await note.locator(".note-text").innerText(), "Собрать сборку\n• Проверить тесты");
    assert.equal(await page.evaluate(() => window.__ran), undefined);
    assert.deepEqual(await side.locator("[role=tab] .tab-title").allInnerTexts(), ["Заметки", "План релиза"]);
    await page.screenshot({ path: join(shots, "panel-note-tab.png") });
    assert.deepEqual(problems, []);
    await page.close();
  });
});

describe("drawn documents", () => {
  it("draws a PDF's pages and a presentation's first slide", async () => {
    const project = join(core.home, "drawn");
    mkdirSync(project, { recursive: true });
    const files = { "report.pdf": pdf(), "deck.pptx": slides(), "long.pdf": pdf(8) };
    const execs = Object.entries(files).map(([name, bytes], i) => {
      writeFileSync(join(project, name), bytes);
      return {
        id: `w${i}`,
        kind: "tool",
        command: "project_write_file",
        status: "completed",
        input: JSON.stringify({ relative: name }),
        output: `Сохранено: ${project}/${name} (${bytes.length} байт).`,
      };
    });
    const now = Date.now();
    const chatId = "chat-drawn";
    await stored("chat_store_write", {
      account: ACCOUNT,
      chatId,
      messages: [
        { id: "user-1", role: "user", content: "Сделай отчёт и слайды", timestamp: now - 2000 },
        { id: "asst-2", role: "assistant", content: execs.map((e) => `<velquin-exec>${JSON.stringify(e).replace(/</g, "\\u003c")}</velquin-exec>`).join("") + "Готово.", timestamp: now - 1000, duration: 2 },
      ],
    });
    const { page, problems } = await openPage({
      [`velquin_desktop_chat_sessions_v1:${ACCOUNT}`]: { activeChatId: chatId, sessions: [{ id: chatId, title: "Отчёт", createdAt: now, updatedAt: now }] },
    });
    await page.getByText("Отчёт").first().click();

    const thumb = page.locator("[data-testid=artifact-card]", { hasText: "deck.pptx" }).getByTestId("slide-thumbnail");
    await thumb.waitFor();
    assert.match(await thumb.getAttribute("src"), /^data:image\/png;base64,/);
    assert.deepEqual(await thumb.evaluate((el) => [el.naturalWidth, el.naturalHeight]), [640, 360]);
    assert.deepEqual(await pixel(thumb, 0.25, 0.9), [255, 0, 0]);
    assert.deepEqual(await pixel(thumb, 0.75, 0.5), [255, 255, 255]);

    // the viewer draws the slides in the same kind of frame, in view: no bridge, no network, no other script
    await page.locator("[data-testid=artifact-card]", { hasText: "deck.pptx" }).click();
    const frameElement = page.locator("[data-testid=side-panel] [data-testid=presentation-frame]");
    await frameElement.waitFor();
    await page.locator("[data-testid=side-panel] [data-testid=presentation-slides][data-phase=ready]").waitFor();
    assert.equal(await frameElement.getAttribute("sandbox"), "allow-scripts");
    const slide = page.frameLocator("[data-testid=side-panel] [data-testid=presentation-frame]").locator("img");
    assert.equal(await slide.count(), 1);
    // each slide is drawn after the frame has said how tall it is
    await slide.evaluate(
      (el) =>
        new Promise((resolve) => {
          const drawn = () => el.getAttribute("src") && el.complete && el.naturalWidth > 0 && (resolve(), true);
          if (!drawn()) el.addEventListener("load", drawn);
        }),
    );
    assert.deepEqual(await pixel(slide, 0.25, 0.9), [255, 0, 0]);
    assert.deepEqual(await pixel(slide, 0.75, 0.5), [255, 255, 255]);
    await page.screenshot({ path: join(shots, "panel-slides.png") });
    const inside = await (await frameElement.elementHandle()).contentFrame();
    const probes = await inside.evaluate(async (bridge) => {
      const refused = async (work) => {
        try {
          await work();
          return false;
        } catch {
          return true;
        }
      };
      const planted = document.createElement("script");
      planted.textContent = "window.__planted = 1";
      document.head.append(planted);
      return {
        origin: self.origin,
        parent: await refused(() => window.parent.document.title),
        storage: await refused(() => localStorage.length),
        fetch: await refused(() => fetch(bridge, { method: "POST", body: "{}" })),
        planted: window.__planted ?? null,
        bridge: typeof window.velquinDesktop,
      };
    }, new URL("/__bridge/invoke", core.url).href);
    assert.deepEqual(probes, { origin: "null", parent: true, storage: true, fetch: true, planted: null, bridge: "undefined" });
    const frameHeight = await frameElement.evaluate((el) => el.getBoundingClientRect().height);
    assert.ok(frameHeight > 100, `frame height ${frameHeight}`);

    await page.locator("[data-testid=artifact-card]", { hasText: "report.pdf" }).click();
    const drawn = page.locator("[data-testid=side-panel] [data-testid=pdf-page] img");
    await drawn.first().waitFor();
    assert.equal(await drawn.count(), 1);
    await drawn.first().evaluate((el) => (el.complete ? null : new Promise((r) => (el.onload = r))));
    const [w, h] = await drawn.first().evaluate((el) => [el.naturalWidth, el.naturalHeight]);
    assert.ok(w > 100 && Math.abs(h / w - 792 / 612) < 0.01, `${w}x${h}`);
    // the blue box sits in the upper middle of the page; the corner stays white
    assert.deepEqual(await pixel(drawn.first(), 0.35, 0.38), [0, 0, 255]);
    assert.deepEqual(await pixel(drawn.first(), 0.05, 0.05), [255, 255, 255]);
    await page.screenshot({ path: join(shots, "panel-pdf-pages.png") });

    // a longer file is drawn a few pages at a time, the next ones as the reader scrolls to them
    await page.locator("[data-testid=artifact-card]", { hasText: "long.pdf" }).click();
    const long = page.locator("[data-testid=side-panel] .tab-body:not([hidden]) [data-testid=pdf-page]");
    await long.nth(5).waitFor();
    assert.equal(await long.count(), 6);
    await long.nth(5).scrollIntoViewIfNeeded();
    await long.nth(7).waitFor();
    assert.deepEqual(await long.locator("figcaption").allInnerTexts(), Array.from({ length: 8 }, (_, i) => `Страница ${i + 1} / 8`));
    assert.deepEqual(problems, []);
    await page.close();
  });
});
