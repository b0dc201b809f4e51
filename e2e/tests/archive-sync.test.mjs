// Notes in the trash and their sync with the notes cloud of the fake site, through the real core.
import { after, before, describe, it } from "node:test";
import assert from "node:assert/strict";
import { join } from "node:path";
import { SEEN_RELEASE, SIGNED_IN, ensureArtifacts, invoke, launchBrowser, seedStorage, startCore, startFakeSite } from "./harness.mjs";

const ACCOUNT = SIGNED_IN.user.id;
const TOKEN = { access_token: "e2e-notes-token", token_type: "Bearer", refreshable: false };
const dir = ensureArtifacts();
let site;
let core;
let browser;

before(async () => {
  site = await startFakeSite();
  core = await startCore({ VELQUIN_NOTES_URL: `${site.base}/api/notes`, VELQUIN_DRAW_API_URL: `${site.base}/api/draw` });
  browser = await launchBrowser();
  const saved = await invoke(core, "secure_store_set", {
    payload: { key: "velquin.authSession.token", value: JSON.stringify(TOKEN), account: ACCOUNT },
  });
  assert.equal(saved.ok, true, JSON.stringify(saved));
});

after(async () => {
  await browser?.close();
  await core?.stop();
  await site?.stop();
});

/** A note synchronised earlier, now in the trash: in the core's store and in the cloud. */
async function seedSyncedNote(id, title) {
  const cloudNote = { id, title, content: `Текст: ${title}`, revision: 2, isDeleted: true, deletedAt: Date.UTC(2026, 11, 10) };
  const put = await fetch(`${site.base}/api/notes/${id}`, {
    method: "PUT",
    headers: { Authorization: "Bearer seed", "Content-Type": "application/json" },
    body: JSON.stringify(cloudNote),
  });
  assert.equal(put.status, 200);
  const written = await invoke(core, "notes_store_write", {
    account: ACCOUNT,
    note: { ...cloudNote, syncedRevision: 2, syncedAt: Date.UTC(2026, 11, 11) },
  });
  assert.equal(written.ok, true, JSON.stringify(written));
}

const cloudNotes = async () => (await (await fetch(`${site.base}/api/notes`, { headers: { Authorization: "Bearer seed" } })).json()).items;

async function openTrashNotes(storage = {}) {
  const page = await browser.context.newPage();
  const problems = [];
  page.on("pageerror", (e) => problems.push(e.message));
  await seedStorage(page, {
    ...SEEN_RELEASE,
    velquin_desktop_state: { ...SIGNED_IN, authSession: { provider: "velquin", authenticatedAt: Date.now(), token: null } },
    ...storage,
  });
  await page.goto(core.url);
  await page.locator(".sidebar-search input").waitFor();
  await page.keyboard.press("Control+Comma");
  await page.locator('.settings-nav [data-section="trash"]').click();
  const group = page.locator('.settings-section[data-section="trash"] .archive-group', { hasText: "Удалённые заметки" });
  await group.locator(".archive-head").click();
  return { page, problems, group };
}

describe("notes in the trash", () => {
  it("deleting a synchronised note for good deletes it in the cloud too", async () => {
    await seedSyncedNote("n-forever", "Старая заметка");
    assert.ok((await cloudNotes()).some((n) => n.id === "n-forever"));
    const { page, problems, group } = await openTrashNotes();
    const row = group.locator(".archive-row", { hasText: "Старая заметка" });
    await row.waitFor();
    await row.getByRole("button", { name: "Удалить навсегда" }).click();
    await row.getByRole("button", { name: "Удалить навсегда?" }).click();
    await group.getByText("Корзина пуста").waitFor();
    await page.screenshot({ path: join(dir, "trash-notes-synced.png") });

    assert.deepEqual(await cloudNotes(), []);
    const stored = await invoke(core, "notes_store_read", { account: ACCOUNT, id: "n-forever" });
    assert.deepEqual(stored, { ok: true, value: null });
    const deletes = (await site.requests()).filter((r) => r.method === "DELETE" && r.path === "/api/notes/n-forever");
    assert.equal(deletes.length, 1);
    assert.equal(deletes[0].headers.authorization, "Bearer e2e-notes-token");
    assert.equal(await group.locator(".error-text").count(), 0);
    assert.deepEqual(problems, []);
    await page.close();
  });

  it("with notes sync off, a batch sends no notes request and still synchronises boards", async () => {
    await seedSyncedNote("n-kept", "Заметка без синхронизации");
    const { page, problems, group } = await openTrashNotes({ velquin_desktop_settings_v1: { version: 3, sync: { notes: false, draw: true } } });
    const row = group.locator(".archive-row", { hasText: "Заметка без синхронизации" });
    await row.waitFor();
    const before = (await site.requests()).length;
    await row.getByRole("button", { name: "Восстановить" }).click();
    await group.getByText("Корзина пуста").waitFor();

    const sent = (await site.requests()).slice(before);
    assert.deepEqual(sent.filter((r) => r.path.startsWith("/api/notes")), []);
    assert.ok(sent.some((r) => r.method === "GET" && r.path === "/api/draw/drawings"), JSON.stringify(sent.map((r) => r.path)));
    const stored = await invoke(core, "notes_store_read", { account: ACCOUNT, id: "n-kept" });
    assert.equal(stored.value.isDeleted, undefined);
    assert.equal(stored.value.revision, 3);
    assert.equal(stored.value.syncedRevision, 2);
    assert.ok((await cloudNotes()).find((n) => n.id === "n-kept").isDeleted);
    assert.deepEqual(problems, []);
    await page.close();
  });
});
