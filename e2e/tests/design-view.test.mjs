// The design view in Chromium against the real core and the design files service of the fake
// site: the files show with their previews, and can be duplicated, imported and moved to the trash.
import { after, before, describe, it } from "node:test";
import assert from "node:assert/strict";
import { join } from "node:path";
import { SIGNED_IN, ensureArtifacts, invoke, launchBrowser, seedStorage, startCore, startFakeSite } from "./harness.mjs";

const ACCOUNT = SIGNED_IN.user.id;
const TOKEN = { access_token: "e2e-design-view", token_type: "Bearer", refreshable: false };
const dir = ensureArtifacts();
let site;
let core;
let browser;

before(async () => {
  site = await startFakeSite();
  core = await startCore({ VELQUIN_DESIGN_FILES_URL: `${site.base}/api/design/files` });
  browser = await launchBrowser();
  const saved = await invoke(core, "secure_store_set", {
    payload: { key: "velquin.authSession.token", value: JSON.stringify(TOKEN), account: ACCOUNT },
  });
  assert.equal(saved.ok, true, JSON.stringify(saved));
  const seeded = await fetch(`${site.base}/__control/design-files`, {
    method: "POST",
    headers: { "Content-Type": "application/json" },
    body: JSON.stringify([
      { id: "f-landing", title: "Лендинг", contentBase64: Buffer.from("{}").toString("base64") },
      { id: "f-old", title: "Старый макет", status: "Trash" },
    ]),
  });
  assert.equal(seeded.status, 200);
});

after(async () => {
  await browser?.close();
  await core?.stop();
  await site?.stop();
});

const serviceFiles = async (scope) =>
  (await (await fetch(`${site.base}/api/design/files?scope=${scope}`, { headers: { Authorization: "Bearer seed" } })).json()).files;

describe("the design view", () => {
  it("lists the service's files with previews, duplicates, imports and trashes them", async () => {
    const page = await browser.context.newPage();
    const problems = [];
    page.on("pageerror", (e) => problems.push(e.message));
    await seedStorage(page, {
      "velquin-desktop.whats-new.v1": "0.0.16@2026-12-01",
      velquin_desktop_state: { ...SIGNED_IN, authSession: { provider: "velquin", authenticatedAt: Date.now(), token: null } },
      velquin_desktop_settings_v1: { design: { syncEnabled: true } },
    });
    await page.goto(core.url);
    await page.locator('.rail [data-service="design"]').click();
    const view = page.getByTestId("design-view");
    const card = (title) => view.locator(".design-card", { has: page.locator(".design-name", { hasText: new RegExp(`^${title}$`) }) });
    await card("Лендинг").waitFor();
    await card("Лендинг").locator(".design-preview img").waitFor();
    assert.equal(await card("Старый макет").count(), 0, "a file in the trash is not listed");
    // no design editor in this build: opening is offered only where the editor exists
    await view.getByText("Редактор макетов в этой сборке не установлен", { exact: false }).waitFor();
    assert.equal(await card("Лендинг").getByRole("button", { name: "Открыть" }).isDisabled(), true);

    await card("Лендинг").getByRole("button", { name: "Дублировать" }).click();
    await card("Лендинг \\(копия\\)").waitFor();

    await view.getByLabel("Файл макета").setInputFiles({ name: "Баннер.fig", mimeType: "application/octet-stream", buffer: Buffer.from("banner") });
    await card("Баннер").waitFor();

    await card("Лендинг").getByRole("button", { name: "В корзину" }).click();
    await card("Лендинг").waitFor({ state: "detached" });
    const trash = (await serviceFiles("trash")).map((f) => f.title).sort();
    assert.deepEqual(trash, ["Лендинг", "Старый макет"]);
    const all = (await serviceFiles("all")).filter((f) => f.status !== "Trash").map((f) => f.title).sort();
    assert.deepEqual(all, ["Баннер", "Лендинг (копия)"]);
    await page.screenshot({ path: join(dir, "design-view.png") });
    assert.deepEqual(problems, []);
    await page.close();
  });
});
