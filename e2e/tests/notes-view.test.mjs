// The notes view in Chromium against the real core and the notes cloud of the fake site: a note is
// written, saved in the core's store, still there after a reload, and synchronised; a hostile note
// from the cloud shows as inert text; a photo found through the core's photo search goes into a note.
import { createServer } from "node:http";
import { after, before, describe, it } from "node:test";
import assert from "node:assert/strict";
import { join } from "node:path";
import { ensureArtifacts, invoke } from "./harness.mjs";
import { ACCOUNT, openView, startCloudStack } from "./cloud-views.mjs";

const dir = ensureArtifacts();
const PNG = "data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==";
let stack;
let photos;
const searches = [];

before(async () => {
  // the photo service: two pictures for any search, one of them an address a note may not hold
  photos = createServer((req, res) => {
    searches.push(new URL(req.url, "http://x"));
    res.setHeader("Content-Type", "application/json");
    res.end(JSON.stringify({ total_pages: 1, results: [{ id: "p1", alt_description: "красная машина", urls: { thumb: PNG, regular: PNG }, user: { name: "Анна" } }, { id: "p2", urls: { regular: "javascript:alert(1)" } }] }));
  });
  await new Promise((r) => photos.listen(0, "127.0.0.1", r));
  stack = await startCloudStack("e2e-notes-view", { VELQUIN_UNSPLASH_URL: `http://127.0.0.1:${photos.address().port}` });
});

after(async () => {
  await stack?.stop();
  await new Promise((r) => photos?.close(r));
});

const cloud = async (path) => (await fetch(`${stack.site.base}${path}`, { headers: { Authorization: "Bearer seed" } })).json();
const openNotes = () => openView(stack, "notes", "notes-view");

describe("the notes view", () => {
  it("writes a note, keeps it across a reload and synchronises it with the cloud", async () => {
    const { page, problems } = await openNotes();
    await page.getByRole("button", { name: "Новая заметка" }).click();
    await page.getByLabel("Заголовок заметки").fill("Планы на неделю");
    const body = page.locator(".note-body");
    await body.click();
    await page.keyboard.type("Купить хлеб");
    await page.getByRole("button", { name: "Жирный" }).click();
    await page.keyboard.type(" срочно");
    await page.getByTestId("note-save-state").filter({ hasText: "Сохранено" }).waitFor();
    assert.equal(await page.getByTestId("view-title").textContent(), "Планы на неделю");

    await page.reload();
    await page.getByTestId("notes-view").waitFor();
    await page.locator(".materials-items .list-row", { hasText: "Планы на неделю" }).click();
    await page.locator(".note-body strong", { hasText: "срочно" }).waitFor();
    assert.match(await body.innerHTML(), /Купить хлеб/);

    await page.getByRole("button", { name: "Синхронизировать" }).click();
    await page.locator(".materials-sync", { hasText: "Синхронизировано" }).waitFor();
    const listed = (await cloud("/api/notes")).items;
    const pushed = listed.find((n) => n.title === "Планы на неделю");
    assert.ok(pushed, JSON.stringify(listed));
    assert.match(pushed.content, /Купить хлеб<strong> срочно<\/strong>/);
    const stored = await invoke(stack.core, "notes_store_read", { account: ACCOUNT, id: pushed.id });
    assert.equal(stored.value.syncedRevision, stored.value.revision);
    // the memory search finds the note by a word of its text
    const found = await invoke(stack.core, "memory_search", { account: ACCOUNT, query: "хлеб" });
    assert.ok(JSON.stringify(found.value ?? found).includes(pushed.id), JSON.stringify(found));
    await page.screenshot({ path: join(dir, "notes-view.png") });
    assert.deepEqual(problems, []);
    await page.close();
  });

  it("gives the new note the typing: its title, then its text after Enter, as one note", async () => {
    const { page, problems } = await openNotes();
    const rows = page.locator(".materials-items .list-row");
    await page.locator(".materials-list", { hasText: "Загрузка…" }).waitFor({ state: "detached" });
    const before = await rows.count();
    await page.getByRole("button", { name: "Новая заметка" }).click();
    // typed at once, as a person goes on typing after the press
    await page.keyboard.type("Список покупок");
    await page.keyboard.press("Enter");
    await page.keyboard.type("молоко, хлеб");
    await page.getByTestId("note-save-state").filter({ hasText: "Сохранено" }).waitFor();
    await rows.filter({ hasText: "Список покупок" }).waitFor();
    assert.equal(await rows.count(), before + 1, "one note was made");
    assert.equal(await page.getByLabel("Заголовок заметки").inputValue(), "Список покупок");
    assert.equal(await page.locator(".note-body").innerText(), "молоко, хлеб");
    const stored = (await invoke(stack.core, "notes_store_list", { account: ACCOUNT })).value;
    const made = stored.filter((n) => n.title === "Список покупок");
    assert.equal(made.length, 1, JSON.stringify(stored));
    assert.deepEqual(problems, []);
    await page.close();
  });

  it("puts a photo from the photo search into a note and keeps it", async () => {
    const { page, problems } = await openNotes();
    await page.getByRole("button", { name: "Новая заметка" }).click();
    await page.getByLabel("Заголовок заметки").fill("С картинкой");
    await page.getByRole("button", { name: "Вставить фото" }).click();
    const dialog = page.getByRole("dialog", { name: "Поиск фото" });
    await dialog.getByLabel("Что найти").fill("  красная машина ");
    await dialog.getByRole("button", { name: "Найти" }).click();
    const found = dialog.locator(".photo-results button");
    await found.first().waitFor();
    assert.equal(await found.count(), 1, "the picture with a script address is not offered");
    const search = searches.at(-1);
    assert.equal(search.pathname, "/napi/search/photos");
    assert.deepEqual([search.searchParams.get("query"), search.searchParams.get("per_page"), search.searchParams.get("page")], ["красная машина", "30", "1"]);
    await found.first().click();
    await dialog.waitFor({ state: "detached" });
    await page.locator('.note-body img[alt="красная машина"]').waitFor();
    await page.getByTestId("note-save-state").filter({ hasText: "Сохранено" }).waitFor();

    await page.reload();
    await page.getByTestId("notes-view").waitFor();
    await page.locator(".materials-items .list-row", { hasText: "С картинкой" }).click();
    const img = page.locator(".note-body img");
    await img.waitFor();
    assert.equal(await img.getAttribute("src"), PNG);
    assert.equal(await img.getAttribute("title"), "Анна");
    assert.deepEqual(problems, []);
    await page.close();
  });

  it("shows a hostile note from the cloud as inert text", async () => {
    const hostile = {
      id: "n-hostile",
      title: "Подарок",
      revision: 1,
      content:
        `<p>Привет</p><img src="x" onerror="window.__pwned='img'"><script>window.__pwned='script'</script>` +
        `<svg onload="window.__pwned='svg'"><circle r="5"/></svg><a href="javascript:window.__pwned='link'">ссылка</a>` +
        `<iframe src="javascript:parent.__pwned='frame'"></iframe><p onmouseover="window.__pwned='hover'">наведи</p>`,
    };
    const put = await fetch(`${stack.site.base}/api/notes/${hostile.id}`, {
      method: "PUT",
      headers: { Authorization: "Bearer seed", "Content-Type": "application/json" },
      body: JSON.stringify(hostile),
    });
    assert.equal(put.status, 200);
    const { page, problems } = await openNotes();
    await page.locator(".materials-items .list-row", { hasText: "Подарок" }).click();
    const body = page.locator(".note-body");
    await body.getByText("Привет").waitFor();
    await body.getByText("ссылка").click();
    await body.getByText("наведи").hover();
    assert.equal(await page.evaluate(() => window.__pwned ?? null), null);
    assert.equal(await body.locator("script, svg, iframe, [onerror], [onload], [onmouseover]").count(), 0);
    assert.equal(await body.locator("a[href]").count(), 0);
    assert.ok(page.url().startsWith(stack.core.origin), page.url());
    assert.deepEqual(problems, []);
    await page.close();
  });
});
