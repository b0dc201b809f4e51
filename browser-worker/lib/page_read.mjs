// Reads one page in a headless Chromium driven over its DevTools pipe. Every request the page
// makes (its navigation, each redirect, every subresource) is paused and checked first, and all
// traffic leaves through the checking proxy.
import { spawn } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";

import { REFUSED_TEXT } from "./addresses.mjs";

const CHALLENGE_TITLES = ["checking your browser", "verify you are human", "just a moment..."];

class DevToolsPipe {
  constructor(child) {
    this.next = 1;
    this.waiting = new Map();
    this.listeners = [];
    this.buffer = Buffer.alloc(0);
    this.out = child.stdio[3];
    child.stdio[4].on("data", (chunk) => this.receive(chunk));
    child.stdio[4].on("error", () => {});
    this.out.on("error", () => {});
  }

  receive(chunk) {
    this.buffer = Buffer.concat([this.buffer, chunk]);
    let at;
    while ((at = this.buffer.indexOf(0)) >= 0) {
      const text = this.buffer.subarray(0, at).toString("utf8");
      this.buffer = this.buffer.subarray(at + 1);
      let message;
      try {
        message = JSON.parse(text);
      } catch {
        continue;
      }
      if (message.id && this.waiting.has(message.id)) {
        const { resolve, reject } = this.waiting.get(message.id);
        this.waiting.delete(message.id);
        if (message.error) reject(new Error(message.error.message));
        else resolve(message.result);
      } else if (message.method) {
        for (const l of this.listeners) l(message);
      }
    }
  }

  send(method, params = {}, sessionId) {
    const id = this.next++;
    const message = { id, method, params };
    if (sessionId) message.sessionId = sessionId;
    this.out.write(JSON.stringify(message) + "\0");
    return new Promise((resolve, reject) => this.waiting.set(id, { resolve, reject }));
  }

  on(fn) {
    this.listeners.push(fn);
  }
}

function chromiumArgs(profile, proxyPort) {
  const args = [
    "--headless=new",
    "--remote-debugging-pipe",
    `--user-data-dir=${profile}`,
    `--proxy-server=http://127.0.0.1:${proxyPort}`,
    // Loopback goes through the proxy too, which refuses it.
    "--proxy-bypass-list=<-loopback>",
    "--disable-quic",
    "--force-webrtc-ip-handling-policy=disable_non_proxied_udp",
    "--no-first-run",
    "--no-default-browser-check",
    "--disable-background-networking",
    "--disable-component-update",
    "--disable-default-apps",
    "--disable-extensions",
    "--disable-sync",
    "--disable-gpu",
    "--mute-audio",
    "--hide-scrollbars",
    "--window-size=1280,900",
  ];
  // Chromium's own sandbox cannot start for the root user.
  if (typeof process.getuid === "function" && process.getuid() === 0) args.push("--no-sandbox");
  args.push("about:blank");
  return args;
}

function allowedScheme(url) {
  return /^(https?|data|blob|about):/i.test(url);
}

function withTimeout(promise, ms) {
  return Promise.race([promise, new Promise((resolve) => setTimeout(() => resolve(null), ms))]);
}

const TEXT_SCRIPT = `(() => {
  const body = document.body;
  const root = document.documentElement;
  return JSON.stringify({
    url: location.href,
    title: document.title || "",
    text: body ? body.innerText : "",
    html: root ? root.outerHTML : "",
  });
})()`;

// The core refuses a reply above 6 MiB; the rendered markup rides along only while it fits, so a
// page that could be read as text never fails for its markup.
const REPLY_LIMIT = 6 * 1024 * 1024 - 4096;

function withMarkup(result, html) {
  const size = Buffer.byteLength(JSON.stringify(result)) + Buffer.byteLength(JSON.stringify(html)) + 16;
  return size <= REPLY_LIMIT ? { ...result, html } : result;
}

// The origins the proxy or the pause refused during one read.
export function refusalLog() {
  const origins = new Set();
  const originOf = (u) => {
    try {
      return new URL(u).origin;
    } catch {
      return null;
    }
  };
  return {
    add(u) {
      const o = originOf(u);
      if (o && o !== "null") origins.add(o);
    },
    // Whether the document ended on a refused address or on the browser's error page after one.
    endedRefused(pageUrl) {
      if (!origins.size) return false;
      return origins.has(originOf(pageUrl)) || String(pageUrl).startsWith("chrome-error:");
    },
  };
}

export async function readPage(browser, url, proxy, refused, limits = {}) {
  const loadWait = limits.loadWait ?? 25000;
  const settle = limits.settle ?? 400;
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), "velquin-browser-"));
  const child = spawn(browser.path, chromiumArgs(profile, proxy.port), {
    stdio: ["ignore", "ignore", "ignore", "pipe", "pipe"],
    detached: false,
  });
  const ended = new Promise((resolve) => child.once("exit", resolve));
  child.on("error", () => {});
  const cdp = new DevToolsPipe(child);
  try {
    const { targetId } = await cdp.send("Target.createTarget", { url: "about:blank" });
    const { sessionId } = await cdp.send("Target.attachToTarget", { targetId, flatten: true });
    let status = null;
    let mainRefused = false;
    let loaded;
    const loadedOnce = new Promise((resolve) => (loaded = resolve));
    cdp.on((m) => {
      if (m.sessionId !== sessionId) return;
      if (m.method === "Fetch.requestPaused") {
        const { requestId, request, resourceType } = m.params;
        if (!allowedScheme(request.url)) {
          refused.add(request.url);
          if (resourceType === "Document") mainRefused = true;
          cdp.send("Fetch.failRequest", { requestId, errorReason: "AccessDenied" }, sessionId).catch(() => {});
          return;
        }
        // The address itself is checked by the proxy, which is the only way out; here the
        // request goes on unchanged, so what was checked is what is fetched.
        cdp.send("Fetch.continueRequest", { requestId }, sessionId).catch(() => {});
      } else if (m.method === "Network.responseReceived" && m.params.type === "Document" && status === null) {
        status = m.params.response.status;
      } else if (m.method === "Page.loadEventFired") {
        loaded();
      }
    });
    await cdp.send("Fetch.enable", { patterns: [{ urlPattern: "*", requestStage: "Request" }] }, sessionId);
    await cdp.send("Network.enable", {}, sessionId);
    await cdp.send("Page.enable", {}, sessionId);
    const nav = await cdp.send("Page.navigate", { url }, sessionId);
    if (nav.errorText) {
      if (mainRefused || refused.endedRefused(url)) return { ok: false, error: REFUSED_TEXT };
      return { ok: false, error: `страница не открылась: ${nav.errorText}` };
    }
    await withTimeout(loadedOnce, loadWait);
    await new Promise((resolve) => setTimeout(resolve, settle));
    const evaluated = await cdp.send(
      "Runtime.evaluate",
      { expression: TEXT_SCRIPT, returnByValue: true },
      sessionId,
    );
    const page = JSON.parse(evaluated.result.value);
    if (mainRefused || refused.endedRefused(page.url)) return { ok: false, error: REFUSED_TEXT };
    const text = page.text.replace(/\n{3,}/g, "\n\n");
    const title = page.title;
    const blocked = CHALLENGE_TITLES.includes(title.trim().toLowerCase());
    const result = {
      blocked,
      browser: browser.id,
      readable: !blocked && text.trim().length > 0,
      status,
      text,
      title,
      url: page.url,
    };
    return { ok: true, result: withMarkup(result, page.html) };
  } finally {
    cdp.send("Browser.close").catch(() => {});
    await withTimeout(ended, 3000);
    if (child.exitCode === null) child.kill("SIGKILL");
    fs.rmSync(profile, { recursive: true, force: true });
  }
}
