// Dictation as a user meets it: the composer's microphone key, the core's recognizer listening on
// a private PulseAudio server, and a phrase spoken by espeak-ng played into it.
import { after, before, describe, it } from "node:test";
import assert from "node:assert/strict";
import { spawn, spawnSync } from "node:child_process";
import { existsSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { SEEN_RELEASE, SIGNED_IN, ensureArtifacts, invoke, launchBrowser, seedStorage, startCore } from "./harness.mjs";

const dir = mkdtempSync(join(tmpdir(), "velquin-e2e-pulse-"));
const pulseEnv = {
  PULSE_SERVER: `unix:${join(dir, "native")}`,
  PULSE_RUNTIME_PATH: join(dir, "run"),
  PULSE_STATE_PATH: join(dir, "state"),
  PULSE_COOKIE: join(dir, "cookie"),
};
let pulse;
let core;
let browser;
const artifacts = ensureArtifacts();

function run(program, args) {
  const r = spawnSync(program, args, { stdio: ["ignore", "ignore", "pipe"] });
  if (r.status !== 0) throw new Error(`${program} failed: ${r.stderr}`);
}

async function startPulse() {
  writeFileSync(
    join(dir, "default.pa"),
    `load-module module-native-protocol-unix auth-anonymous=1 socket=${join(dir, "native")}\n` +
      "load-module module-null-sink sink_name=speaker sink_properties=device.description=Test-Speaker\n" +
      "set-default-source speaker.monitor\n",
  );
  const child = spawn(
    "pulseaudio",
    ["-n", "-F", join(dir, "default.pa"), "--daemonize=no", "--exit-idle-time=-1", "--use-pid-file=false", `--log-target=file:${join(dir, "log")}`],
    { env: { ...process.env, ...pulseEnv }, stdio: "ignore" },
  );
  for (let i = 0; i < 200 && !existsSync(join(dir, "native")); i++) await new Promise((r) => setTimeout(r, 50));
  return child;
}

const play = (wav) =>
  new Promise((resolve) => spawn("paplay", [wav], { env: { ...process.env, ...pulseEnv }, stdio: "ignore" }).on("exit", resolve));

before(async () => {
  run("espeak-ng", ["-v", "en-us", "-s", "150", "-w", join(dir, "voice.wav"), "i want to go home"]);
  run("sox", [join(dir, "voice.wav"), "-r", "16000", "-c", "1", "-b", "16", "-e", "signed-integer", join(dir, "phrase.wav"), "pad", "0.5", "1.0"]);
  pulse = await startPulse();
  core = await startCore(pulseEnv);
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await core?.stop();
  pulse?.kill("SIGTERM");
  rmSync(dir, { recursive: true, force: true });
});

async function openComposer(language) {
  const page = await browser.context.newPage();
  const problems = [];
  page.on("pageerror", (e) => problems.push(e.message));
  const settings = { general: { language } };
  await seedStorage(page, { velquin_desktop_state: SIGNED_IN, ...SEEN_RELEASE, velquin_desktop_settings_v1: settings });
  await page.goto(core.url);
  await page.locator("[data-testid=composer-input]").waitFor();
  return { page, problems };
}

describe("dictation in the composer", () => {
  it("turns speech into text in the field, shown as it is heard, and stops on the key", async () => {
    const { page, problems } = await openComposer("en");
    const key = page.locator("[data-testid=dictation]");
    await key.click();
    assert.equal(await key.getAttribute("aria-pressed"), "true");
    const field = page.locator("[data-testid=composer-input]");
    // the recognizer loads its model after the key is pressed: a phrase played before it
    // listens is heard only in part, so the phrase is played again until the field holds it
    const heard = () => page.evaluate(() => /\bwant to go\b/.test(document.querySelector("[data-testid=composer-input]")?.value ?? ""));
    for (let i = 0; i < 6 && !(await heard()); i++) {
      await play(join(dir, "phrase.wav"));
      await page.waitForFunction(() => /\bwant to go\b/.test(document.querySelector("[data-testid=composer-input]")?.value ?? ""), null, { timeout: 6000 }).catch(() => undefined);
    }
    const text = await field.inputValue();
    assert.match(text, /\bwant to go\b/, `the field holds "${text}"`);
    await page.screenshot({ path: join(artifacts, "dictation-composer.png") });
    await key.click();
    await page.waitForFunction(() => document.querySelector("[data-testid=dictation]")?.getAttribute("aria-pressed") === "false");
    assert.deepEqual(problems, []);
    await page.close();
  });

  it("says so when the interface's language has no recognition model", async () => {
    // a session left by a failed step before would make this start a no-op
    await invoke(core, "dictation_stop");
    const { page } = await openComposer("ru");
    await page.locator("[data-testid=dictation]").click();
    // the core ends the last test's recognizer before it takes this start: slow on a loaded machine
    await page.locator(".dictation-error").waitFor({ timeout: 90_000 });
    assert.equal(await page.locator(".dictation-error").textContent(), "Для языка интерфейса не установлена модель распознавания речи");
    assert.equal(await page.locator("[data-testid=dictation]").getAttribute("aria-pressed"), "false");
    await page.close();
  });
});
