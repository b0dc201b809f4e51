// A first e-mail sign-in through the real page and core survives a restart: the program keeps
// its data folders and port (so the page keeps its storage), and the secrets live in a real
// gnome-keyring-daemon on a private session bus, as on a user's desktop.
import { after, before, describe, it } from "node:test";
import assert from "node:assert/strict";
import { spawn, spawnSync } from "node:child_process";
import { mkdirSync, mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { SEEN_RELEASE, coreAddress, launchBrowser, reservePort, seedStorage, startFakeSite, signInWithEmailCode } from "./harness.mjs";

const TOKEN_SECRET = "velquin.authSession.token";
let home;
let bus;
let site;
let browser;

function folders() {
  return {
    HOME: home,
    XDG_CONFIG_HOME: join(home, "config"),
    XDG_DATA_HOME: join(home, "data"),
    XDG_CACHE_HOME: join(home, "cache"),
    XDG_STATE_HOME: join(home, "state"),
    XDG_RUNTIME_DIR: join(home, "runtime"),
  };
}

function startBus() {
  const child = spawn("dbus-daemon", ["--session", "--nofork", "--nopidfile", "--print-address=1"], {
    stdio: ["ignore", "pipe", "inherit"],
  });
  return new Promise((resolveBus, reject) => {
    let out = "";
    child.stdout.on("data", (d) => {
      out += d;
      const line = out.split("\n")[0];
      if (out.includes("\n")) resolveBus({ address: line.trim(), child });
    });
    child.on("exit", (code) => reject(new Error(`dbus-daemon exited with ${code}`)));
  });
}

function startKeyring(address) {
  // The login keyring is made with a throwaway password: an empty one is refused headless.
  const r = spawnSync("gnome-keyring-daemon", ["--unlock", "--components=secrets"], {
    input: "velquin-test",
    env: { ...process.env, ...folders(), DBUS_SESSION_BUS_ADDRESS: address },
  });
  if (r.status !== 0) throw new Error(`gnome-keyring-daemon failed: ${r.stderr}`);
}

// The core with the same folders and port each time.
async function startCore(port) {
  const env = {
    ...process.env,
    ...folders(),
    DBUS_SESSION_BUS_ADDRESS: bus.address,
    DBUS_SYSTEM_BUS_ADDRESS: "unix:path=/nonexistent/velquin-e2e-bus",
    VELQUIN_AUTH_CONFIG_URL: `${site.base}/.well-known/velquin-desktop-auth.json`,
    VELQUIN_ID_API_BASE_URL: `${site.base}/api/id`,
    VELQUIN_UPDATER_ENDPOINT: "http://127.0.0.1:9/desktop/updates/latest.json",
    VELQUIN_NOTES_URL: "http://127.0.0.1:9/api/notes",
    VELQUIN_DRAW_API_URL: "http://127.0.0.1:9/api/draw",
    VELQUIN_DESIGN_FILES_URL: "http://127.0.0.1:9/api/design/files",
  };
  delete env.DISPLAY;
  delete env.WAYLAND_DISPLAY;
  const binary = process.env.VELQUIN_BINARY;
  assert.ok(binary, "VELQUIN_BINARY names the build under test");
  const child = spawn(binary, ["--browser", "--port", String(port)], { env, stdio: ["ignore", "pipe", "pipe"] });
  const { url, stderr } = await coreAddress(child);
  const u = new URL(url);
  return {
    url,
    origin: u.origin,
    port: Number(u.port),
    async invoke(cmd, args = {}) {
      const res = await fetch(`${u.origin}/__bridge/invoke`, {
        method: "POST",
        headers: { "Content-Type": "application/json", "X-Velquin-Token": u.searchParams.get("token"), Origin: u.origin },
        body: JSON.stringify({ cmd, args }),
      });
      return res.json();
    },
    stop() {
      if (child.exitCode != null) return Promise.resolve();
      const exited = new Promise((r) => child.once("exit", r));
      child.kill("SIGTERM");
      return exited;
    },
    stderr,
  };
}

before(async () => {
  home = mkdtempSync(join(tmpdir(), "velquin-e2e-restart-"));
  for (const d of ["config", "data", "cache", "state", "runtime"]) mkdirSync(join(home, d), { recursive: true });
  bus = await startBus();
  startKeyring(bus.address);
  site = await startFakeSite();
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await site?.stop();
  bus?.child.kill("SIGTERM");
  if (home) rmSync(home, { recursive: true, force: true });
});

describe("sign-in across a restart", () => {
  it("keeps the session's token and refresh credential after the program starts again", async () => {
    const port = await reservePort();
    let core = await startCore(port);
    const page = await browser.context.newPage();
    await seedStorage(page, SEEN_RELEASE);
    await page.goto(core.url);
    await signInWithEmailCode(page);
    await page.locator(".setup-title", { hasText: "Выберите оформление" }).waitFor();
    assert.equal(await page.getByRole("alert").filter({ hasText: "Вход не сохранён" }).count(), 0);

    await core.stop();
    core = await startCore(port);
    try {
      // The page's storage belongs to the origin, which the kept port keeps.
      await page.goto(core.url);
      await page.locator(".setup-title", { hasText: "Выберите оформление" }).waitFor();
      const secret = await core.invoke("secure_store_get", { key: TOKEN_SECRET, account: "u-1" });
      assert.equal(secret.ok, true, JSON.stringify(secret));
      assert.ok(secret.value, "the session token was kept in the keyring");
      assert.equal(typeof JSON.parse(secret.value).access_token, "string");
      const refreshed = await core.invoke("auth_session_refresh");
      assert.equal(refreshed.ok, true, JSON.stringify(refreshed));
      assert.equal(typeof refreshed.value.access_token, "string");
    } finally {
      await page.close();
      await core.stop();
    }
  });
});
