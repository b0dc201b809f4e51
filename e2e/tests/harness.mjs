// Starts the real core in browser-host mode and Debian's Chromium against it.
import { spawn } from "node:child_process";
import { existsSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync } from "node:fs";
import { createServer } from "node:net";
import { tmpdir } from "node:os";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";
import { controlPhase } from "../../testing/fake-openai/chat-script.mjs";

const here = dirname(fileURLToPath(import.meta.url));
const root = resolve(here, "../..");
export const artifacts = join(root, "artifacts");

// The marker the app keeps once the installed version's release notes were seen: a test's page
// opens without the notes, whatever version this checkout builds.
function seenReleaseMarker() {
  const version = readFileSync(join(root, "VERSION"), "utf8").trim();
  const releases = readFileSync(join(root, "frontend/src/ui/releases.ts"), "utf8");
  const quoted = version.replace(/\./g, "\\.");
  const date = releases.match(new RegExp(`r\\("${quoted}", "([^"]+)"`))?.[1] ?? "";
  return `${version}@${date}`;
}

export const SEEN_RELEASE = { "velquin-desktop.whats-new.v1": seenReleaseMarker() };

/** The storage of a returning user of `account`: the release notes seen and the first setup done. */
export const seenBy = (account) => ({ ...SEEN_RELEASE, "velquin-desktop.setup.v1": { [account]: "2026-12-01T00:00:00.000Z" } });

function binary() {
  if (process.env.VELQUIN_BINARY) return process.env.VELQUIN_BINARY;
  for (const dir of ["build/test", "build/release"]) {
    const path = join(root, dir, "velquin-desktop");
    if (existsSync(path)) return path;
  }
  throw new Error("no velquin-desktop build found; set VELQUIN_BINARY");
}

// The address the core prints once it listens (its error output so far comes with the failure
// when it exits first), and a reader of that output.
export async function coreAddress(child) {
  let stderr = "";
  child.stderr.on("data", (d) => (stderr += d));
  const url = await new Promise((resolveUrl, reject) => {
    let out = "";
    const timer = setTimeout(() => reject(new Error(`core printed no address\n${stderr}`)), 30_000);
    child.stdout.on("data", (d) => {
      out += d;
      const m = /http:\/\/127\.0\.0\.1:\d+\/\?token=[A-Za-z0-9_-]+/.exec(out);
      if (m) {
        clearTimeout(timer);
        resolveUrl(m[0]);
      }
    });
    child.on("exit", (code) => {
      clearTimeout(timer);
      reject(new Error(`core exited with ${code}\n${stderr}`));
    });
  });
  return { url, stderr: () => stderr };
}

/** A fresh home for the core with its XDG folders; the caller removes it. */
export function makeCoreHome(prefix = "velquin-e2e-") {
  const home = mkdtempSync(join(tmpdir(), prefix));
  for (const d of ["config", "data", "cache", "state", "runtime"]) mkdirSync(join(home, d), { recursive: true });
  return home;
}

/**
 * The core in browser-host mode. Given `home` (kept on stop) and `port`, a restart finds the same
 * folders and origin, so the page's storage and the native stores survive it.
 */
export async function startCore(extraEnv = {}, { home: keptHome, port = 0 } = {}) {
  const home = keptHome ?? makeCoreHome();
  const env = {
    ...process.env,
    HOME: home,
    XDG_CONFIG_HOME: join(home, "config"),
    XDG_DATA_HOME: join(home, "data"),
    XDG_CACHE_HOME: join(home, "cache"),
    XDG_STATE_HOME: join(home, "state"),
    XDG_RUNTIME_DIR: join(home, "runtime"),
    // outside services point at a closed loopback port unless a test sets its own stand-in
    // no bus: keep-awake and notifications answer as on a machine without them
    DBUS_SESSION_BUS_ADDRESS: "unix:path=/nonexistent/velquin-e2e-bus",
    DBUS_SYSTEM_BUS_ADDRESS: "unix:path=/nonexistent/velquin-e2e-bus",
    VELQUIN_UPDATER_ENDPOINT: "http://127.0.0.1:9/desktop/updates/latest.json",
    VELQUIN_NOTES_URL: "http://127.0.0.1:9/api/notes",
    VELQUIN_DRAW_API_URL: "http://127.0.0.1:9/api/draw",
    VELQUIN_DESIGN_FILES_URL: "http://127.0.0.1:9/api/design/files",
    VELQUIN_UNSPLASH_URL: "http://127.0.0.1:9/api/unsplash",
    ...extraEnv,
  };
  delete env.DISPLAY;
  delete env.WAYLAND_DISPLAY;
  const child = spawn(binary(), ["--browser", "--port", String(port)], { env, stdio: ["ignore", "pipe", "pipe"] });
  const { url, stderr } = await coreAddress(child);
  return {
    url,
    pid: child.pid,
    stderr,
    origin: new URL(url).origin,
    token: new URL(url).searchParams.get("token"),
    home,
    async stop() {
      if (child.exitCode == null && child.signalCode == null) {
        const exited = new Promise((r) => child.once("exit", r));
        child.kill("SIGTERM");
        await exited;
      }
      if (!keptHome) rmSync(home, { recursive: true, force: true });
    },
    /** Ends the core at once, as a crash does: nothing of its own shutdown runs. */
    async kill() {
      if (child.exitCode != null || child.signalCode != null) return;
      const exited = new Promise((r) => child.once("exit", r));
      child.kill("SIGKILL");
      await exited;
    },
  };
}

/** What a page prints from now on, as a text to read when a test fails (a line said again at once is counted). */
export function pageConsole(page) {
  const lines = [];
  const add = (line) => {
    const last = lines.at(-1);
    if (last?.line === line) last.times += 1;
    else lines.push({ line, times: 1 });
  };
  page.on("console", (m) => add(`${m.type()}: ${m.text()}`.slice(0, 400)));
  page.on("pageerror", (e) => add(`pageerror: ${e.message}`.slice(0, 400)));
  return () => lines.map((l) => (l.times > 1 ? `${l.line} (×${l.times})` : l.line)).join("\n");
}

// One journal entry in short: its kind and time, and of the run it holds each plain field and the
// length of each list.
function journalEntry(text) {
  let entry;
  try {
    entry = JSON.parse(text);
  } catch {
    return text.slice(0, 240);
  }
  const fields = (o) =>
    Object.entries(o ?? {})
      .map(([k, v]) => (Array.isArray(v) ? `${k}[${v.length}]` : v !== null && typeof v === "object" ? null : `${k}=${String(v).slice(0, 48)}`))
      .filter(Boolean)
      .join(" ");
  const { run, ...rest } = entry;
  return `${fields(rest)}${run ? ` | run: ${fields(run)}` : ""}`.slice(0, 1200);
}

/** Each run journal under `home`, one short line per entry: what a failed run road leaves to read. */
export function runJournals(home) {
  const found = [];
  const walk = (folder) => {
    for (const entry of readdirSync(folder, { withFileTypes: true })) {
      const path = join(folder, entry.name);
      if (entry.isDirectory()) walk(path);
      else if (entry.name.endsWith(".journal")) found.push(`${path.slice(home.length)}\n${readFileSync(path, "utf8").split("\n").filter(Boolean).map(journalEntry).join("\n")}`);
    }
  };
  try {
    walk(home);
  } catch (error) {
    found.push(`journals unreadable: ${error.message}`);
  }
  return found.join("\n");
}

export async function launchBrowser() {
  // the browser's own home as well as its profile: it keeps files under HOME besides the profile
  const folder = mkdtempSync(join(tmpdir(), "velquin-chromium-"));
  const profile = join(folder, "profile");
  const home = join(folder, "home");
  mkdirSync(home);
  const browser = await chromium.launchPersistentContext(profile, {
    executablePath: process.env.CHROMIUM ?? "/usr/bin/chromium",
    env: { ...process.env, HOME: home, XDG_CONFIG_HOME: join(home, ".config"), XDG_CACHE_HOME: join(home, ".cache") },
    headless: true,
    viewport: { width: 1280, height: 820 },
    locale: "ru-RU",
    args: [
      "--no-sandbox",
      "--disable-gpu",
      "--disable-quic",
      "--no-first-run",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
    ],
  });
  return {
    context: browser,
    async close() {
      await browser.close();
      rmSync(folder, { recursive: true, force: true });
    },
  };
}

/**
 * Waits until `check` answers true, asking every 100 ms; `tries` bounds the wait only to catch a
 * hang. A test waits on what the app or a stand-in shows, never for a length of time.
 */
export async function until(check, what, tries = 900) {
  for (let i = 0; i < tries; i++) {
    if (await check()) return;
    await new Promise((r) => setTimeout(r, 100));
  }
  throw new Error(`never: ${what}`);
}

/** Calls a command the way the page does, through the browser host's bridge endpoint. */
export async function invoke(core, cmd, args = {}) {
  const res = await fetch(`${core.origin}/__bridge/invoke`, {
    method: "POST",
    headers: { "Content-Type": "application/json", "X-Velquin-Token": core.token, Origin: core.origin },
    body: JSON.stringify({ cmd, args }),
  });
  return res.json();
}

export const SIGNED_IN = {
  step: "workspace",
  mode: "normal",
  user: { id: "e2e-user", email: "tester@example.com", name: "Тестовый пользователь", provider: "email" },
  authSession: null,
};

/** Seeds the page's storage before its scripts run. */
export async function seedStorage(page, entries) {
  await page.addInitScript((pairs) => {
    // init scripts run in every frame; a sandboxed one (the presentation frame) has no storage
    if (window !== window.top) return;
    if (sessionStorage.getItem("__seeded")) return;
    sessionStorage.setItem("__seeded", "1");
    localStorage.clear();
    for (const [k, v] of pairs) localStorage.setItem(k, v);
  }, Object.entries(entries).map(([k, v]) => [k, typeof v === "string" ? v : JSON.stringify(v)]));
}

/** Signs in on the start page with the account stand-in's e-mail code (anna@example.com, 123456). */
export async function signInWithEmailCode(page) {
  await page.getByRole("button", { name: "Начать" }).click();
  await page.getByPlaceholder("Введите почту").fill("anna@example.com");
  await page.getByRole("button", { name: "Продолжить с почтой" }).click();
  await page.getByLabel("Код из письма").fill("123456");
  await page.getByLabel("Код из письма").press("Enter");
}

export function ensureArtifacts() {
  mkdirSync(artifacts, { recursive: true });
  return artifacts;
}

// A stand-in under testing/ that prints "PORT n" once it listens, with its request log.
function startStandIn(script, label, args = []) {
  const child = spawn(process.execPath, [join(root, script), ...args], { stdio: ["pipe", "pipe", "inherit"] });
  return new Promise((resolveStandIn, reject) => {
    let out = "";
    child.stdout.on("data", (d) => {
      out += d;
      const m = /PORT (\d+)/.exec(out);
      if (!m) return;
      const base = `http://127.0.0.1:${m[1]}`;
      resolveStandIn({
        base,
        /** Every request the stand-in received, oldest first (control requests left out). */
        requests: async () => (await fetch(`${base}/__control/requests`)).json(),
        /** Merges `settings` over the stand-in's switches. */
        control: (settings) => fetch(`${base}/__control`, { method: "POST", body: JSON.stringify(settings) }),
        stop: () => new Promise((r) => (child.exitCode != null ? r() : (child.once("exit", r), child.stdin.end()))),
      });
    });
    child.on("exit", (code) => reject(new Error(`${label} exited with ${code}`)));
  });
}

/** The mail services' stand-in (Gmail API, OAuth, the mail broker; testing/fake-mail), on a free loopback port. */
export const startMailStandIn = () => startStandIn("testing/fake-mail/server.mjs", "mail stand-in");

/** The fake account site with its cloud services (testing/fake-account), on a free loopback port. */
export const startFakeSite = () => startStandIn("testing/fake-account/server.mjs", "fake account site");

/** The model requests of a chat's own steps: a task run's contract and review steps left out. */
export const workSteps = (requests) => requests.filter((r) => r.body?.messages && !controlPhase(r.body));

/** The runtime's release manifests and artifacts (testing/fake-runtime-releases). */
export const startRuntimeReleases = (args = []) => startStandIn("testing/fake-runtime-releases/server.mjs", "release stand-in", args);

/** A remote MCP server with its own sign-in service (testing/fake-mcp-oauth). */
export const startMcpOAuth = () => startStandIn("testing/fake-mcp-oauth/server.mjs", "MCP sign-in stand-in");

/** GitHub's archive and raw-content hosts (testing/fake-github). */
export const startFakeGitHub = () => startStandIn("testing/fake-github/server.mjs", "GitHub stand-in");

/** The components manifest and its executables (testing/fake-components). */
export const startFakeComponents = () => startStandIn("testing/fake-components/server.mjs", "components stand-in");

/** The Node.js distribution site (testing/fake-node-dist). */
export const startFakeNodeDist = () => startStandIn("testing/fake-node-dist/server.mjs", "Node.js distribution stand-in");

/**
 * The local model servers (testing/fake-local-models): LM Studio- and Ollama-style; `--plain` lists only
 * a plain chat model, `--shapes` writes a task's contract and review as real models do, `--pace <ms>`
 * streams slowly.
 */
export const startModels = (args = []) => startStandIn("testing/fake-local-models/server.mjs", "model stand-in", args);

/**
 * The artifacts folder, the model stand-in (started with `models`, its arguments) and Chromium that a
 * file's chat tests share. By default the stand-in writes a task's control steps as real models do
 * (prose around the JSON unless a request names another case), so chats meet them as users do.
 */
export async function startChatStack({ models: modelArgs = ["--shapes"] } = {}) {
  const dir = ensureArtifacts();
  const models = await startModels(modelArgs);
  try {
    return { dir, models, browser: await launchBrowser() };
  } catch (e) {
    await models.stop();
    throw e;
  }
}

export async function stopChatStack({ browser, models }) {
  await browser?.close();
  await models?.stop();
}

/** A signed-in chat with the local models on a core of its own; page, core and home go afterwards. */
export async function withLocalChat({ browser, models }, prefix, body, { byFetch = false } = {}) {
  const home = makeCoreHome(prefix);
  const core = await startCore({}, { home });
  const page = await browser.context.newPage();
  try {
    if (byFetch) await bridgeByFetch(page);
    await seedStorage(page, signedInWithLocalModels(models.base));
    await openChatWithModel(page, core.url);
    return await body(page, core);
  } finally {
    await page.close();
    await core.stop();
    rmSync(home, { recursive: true, force: true });
  }
}

/**
 * The page's bridge calls go by fetch only, as in a browser without WebSocket: for tests that hold
 * or cut calls off with routes, which see fetches but not socket messages. Before the page loads.
 */
export const bridgeByFetch = (page) => page.addInitScript(() => Object.defineProperty(window, "WebSocket", { value: undefined }));

/**
 * Calls `seen({ cmd, args, answer })` for each bridge call the page makes, by fetch or over its
 * socket; `answer()` resolves to the call's reply (undefined when none came).
 */
export function watchBridge(page, seen) {
  const parsed = (text) => {
    try {
      return JSON.parse(text);
    } catch {
      return {};
    }
  };
  page.on("request", (request) => {
    if (new URL(request.url()).pathname !== "/__bridge/invoke") return;
    const { cmd, args } = parsed(request.postData() ?? "{}");
    seen({ cmd, args, answer: async () => parsed(await (await request.response().catch(() => null))?.text().catch(() => "") ?? "") });
  });
  page.on("websocket", (socket) => {
    if (!socket.url().includes("/__bridge/socket")) return;
    const waiting = new Map();
    socket.on("close", () => {
      for (const resolve of waiting.values()) resolve(undefined);
      waiting.clear();
    });
    const split = (payload) => {
      const text = String(payload);
      const newline = text.indexOf("\n");
      return [text.slice(0, newline), text.slice(newline + 1)];
    };
    socket.on("framesent", ({ payload }) => {
      const [id, body] = split(payload);
      const answered = new Promise((resolve) => waiting.set(id, resolve));
      const { cmd, args } = parsed(body);
      seen({ cmd, args, answer: () => answered });
    });
    socket.on("framereceived", ({ payload }) => {
      const [id, body] = split(payload);
      waiting.get(id)?.(parsed(body));
      waiting.delete(id);
    });
  });
}

// Ports are held by lock files in the folder the native tests' reserved ports use, so the files that
// run side by side, and the native tests beside them, never take the same one.
const PORT_LOCKS = join(tmpdir(), "velquin-test-ports");
const FIRST_RESERVED_PORT = 20000;
const RESERVED_PORTS = 12000;

// Holds the lock file `name` while this process lives (or until `release`): a `flock` child keeps
// it, and lets go once its input closes. Resolves to null when the lock is taken and `wait` is false.
function holdLock(name, { wait = false } = {}) {
  mkdirSync(PORT_LOCKS, { recursive: true });
  const args = [...(wait ? [] : ["-n", "-E", "75"]), join(PORT_LOCKS, name), "-c", "echo held && exec cat"];
  const child = spawn("flock", args, { stdio: ["pipe", "pipe", "inherit"] });
  return new Promise((resolveLock, reject) => {
    child.on("error", reject);
    child.stdout.once("data", () => {
      child.stdout.destroy();
      // the lock does not keep the test process alive; its end closes the input and frees the lock
      child.stdin.unref();
      child.unref();
      resolveLock({ release: () => child.stdin.end() });
    });
    child.on("exit", (code) => (code === 75 ? resolveLock(null) : reject(new Error(`flock exited with ${code}`))));
  });
}

function portIsFree(port) {
  return new Promise((r) => {
    const s = createServer();
    s.once("error", () => r(false));
    s.listen(port, "127.0.0.1", () => s.close(() => r(true)));
  });
}

/**
 * A loopback port for a core that starts again on the same address: no other test is handed it while
 * this process lives, and it lies below the ephemeral range, so no client socket takes it between runs.
 */
export async function reservePort() {
  const start = Math.floor(Math.random() * RESERVED_PORTS);
  for (let i = 0; i < RESERVED_PORTS; i++) {
    const port = FIRST_RESERVED_PORT + ((start + i) % RESERVED_PORTS);
    const lock = await holdLock(`${port}.lock`);
    if (!lock) continue;
    if (await portIsFree(port)) return port;
    lock.release();
  }
  throw new Error("no loopback port could be reserved");
}

/** A loopback port nothing listens on: a service pointed there stays unreachable, never the internet. */
export async function closedPort() {
  const server = createServer();
  await new Promise((r) => server.listen(0, "127.0.0.1", r));
  const { port } = server.address();
  await new Promise((r) => server.close(r));
  return port;
}

/** Waits until no other test holds the fixed port `port` (a peer that only listens there), then holds it. */
export const holdFixedPort = (port) => holdLock(`${port}.lock`, { wait: true });

/** The storage of a signed-in user whose only model server is the local stand-in at `modelsBase`. */
export function signedInWithLocalModels(modelsBase, { ollama = false } = {}) {
  // the stand-in speaks both dialects; one provider is pointed at it, the other at nothing
  const off = { enabled: false, baseUrl: "http://127.0.0.1:9" };
  const on = { enabled: true, baseUrl: modelsBase };
  return {
    velquin_desktop_state: SIGNED_IN,
    ...SEEN_RELEASE,
    velquin_desktop_settings_v1: { runtime: { baseUrl: "http://127.0.0.1:9" }, capabilities: { chatMemory: true } },
    [`velquin_desktop_model_providers_v1:${SIGNED_IN.user.id}`]: { lmstudio: ollama ? off : on, ollama: ollama ? on : off },
  };
}

/**
 * Picks the model named `name` in the composer's picker once the list offers it (it fills when the
 * model servers have answered). A picker that is closed meanwhile is opened again, as a person would.
 */
export async function pickModel(page, name) {
  const picker = page.getByTestId("model-picker");
  const option = page.getByRole("option", { name: new RegExp(name) });
  await until(async () => {
    if (await option.isVisible()) return true;
    if ((await picker.getAttribute("aria-expanded")) !== "true") await picker.click();
    return false;
  }, `the model ${name} offered in the picker`);
  await option.click();
  await picker.filter({ hasText: name }).waitFor();
}

/** Opens the chat at `url` and picks the model named `name` in the composer's picker. */
export async function openChatWithModel(page, url, name = "chat-local-7b") {
  await page.goto(url);
  await page.getByTestId("chat-view").waitFor();
  await pickModel(page, name);
}

/**
 * Records every change of the words ("s<n>") the page's last answer shows, with the machine's time
 * (the model stand-ins stamp their requests on it too), from the page's first script on, so that a
 * moment without them cannot pass unseen. `answerWordsSeen` reads them: [{at, words}].
 */
export const recordAnswerWords = (page) =>
  page.addInitScript(() => {
    if (window !== window.top) return;
    const seen = (window.__answerWords = []);
    const look = () => {
      const answers = document.querySelectorAll('[data-testid="message-assistant"]');
      const words = answers[answers.length - 1]?.innerText.match(/\bs\d+\b/g) ?? [];
      if (answers.length && seen.at(-1)?.words.join(" ") !== words.join(" ")) seen.push({ at: performance.timeOrigin + performance.now(), words });
    };
    new MutationObserver(look).observe(document, { subtree: true, childList: true, characterData: true });
  });

export const answerWordsSeen = (page) => page.evaluate(() => window.__answerWords);
