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
