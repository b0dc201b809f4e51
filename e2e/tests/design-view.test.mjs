// The design view in Chromium against the real core and the design files service of the fake
// site: the files show with their previews, and can be duplicated, imported and moved to the trash.
import { after, before, describe, it } from "node:test";
import assert from "node:assert/strict";
import { join } from "node:path";
import { ensureArtifacts } from "./harness.mjs";
import { openView, startCloudStack } from "./cloud-views.mjs";

const dir = ensureArtifacts();
let stack;

before(async () => {
  stack = await startCloudStack("e2e-design-view");
  const seeded = await fetch(`${stack.site.base}/__control/design-files`, {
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
  await stack?.stop();
});

const serviceFiles = async (scope) =>
  (await (await fetch(`${stack.site.base}/api/design/files?scope=${scope}`, { headers: { Authorization: "Bearer seed" } })).json()).files;

describe("the design view", () => {
  it("lists the service's files with previews, duplicates, imports and trashes them", async () => {
    const { page, problems } = await openView(stack, "design", "design-view", { velquin_desktop_settings_v1: { design: { syncEnabled: true } } });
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
