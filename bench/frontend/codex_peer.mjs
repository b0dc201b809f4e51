// The peer side of the tool-step bench: the real Codex CLI from npm (testing/codex-peer) as an
// app-server on standard input and output, its model provider set to the same loopback model
// stand-in, running the same "steps <n>: true" turns. Its own report of each command's run
// (the command item's durationMs) is what the tool itself took.
import { spawn } from "node:child_process";
import { mkdirSync, mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { createInterface } from "node:readline";
import { fileURLToPath } from "node:url";

const root = join(dirname(fileURLToPath(import.meta.url)), "..", "..");
export const codexCli = join(root, "testing", "codex-peer", "node_modules", ".bin", "codex");

class AppServer {
  constructor(modelsBase, home) {
    const provider = `model_providers.loopback={name="loopback",base_url="${modelsBase}/v1",wire_api="responses"}`;
    const args = ["-c", 'model_provider="loopback"', "-c", provider, "-c", 'model="test-model"', "app-server"];
    // the CLI refuses a sandbox helper under a temporary folder that holds its home, so it gets its own
    mkdirSync(join(home, "codex-home"));
    mkdirSync(join(home, "tmp"));
    this.child = spawn(codexCli, args, { env: { ...process.env, HOME: home, CODEX_HOME: join(home, "codex-home"), TMPDIR: join(home, "tmp") }, stdio: ["pipe", "pipe", "inherit"] });
    this.next = 1;
    this.pending = new Map();
    this.listeners = new Set();
    createInterface({ input: this.child.stdout }).on("line", (line) => this.receive(line));
    this.exited = new Promise((resolve) => this.child.on("exit", resolve));
  }

  receive(line) {
    let message;
    try {
      message = JSON.parse(line);
    } catch {
      return;
    }
    if (message.id !== undefined && this.pending.has(message.id) && !message.method) {
      const { resolve, reject } = this.pending.get(message.id);
      this.pending.delete(message.id);
      if (message.error) reject(new Error(`codex: ${JSON.stringify(message.error)}`));
      else resolve(message.result);
      return;
    }
    // a request of the server's own (an approval) is refused: the turns run with approval "never"
    if (message.id !== undefined && message.method) this.send({ id: message.id, error: { code: -32601, message: "not offered" } });
    for (const listener of this.listeners) listener(message);
  }

  send(message) {
    this.child.stdin.write(`${JSON.stringify(message)}\n`);
  }

  request(method, params) {
    const id = this.next++;
    this.send({ id, method, params });
    return new Promise((resolve, reject) => this.pending.set(id, { resolve, reject }));
  }

  notify(method, params) {
    this.send({ method, params });
  }

  /** Waits for the notification `method` that `accept` takes; every notification before it goes to `seen`. */
  until(method, accept, seen) {
    return new Promise((resolve) => {
      const listener = (m) => {
        seen?.(m);
        if (m.method === method && accept(m.params ?? {})) {
          this.listeners.delete(listener);
          resolve(m.params);
        }
      };
      this.listeners.add(listener);
    });
  }

  async stop() {
    this.child.stdin.end();
    const timer = setTimeout(() => this.child.kill("SIGKILL"), 5000);
    await this.exited;
    clearTimeout(timer);
  }
}

/**
 * One thread of the app-server in `folder`, run turn by turn so that its turns can alternate with
 * ours; `turn(n)` runs "steps n" and collects the durations the CLI reported for its command runs.
 * The gaps are read from the stand-in's requests by the caller.
 */
export class CodexPeer {
  constructor(modelsBase, folder, command) {
    this.home = mkdtempSync(join(tmpdir(), "velquin-bench-codex-"));
    this.server = new AppServer(modelsBase, this.home);
    this.folder = folder;
    this.command = command;
    this.durations = [];
  }

  async start() {
    await this.server.request("initialize", { clientInfo: { name: "velquin-bench", version: "1" }, capabilities: { experimentalApi: true } });
    this.server.notify("initialized", {});
    // the same isolation as ours: commands may write only in the project folder
    const { thread } = await this.server.request("thread/start", { sandbox: "workspace-write", approvalPolicy: "never", cwd: this.folder });
    this.thread = thread;
  }

  async turn(n) {
    const seen = (m) => {
      const item = m.params?.item;
      if (m.method === "item/completed" && item?.type === "commandExecution" && typeof item.durationMs === "number") this.durations.push(item.durationMs);
    };
    const ended = this.server.until("turn/completed", (p) => p.threadId === this.thread.id, seen);
    await this.server.request("turn/start", {
      threadId: this.thread.id,
      input: [{ type: "text", text: `steps ${n}: ${this.command}` }],
      cwd: this.folder,
      approvalPolicy: "never",
      sandboxPolicy: { type: "workspaceWrite", writableRoots: [this.folder], networkAccess: false, excludeTmpdirEnvVar: false, excludeSlashTmp: false },
    });
    const { turn } = await ended;
    if (turn?.status !== "completed") throw new Error(`the Codex turn ended ${JSON.stringify(turn?.status)}: ${JSON.stringify(turn?.error ?? null)}`);
  }

  async stop() {
    await this.server.stop();
    rmSync(this.home, { recursive: true, force: true });
  }
}
