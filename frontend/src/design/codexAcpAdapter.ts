// The Codex agent of the design editor: it speaks ACP (JSON-RPC lines) to the editor's frame and
// drives a Codex design thread through the bridge.

type Json = Record<string, unknown>;

export interface CodexAdapterDeps {
  newDesignThread: (model: string | null, cwd: string | null) => Promise<unknown>;
  sendTurn: (threadId: string, text: string, model: string | null) => Promise<unknown>;
  onCodexEvent: (handler: (payload: unknown) => void) => () => void;
  model: string | null;
  cwd: string | null;
  /** One ACP message as a line of bytes for the frame's stdout. */
  emit: (bytes: Uint8Array) => void;
  close: () => void;
}

interface Pending {
  requestId: unknown;
  turnId: string | null;
  cancelled: boolean;
}

const obj = (v: unknown): Json => (v && typeof v === "object" && !Array.isArray(v) ? (v as Json) : {});
const text = (v: unknown): string | null => (typeof v === "string" ? v : null);

export class CodexAcpAdapter {
  private readonly decoder = new TextDecoder();
  private readonly encoder = new TextEncoder();
  private buffer = "";
  private readonly pending = new Map<string, Pending>();
  private readonly unsubscribe: () => void;
  private closed = false;

  constructor(private readonly deps: CodexAdapterDeps) {
    this.unsubscribe = deps.onCodexEvent((payload) => this.event(obj(payload)));
  }

  write(bytes: Uint8Array): void {
    if (this.closed) return;
    this.buffer += this.decoder.decode(bytes, { stream: true });
    let nl: number;
    while ((nl = this.buffer.indexOf("\n")) >= 0) {
      const line = this.buffer.slice(0, nl).trim();
      this.buffer = this.buffer.slice(nl + 1);
      if (!line) continue;
      let message: Json;
      try {
        message = obj(JSON.parse(line));
      } catch {
        continue;
      }
      if (typeof message.method === "string") void this.handle(message);
    }
  }

  kill(): void {
    if (this.closed) return;
    this.unsubscribe();
    this.pending.clear();
    this.deps.close();
    this.closed = true;
  }

  private send(message: Json): void {
    if (this.closed) return;
    this.deps.emit(this.encoder.encode(JSON.stringify({ jsonrpc: "2.0", ...message }) + "\n"));
  }

  private answer(id: unknown, result: unknown): void {
    this.send({ id, result });
  }

  private fail(id: unknown, code: number, message: string): void {
    this.send({ id, error: { code, message } });
  }

  private update(sessionId: string, update: Json): void {
    this.send({ method: "session/update", params: { sessionId, update } });
  }

  private async handle(message: Json): Promise<void> {
    const { id, method } = message;
    const params = obj(message.params);
    try {
      if (method === "initialize") {
        this.answer(id, {
          protocolVersion: 1,
          agentCapabilities: { loadSession: false, promptCapabilities: { image: false, audio: false, embeddedContext: false } },
          authMethods: [],
        });
      } else if (method === "session/new") {
        const thread = await this.deps.newDesignThread(this.deps.model, text(params.cwd) ?? this.deps.cwd);
        this.answer(id, { sessionId: thread });
      } else if (method === "session/prompt") {
        await this.prompt(id, params);
      } else if (method === "session/cancel") {
        const sessionId = String(params.sessionId ?? "");
        const waiting = this.pending.get(sessionId);
        if (waiting) {
          waiting.cancelled = true;
          this.pending.delete(sessionId);
          this.answer(waiting.requestId, { stopReason: "cancelled" });
        }
      } else if (id !== undefined) {
        this.fail(id, -32601, `Method not found: ${String(method)}`);
      }
    } catch (error) {
      if (method === "session/prompt") this.pending.delete(String(params.sessionId ?? ""));
      this.fail(id, -32603, error instanceof Error ? error.message : String(error));
    }
  }

  private async prompt(id: unknown, params: Json): Promise<void> {
    const sessionId = String(params.sessionId ?? "");
    const entry: Pending = { requestId: id, turnId: null, cancelled: false };
    this.pending.set(sessionId, entry);
    const items = Array.isArray(params.prompt) ? params.prompt : [];
    const prompt = items
      .map(obj)
      .filter((item) => item.type === "text" && typeof item.text === "string")
      .map((item) => item.text as string)
      .join("\n");
    const turn = await this.deps.sendTurn(sessionId, prompt, this.deps.model);
    entry.turnId = typeof turn === "string" ? turn : null;
  }

  private event(payload: Json): void {
    const params = obj(payload.params);
    const threadId = text(params.threadId);
    const turnId = text(params.turnId) ?? text(obj(params.turn).id);
    for (const [sessionId, entry] of [...this.pending]) {
      if (threadId !== null && threadId !== sessionId) continue;
      if (entry.turnId !== null && turnId !== null && turnId !== entry.turnId) continue;
      if (entry.turnId === null && threadId === null) continue;
      this.relay(sessionId, entry, String(payload.method ?? ""), params);
    }
  }

  private relay(sessionId: string, entry: Pending, method: string, params: Json): void {
    const delta = text(params.delta);
    const item = obj(params.item);
    if (method === "item/agentMessage/delta" && delta) {
      this.update(sessionId, { sessionUpdate: "agent_message_chunk", content: { type: "text", text: delta } });
    } else if ((method === "item/reasoning/summaryTextDelta" || method === "item/reasoning/textDelta") && delta) {
      this.update(sessionId, { sessionUpdate: "agent_thought_chunk", content: { type: "text", text: delta } });
    } else if (method === "item/started" && item.type === "mcpToolCall") {
      this.update(sessionId, {
        sessionUpdate: "tool_call",
        toolCallId: item.id,
        title: `${text(item.server) ?? "mcp"} · ${text(item.tool) ?? "tool"}`,
        kind: "other",
        status: "in_progress",
        rawInput: item.arguments ?? {},
      });
    } else if (method === "item/completed" && item.type === "mcpToolCall") {
      const failed = item.status === "failed" || item.error != null;
      const output = text(obj(item.error).message) ??
        (Array.isArray(obj(item.result).content) ? (obj(item.result).content as unknown[]).map(obj).filter((c) => c.type === "text").map((c) => String(c.text ?? "")).join("\n") : "");
      this.update(sessionId, {
        sessionUpdate: "tool_call_update",
        toolCallId: item.id,
        status: failed ? "failed" : "completed",
        rawOutput: output,
        ...(failed ? { content: [{ type: "content", content: { type: "text", text: output } }] } : {}),
      });
    } else if (method === "turn/completed") {
      this.pending.delete(sessionId);
      this.answer(entry.requestId, { stopReason: entry.cancelled ? "cancelled" : "end_turn" });
    } else if (method === "error") {
      this.pending.delete(sessionId);
      this.fail(entry.requestId, -32603, text(obj(params.error).message) ?? "Codex error");
    } else if (method === "process/exited") {
      this.pending.delete(sessionId);
      this.fail(entry.requestId, -32603, text(params.message) ?? "Codex app-server stopped");
    }
  }
}
