// Starts the testing/ stand-ins for front-end tests that talk to a real loopback server.
import { spawn } from "node:child_process";
import { fileURLToPath } from "node:url";

const testing = fileURLToPath(new URL("../../testing/", import.meta.url));

/** The local model stand-in: its base address and a stop function. */
export function startLocalModels() {
  const child = spawn(process.execPath, [`${testing}fake-local-models/server.mjs`], { stdio: ["pipe", "pipe", "inherit"] });
  return new Promise((resolve, reject) => {
    let out = "";
    child.stdout.on("data", (d) => {
      out += d;
      const m = /PORT (\d+)/.exec(out);
      if (m) resolve({ base: `http://127.0.0.1:${m[1]}`, stop: () => child.stdin.end() });
    });
    child.on("exit", (code) => reject(new Error(`stand-in exited with ${code}`)));
  });
}

/**
 * A loopback JSON server in this process for provider catalogues and probes: `answers` maps a
 * path to [status, body] (a string body is sent as it is); `seen` lists what arrived.
 */
export async function startJsonServer() {
  const { createServer } = await import("node:http");
  const state = { answers: {}, seen: [] };
  const server = createServer((req, res) => {
    const parts = [];
    req.on("data", (c) => parts.push(c));
    req.on("end", () => {
      state.seen.push({ method: req.method, url: req.url, headers: req.headers, body: Buffer.concat(parts).toString() });
      const [status, body] = state.answers[req.url] ?? [404, { error: { message: "no such path" } }];
      res.writeHead(status, { "content-type": "application/json" });
      res.end(typeof body === "string" ? body : JSON.stringify(body));
    });
  });
  await new Promise((r) => server.listen(0, "127.0.0.1", r));
  return {
    base: `http://127.0.0.1:${server.address().port}`,
    state,
    stop: () => new Promise((r) => server.close(() => r())),
  };
}
