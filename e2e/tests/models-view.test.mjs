// The models view in Chromium against the real core and the release stand-in: a new user installs
// the local runtime from the view, sees the download's progress and the runtime running, and the
// installed files are the release's own.
import { after, before, describe, it } from "node:test";
import assert from "node:assert/strict";
import { createHash } from "node:crypto";
import { existsSync, readFileSync } from "node:fs";
import { join } from "node:path";
import { SEEN_RELEASE, SIGNED_IN, ensureArtifacts, launchBrowser, reservePort, seedStorage, startCore, startRuntimeReleases } from "./harness.mjs";

const dir = ensureArtifacts();
let releases, core, browser, runtimePort;

before(async () => {
  releases = await startRuntimeReleases();
  runtimePort = await reservePort();
  core = await startCore({
    VELQUIN_RUNTIME_DOWNLOAD_URL: `${releases.base}/desktop/download/runtime`,
    VELQUIN_RUNTIME_MANIFEST_URL: `${releases.base}/release-manifests`,
  });
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await core?.stop();
  await releases?.stop();
});

const sha256 = (path) => createHash("sha256").update(readFileSync(path)).digest("hex");

describe("the models view", () => {
  it("installs the runtime with its progress and shows it running", async () => {
    const page = await browser.context.newPage();
    const problems = [];
    page.on("pageerror", (e) => problems.push(e.message));
    await seedStorage(page, {
      ...SEEN_RELEASE,
      velquin_desktop_state: SIGNED_IN,
      // not started with the app: left on, the first start would install the runtime by itself
      velquin_desktop_settings_v1: { runtime: { baseUrl: `http://127.0.0.1:${runtimePort}`, compute: "cpu", autoStart: false } },
    });
    await page.goto(core.url);
    await page.locator('.rail [data-service="models"]').click();
    const card = page.getByTestId("runtime-card");
    await card.getByTestId("runtime-state").filter({ hasText: "Не установлен" }).waitFor();

    await card.getByRole("button", { name: "Установить runtime" }).click();
    await card.getByTestId("runtime-install-progress").waitFor();
    await card.getByTestId("runtime-state").filter({ hasText: "Работает" }).waitFor({ timeout: 60_000 });
    await page.screenshot({ path: join(dir, "models-view-installed.png") });

    // the files in place are the manifest's artifacts, and the running runtime answers on its port
    const manifest = await (await fetch(`${releases.base}/release-manifests/stable.json`)).json();
    const digest = (tail) => manifest.artifacts.find((a) => a.url.endsWith(tail)).sha256;
    const bin = join(core.home, ".quorvanta", "bin");
    assert.equal(sha256(join(bin, "quorvanta-runtime")), digest("runtime-cpu"));
    assert.equal(sha256(join(bin, "quorvanta-worker")), digest("worker-cpu"));
    assert.equal(JSON.parse(readFileSync(join(bin, "runtime-version.json"), "utf8")).version, manifest.runtimeVersion);
    assert.equal(existsSync(join(bin, "quorvanta-runtime.download")), false);
    assert.equal((await fetch(`http://127.0.0.1:${runtimePort}/api/system`)).ok, true);

    // installed, the view offers what a running runtime can do, and no second install
    await card.getByRole("button", { name: "Остановить" }).waitFor();
    assert.equal(await card.getByRole("button", { name: "Установить runtime" }).count(), 0);

    // the browser has no save dialog: the diagnostics report goes where the user types, checked by the core
    await card.getByRole("button", { name: "Диагностика" }).click();
    await card.getByTestId("runtime-diagnostics").filter({ hasText: "Запуск runtime пройден" }).waitFor({ timeout: 120_000 });
    await card.getByRole("button", { name: "Сохранить отчёт" }).click();
    const field = card.getByTestId("diagnostics-save-path");
    const saveTo = async (typed) => {
      await field.getByRole("textbox").fill(typed);
      await field.getByRole("button", { name: "Сохранить", exact: true }).click();
    };
    await saveTo("reports/r.zip");
    await field.getByRole("alert").filter({ hasText: "Укажите полный путь, от корня" }).waitFor();
    await saveTo(core.home);
    const report = join(core.home, "quorvanta-runtime-diagnostics.zip");
    await card.getByTestId("diagnostics-saved").filter({ hasText: `Отчёт сохранён: ${report}` }).waitFor();
    assert.equal(readFileSync(report).subarray(0, 2).toString(), "PK");
    // a second save to the same place is refused and the first report stays
    await card.getByRole("button", { name: "Сохранить отчёт" }).click();
    await saveTo(core.home);
    await field.getByRole("alert").filter({ hasText: `Файл уже есть: ${report}. Укажите другое имя.` }).waitFor();
    await page.screenshot({ path: join(dir, "models-view-diagnostics-saved.png") });
    assert.deepEqual(problems, []);
    await page.close();
  });
});
