// A Codex turn in the chat, against the real core and the real Codex CLI (testing/codex-peer) on
// the loopback model stand-in: the user picks a Codex model, asks for a command, approves it in the
// dialog, and the answer with the command's outcome arrives.
import { after, before, describe, it } from "node:test";
import assert from "node:assert/strict";
import { spawn, spawnSync } from "node:child_process";
import { chmodSync, existsSync, mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { SIGNED_IN, ensureArtifacts, invoke, launchBrowser, makeCoreHome, openChatWithModel, seedStorage, signedInWithLocalModels, startCore } from "./harness.mjs";

const root = resolve(dirname(fileURLToPath(import.meta.url)), "../..");
const peer = join(root, "testing/codex-peer/node_modules/.bin/codex");

let browser;
let model;
let scratch;
let wrapper;

function startModel() {
  const child = spawn("node", [join(root, "testing/fake-codex/model-api.mjs")], { stdio: ["pipe", "pipe", "inherit"] });
  return new Promise((resolvePort, reject) => {
    let out = "";
    child.stdout.on("data", (d) => {
      out += d;
      const m = /PORT (\d+)/.exec(out);
      if (m) resolvePort({ child, base: `http://127.0.0.1:${m[1]}` });
    });
    child.on("exit", (code) => reject(new Error(`the model stand-in exited with ${code}`)));
  });
}

before(async () => {
  if (!existsSync(peer)) return;
  scratch = mkdtempSync(join(tmpdir(), "velquin-e2e-codex-"));
  mkdirSync(join(scratch, "codex-home"));
  // The CLI puts its sandbox helper in its home and refuses to where the home is inside the
  // temporary folder, as this one is: it gets a temporary folder of its own beside the home.
  mkdirSync(join(scratch, "codex-tmp"));
  model = await startModel();
  wrapper = join(scratch, "codex");
  writeFileSync(
    wrapper,
    `#!/bin/sh\nexport TMPDIR='${join(scratch, "codex-tmp")}'\nexec '${peer}' -c model_provider='"loopback"' ` +
      `-c 'model_providers.loopback={name="loopback",base_url="${model.base}/v1",wire_api="responses"}' ` +
      `-c 'model="test-model"' "$@"\n`,
  );
  chmodSync(wrapper, 0o755);
  const env = { ...process.env, CODEX_HOME: join(scratch, "codex-home"), HOME: scratch };
  const login = spawnSync(wrapper, ["login", "--with-api-key"], { input: "sk-e2e-0123456789\n", env });
  assert.equal(login.status, 0, String(login.stderr));
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  model?.child.stdin.end();
  model?.child.kill();
  if (scratch) rmSync(scratch, { recursive: true, force: true });
});

describe("a Codex turn in the chat", () => {
  it("asks to run a command, runs it once approved and finishes with its outcome", { skip: !existsSync(peer) && "the Codex CLI is not installed" }, async () => {
    const dir = ensureArtifacts();
    const home = makeCoreHome("velquin-e2e-codex-core-");
    const core = await startCore({ VELQUIN_CODEX_BINARY: wrapper, CODEX_HOME: join(scratch, "codex-home") }, { home });
    const page = await browser.context.newPage();
    try {
      const status = await invoke(core, "codex_check_status");
      assert.equal(status.value.loggedIn, true, status.value.message);
      const models = await invoke(core, "codex_list_models");
      assert.ok(models.ok && models.value.length > 0, JSON.stringify(models));
      const name = models.value[0].displayName ?? models.value[0].id;

      // Codex models are listed when the network is allowed and the Codex provider is on
      const storage = signedInWithLocalModels("http://127.0.0.1:9");
      storage.velquin_desktop_settings_v1.capabilities.networkAccess = true;
      storage[`velquin_desktop_model_providers_v1:${SIGNED_IN.user.id}`].codex = { enabled: true };
      await seedStorage(page, storage);
      await openChatWithModel(page, core.url, name);
      await page.getByTestId("composer-input").fill("run: uname -s");
      await page.getByTestId("composer-send").click();

      const dialog = page.getByRole("dialog", { name: "Требуется подтверждение" });
      await dialog.waitFor({ timeout: 60_000 });
      assert.match(await dialog.locator(".approval-command").textContent(), /uname -s/);
      await page.screenshot({ path: join(dir, "codex-turn-approval.png") });
      await dialog.getByRole("button", { name: "Разрешить один раз" }).click();

      const answer = page.getByTestId("message-assistant").last();
      await answer.filter({ hasText: "Готово: Process exited with code 0" }).waitFor({ timeout: 60_000 }).catch(async (error) => {
        await page.screenshot({ path: join(dir, "codex-turn-failed.png") });
        throw new Error(`no answer with the command's outcome; the last answer reads: ${await answer.textContent().catch(() => null)}`, { cause: error });
      });
      await page.locator('[data-testid="message-assistant"][data-streaming]').waitFor({ state: "detached", timeout: 60_000 });
      await page.screenshot({ path: join(dir, "codex-turn.png") });
      assert.equal(await dialog.count(), 0);
    } finally {
      await page.close();
      await core.stop();
      rmSync(home, { recursive: true, force: true });
    }
  });
});
