// The design editor's agent relay: the editor, in its frame, asks over window messages of type
// "velquin-acp" to start an agent, writes to it and hears its output. Outside agents run through
// the shell plugin; Codex is the in-page adapter. Messages go to the editor's exact origin only,
// and only the frame's own messages from that origin are heard.
import { CodexAcpAdapter, type CodexAdapterDeps } from "./codexAcpAdapter";

type Json = Record<string, unknown>;

export type RelayEvent = { event: string; payload: unknown };

export interface AgentProcess {
  write: (bytes: Uint8Array) => void;
  kill: () => void;
}

export interface RelayDeps {
  /** The frame's window and its exact origin. */
  frame: () => Window | null;
  origin: string;
  /** The user's home folder, asked once when the first agent starts. */
  home: () => Promise<string | null>;
  /** Starts an outside agent; its events come to `onEvent`. */
  spawn: (program: string, args: string[], env: Record<string, string>, onEvent: (e: RelayEvent) => void) => Promise<AgentProcess>;
  codex: Omit<CodexAdapterDeps, "emit" | "close" | "cwd">;
}

const AGENTS: Record<string, { program: string; args: string[] }> = {
  "claude-code": { program: "claude-agent-acp", args: [] },
  "gemini-cli": { program: "gemini", args: ["--acp"] },
};

export function agentPath(home: string | null): string {
  const own = home ? [".bun/bin", ".local/bin", ".npm-global/bin", ".nvm/current/bin"].map((d) => `${home}/${d}`) : [];
  return [...own, "/opt/homebrew/bin", "/opt/homebrew/sbin", "/usr/local/bin", "/usr/bin", "/bin", "/usr/sbin", "/sbin",
    "/Applications/Codex.app/Contents/Resources"].join(":");
}

const bytesOf = (data: unknown): Uint8Array | null => {
  if (data instanceof Uint8Array) return data;
  if (Array.isArray(data) && data.every((b) => Number.isInteger(b) && b >= 0 && b <= 255)) return Uint8Array.from(data as number[]);
  return null;
};

export class AgentRelay {
  private readonly children = new Map<string, AgentProcess>();
  private readonly listener = (e: MessageEvent) => this.receive(e);
  private readonly pending = new Map<string, Promise<void>>();
  private home: Promise<string | null> | null = null;
  private attached = false;

  constructor(private readonly deps: RelayDeps, private readonly target: Window = window) {}

  attach(): void {
    this.attached = true;
    this.target.addEventListener("message", this.listener);
  }

  detach(): void {
    this.attached = false;
    this.target.removeEventListener("message", this.listener);
    for (const child of this.children.values()) child.kill();
    this.children.clear();
  }

  private post(id: string, op: string, rest: Json = {}): void {
    this.deps.frame()?.postMessage({ type: "velquin-acp", id, op, ...rest }, this.deps.origin);
  }

  private receive(e: MessageEvent): void {
    const frame = this.deps.frame();
    if (!frame || e.source !== frame || e.origin !== this.deps.origin) return;
    const m = (e.data && typeof e.data === "object" ? e.data : {}) as Json;
    if (m.type !== "velquin-acp" || typeof m.id !== "string") return;
    const id = m.id;
    if (m.op === "spawn") this.starting(id, this.spawn(id, String(m.agent ?? "")));
    else if (m.op === "write") {
      const bytes = bytesOf(m.data);
      if (bytes) this.afterStart(id, () => this.children.get(id)?.write(bytes));
    } else if (m.op === "kill") {
      this.afterStart(id, () => {
        const child = this.children.get(id);
        this.children.delete(id);
        child?.kill();
      });
    }
  }

  // A start waits for the home folder: what the frame sends meanwhile for that id follows it, in order.
  private starting(id: string, started: Promise<void>): void {
    this.pending.set(id, started);
    void started.then(() => {
      if (this.pending.get(id) === started) this.pending.delete(id);
    });
  }

  private afterStart(id: string, act: () => void): void {
    const run = () => {
      try {
        act();
      } catch {
        // a child that has gone ignores writes and kills
      }
    };
    const before = this.pending.get(id);
    if (before) this.starting(id, before.then(run));
    else run();
  }

  private homeFolder(): Promise<string | null> {
    this.home ??= this.deps.home().catch(() => null);
    return this.home;
  }

  private async spawn(id: string, agent: string): Promise<void> {
    const home = await this.homeFolder();
    if (!this.attached) return;
    if (agent === "codex") {
      const adapter = new CodexAcpAdapter({
        ...this.deps.codex,
        cwd: home,
        emit: (bytes) => this.post(id, "stdout", { data: bytes }),
        close: () => this.post(id, "close", { code: 0 }),
      });
      this.children.set(id, { write: (b) => adapter.write(b), kill: () => adapter.kill() });
      this.post(id, "spawned", { cwd: home });
      return;
    }
    const spec = AGENTS[agent];
    if (!spec) return this.post(id, "error", { message: `Unknown agent: ${agent}` });
    const env: Record<string, string> = { PATH: agentPath(home) };
    if (home) env.HOME = home;
    const decoder = new TextDecoder();
    try {
      const child = await this.deps.spawn(spec.program, spec.args, env, (e) => {
        if (e.event === "Stdout") this.post(id, "stdout", { data: bytesOf(e.payload) ?? new Uint8Array() });
        else if (e.event === "Stderr") this.post(id, "stderr", { text: bytesOf(e.payload) ? decoder.decode(bytesOf(e.payload)!) : String(e.payload ?? "") });
        else if (e.event === "Error") this.post(id, "stderr", { text: String(e.payload ?? "") });
        else if (e.event === "Terminated") {
          this.children.delete(id);
          const code = (e.payload as Json | null)?.code;
          this.post(id, "close", { code: typeof code === "number" ? code : null });
        }
      });
      // a window closed while the agent was starting takes it along
      if (!this.attached) return child.kill();
      this.children.set(id, child);
      this.post(id, "spawned", { cwd: home });
    } catch (error) {
      this.post(id, "error", { message: error instanceof Error ? error.message : String(error) });
    }
  }
}
