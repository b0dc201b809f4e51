// The draw view in Chromium against the real core and the draw cloud of the fake site: a board is
// drawn, saved in the core's store, still there after a reload and synchronised; a flow hands its
// request to the core only after the user agrees; a board's embedded page loads nothing on its own.
import { after, before, describe, it } from "node:test";
import assert from "node:assert/strict";
import { createServer } from "node:http";
import { join } from "node:path";
import { ensureArtifacts, invoke } from "./harness.mjs";
import { ACCOUNT, openView, startCloudStack } from "./cloud-views.mjs";

const dir = ensureArtifacts();
let stack;

before(async () => {
  stack = await startCloudStack("e2e-draw-view");
});

after(async () => {
  await stack?.stop();
});

const openDraw = () => openView(stack, "draw", "draw-view");
const storedBoards = async () => (await invoke(stack.core, "draw_store_list", { account: ACCOUNT })).value;

describe("the draw view", () => {
  it("draws a board, keeps it across a reload and synchronises it with the cloud", async () => {
    const { page, problems } = await openDraw();
    await page.getByRole("button", { name: "Новая доска" }).click();
    await page.getByLabel("Название доски").fill("Схема сервиса");
    const canvas = page.locator(".board-canvas canvas.interactive");
    await canvas.waitFor();
    const box = await canvas.boundingBox();
    // the keys below are the editor's tool keys: the title field must let go of them
    await page.mouse.click(box.x + 60, box.y + 60);
    await page.keyboard.press("r");
    // clear of the style panel the editor shows along its left edge while a tool is chosen
    await page.mouse.move(box.x + 320, box.y + 150);
    await page.mouse.down();
    await page.mouse.move(box.x + 500, box.y + 260, { steps: 5 });
    await page.mouse.up();
    await page.keyboard.press("Escape");
    await page.keyboard.press("t");
    await page.mouse.click(box.x + 600, box.y + 320);
    await page.keyboard.type("Шлюз");
    await page.keyboard.press("Escape");
    await page.getByTestId("board-save-state").filter({ hasText: "Сохранено" }).waitFor();

    const [listed] = await storedBoards();
    const board = (await invoke(stack.core, "draw_store_read", { account: ACCOUNT, id: listed.id })).value;
    assert.equal(board.title, "Схема сервиса");
    const live = board.elements.filter((e) => !e.isDeleted);
    assert.deepEqual(live.map((e) => e.type).sort(), ["rectangle", "text"]);
    assert.equal(live.find((e) => e.type === "text").text, "Шлюз");

    await page.reload();
    await page.getByTestId("draw-view").waitFor();
    await page.locator(".materials-items .list-row", { hasText: "Схема сервиса" }).click();
    await page.locator(".board-canvas canvas.interactive").waitFor();
    await page.getByRole("button", { name: "Синхронизировать" }).click();
    await page.locator(".materials-sync", { hasText: "Синхронизировано" }).waitFor();
    const cloud = await (await fetch(`${stack.site.base}/api/draw/drawings/${listed.id}`, { headers: { Authorization: "Bearer seed" } })).json();
    assert.equal(cloud.title, "Схема сервиса");
    assert.ok(cloud.elements.some((e) => e.text === "Шлюз"), JSON.stringify(cloud.elements));
    // the memory search finds the board by its text
    const found = await invoke(stack.core, "memory_search", { account: ACCOUNT, query: "Шлюз" });
    assert.ok(JSON.stringify(found.value ?? found).includes(listed.id), JSON.stringify(found));
    await page.screenshot({ path: join(dir, "draw-view.png") });
    assert.deepEqual(problems, []);
    await page.close();
  });

  it("asks before a flow's first request and hands nothing to the core when the user says no", async () => {
    const { page, problems } = await openDraw();
    await page.locator(".materials-items .list-row", { hasText: "Схема сервиса" }).click();
    await page.getByRole("button", { name: "Сценарии" }).click();
    const panel = page.getByTestId("flows-panel");
    await panel.getByRole("button", { name: "Новый сценарий" }).click();
    await panel.getByLabel("Название сценария").fill("Проверка");
    await panel.getByLabel("Адрес").fill(`${stack.site.base}/api/flow-probe?from=board`);
    const before = (await stack.site.requests()).length;

    await panel.getByRole("button", { name: "Запустить" }).click();
    const dialog = page.getByRole("dialog", { name: "Запуск сценария" });
    await dialog.getByText(`GET ${stack.site.base}/api/flow-probe?from=board`).waitFor();
    await dialog.getByRole("button", { name: "Отмена" }).click();
    await panel.getByTestId("flow-run").filter({ hasText: "отменён" }).waitFor();
    assert.equal((await stack.site.requests()).slice(before).filter((r) => r.url?.includes("flow-probe")).length, 0);

    await panel.getByRole("button", { name: "Запустить" }).click();
    await dialog.getByRole("button", { name: "Отправить" }).click();
    await panel.getByTestId("flow-run").filter({ hasText: "Проверка" }).first().waitFor();
    await page.waitForFunction(() => document.querySelectorAll('[data-testid="flow-run"]').length === 2);
    const runs = await page.evaluate((key) => JSON.parse(localStorage.getItem(key)), `velquin-desktop.flow-runs:${ACCOUNT}:${(await storedBoards())[0].id}`);
    assert.equal(runs.length, 2);
    assert.deepEqual([runs[1].outcome, runs[1].steps], ["declined", []]);
    // agreed, the step reached the core, whose policy keeps flows off this computer's own addresses
    assert.equal(runs[0].outcome, "failed");
    assert.match(runs[0].steps[0].error, /адреса этого компьютера/);
    assert.equal((await stack.site.requests()).slice(before).filter((r) => r.url?.includes("flow-probe")).length, 0);
    assert.deepEqual(problems, []);
    await page.close();
  });

  it("shows a board's embedded page as a notice, and no frame of the app reaches another port of this computer", async () => {
    // some other server on this computer, which no frame of the app may load
    const hits = [];
    const other = createServer((req, res) => {
      hits.push(req.url);
      res.end("other");
    });
    await new Promise((done) => other.listen(0, "127.0.0.1", done));
    const elsewhere = `http://127.0.0.1:${other.address().port}`;
    try {
      const html = `<meta http-equiv="refresh" content="0;url=${elsewhere}/refresh"><img src="${elsewhere}/img"><p>загружено</p>`;
      const frame = {
        id: "embedded-page", type: "iframe", x: 40, y: 40, width: 400, height: 240, angle: 0, version: 2, versionNonce: 7,
        isDeleted: false, strokeColor: "#1e1e1e", backgroundColor: "transparent", fillStyle: "solid", strokeWidth: 2,
        strokeStyle: "solid", roughness: 1, opacity: 100, groupIds: [], frameId: null, roundness: null, seed: 11,
        boundElements: null, updated: 1, link: null, locked: false,
        customData: { generationData: { status: "done", html } },
      };
      const written = await invoke(stack.core, "draw_store_write", {
        account: ACCOUNT,
        board: { id: "board-with-page", title: "Доска со страницей", elements: [frame], appState: {}, files: {} },
      });
      assert.equal(written.ok, true, JSON.stringify(written));
      const { page, problems } = await openDraw();
      await page.locator(".materials-items .list-row", { hasText: "Доска со страницей" }).click();
      const shown = page.frameLocator(".board-canvas iframe.excalidraw__embeddable");
      await shown.getByText("Встроенная страница доски не открывается в приложении").waitFor();
      // a frame the page itself points at another port is refused by the policy, and says so
      const refused = await page.evaluate(
        (to) =>
          new Promise((done) => {
            document.addEventListener("securitypolicyviolation", (e) => done(e.effectiveDirective), { once: true });
            const probe = document.createElement("iframe");
            probe.src = to;
            document.body.append(probe);
          }),
        `${elsewhere}/probe`,
      );
      assert.equal(refused, "frame-src");
      // one pasted in brings its page along, and is held back the same way
      const box = await page.locator(".board-canvas canvas.interactive").boundingBox();
      // the editor takes a paste while it has the focus and the pointer is over its canvas
      await page.mouse.click(box.x + 500, box.y + 300);
      await page.evaluate((element) => {
        const data = new DataTransfer();
        data.setData("text/plain", JSON.stringify({ type: "excalidraw/clipboard", elements: [element], files: {} }));
        document.dispatchEvent(new ClipboardEvent("paste", { clipboardData: data, bubbles: true }));
      }, { ...frame, id: "pasted-page" });
      await page.waitForFunction(() => document.querySelectorAll(".board-canvas iframe.excalidraw__embeddable").length === 2);
      // the editor writes the frame's document from the element: the notice, not the page
      await page.waitForFunction(
        (notice) => [...document.querySelectorAll(".board-canvas iframe.excalidraw__embeddable")].every((f) => f.srcdoc.includes(notice)),
        "Встроенная страница доски не открывается в приложении",
      );
      assert.deepEqual(hits, []);
      // the pages themselves are kept with the board as they came, once the paste is saved
      const storedPages = async () =>
        (await invoke(stack.core, "draw_store_read", { account: ACCOUNT, id: "board-with-page" })).value.elements.filter(
          (e) => e.type === "iframe" && !e.isDeleted,
        );
      let pages = await storedPages();
      for (let tries = 0; pages.length < 2 && tries < 300; tries++) {
        await page.getByTestId("board-save-state").filter({ hasText: "Сохранено" }).waitFor();
        pages = await storedPages();
      }
      assert.equal(pages.length, 2, JSON.stringify(pages));
      for (const kept of pages) assert.deepEqual(kept.customData, { generationData: { status: "done", html } });
      assert.deepEqual(problems, []);
      await page.close();
    } finally {
      other.close();
    }
  });
});
