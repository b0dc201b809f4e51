// The Codex agent runs its own loop in the Codex app-server behind the core's bridge. A chat keeps
// one Codex thread; a turn sends the last user message and turns the app-server's notifications
// into the chat's answer text and activity lines.
import { execSegment, shownInput, toolTarget, type ActivityLine } from "./activityText";
import { TagSafeWriter } from "./tagSafeWriter";
import { AgentProtocolError, protocolError } from "./errors";

type Json = Record<string, unknown>;

// eslint-disable-next-line @typescript-eslint/no-explicit-any
type Call = (...args: any[]) => Promise<unknown>;

export interface CodexBridge {
  codexNewThread: Call;
  codexSendTurn: Call;
  codexInterruptTurn: Call;
  codexQuestionRespond?: Call;
  onCodexEvent: (handler: (payload: unknown) => void) => (() => void) & { ready?: Promise<unknown> };
}

/** The Codex members of an application bridge, or null when the page runs without them. */
export function codexBridgeOf(candidate: unknown): CodexBridge | null {
  const b = obj(candidate);
  const needed = ["codexNewThread", "codexSendTurn", "codexInterruptTurn", "onCodexEvent"];
  return needed.every((name) => typeof b[name] === "function") ? (b as unknown as CodexBridge) : null;
}

/** The bridge the page was given, when it runs inside the application. */
export const windowCodexBridge = (): CodexBridge | null =>
  typeof window === "undefined" ? null : codexBridgeOf((window as { velquinDesktop?: unknown }).velquinDesktop);

export interface CodexAccess {
  sandbox: "read-only" | "workspace-write";
  approvalPolicy: "untrusted" | "on-request" | "never";
  networkAccess: boolean;
}

const ACCESS: Record<string, CodexAccess> = {
  manual: { sandbox: "workspace-write", approvalPolicy: "untrusted", networkAccess: false },
  acceptEdits: { sandbox: "workspace-write", approvalPolicy: "on-request", networkAccess: false },
  auto: { sandbox: "workspace-write", approvalPolicy: "on-request", networkAccess: false },
  plan: { sandbox: "read-only", approvalPolicy: "on-request", networkAccess: false },
  bypass: { sandbox: "workspace-write", approvalPolicy: "never", networkAccess: true },
};
const NO_FOLDER: CodexAccess = { sandbox: "read-only", approvalPolicy: "untrusted", networkAccess: false };

/** The sandbox settings of a chat's access mode; an unknown mode counts as the default "manual". */
export function codexAccess(accessMode: string | null | undefined, cwd: string | null | undefined): CodexAccess {
  if (!cwd) return NO_FOLDER;
  return ACCESS[accessMode ?? ""] ?? ACCESS.manual;
}

const NON_BLANK = "\\S";

/** The question tool every Codex thread of a chat is started with. */
export const QUESTION_TOOL = Object.freeze({
  type: "function",
  name: "velquin_question",
  description:
    "Ask one necessary clarification or explicit confirmation, then wait for the user and continue this same task. Use kind=clarification for missing information, kind=confirmation for a decision that needs approval or when the user requested approval before proceeding. Provide a short title and direct question. Options may be short strings or {label,description} choices; free text is always allowed. Do not require routine plan approval unless requested. A response does not override tool permissions, task scope or a read-only mode. For a plan decision, publish the plan first. Set planStepId to its dedicated in_progress question/decision step; answering closes that checkpoint, not implementation or verification. Call this tool alone, without other tool calls in the same turn.",
  inputSchema: {
    type: "object",
    required: ["question", "options"],
    additionalProperties: false,
    properties: {
      kind: { type: "string", enum: ["clarification", "confirmation"] },
      title: { type: "string", minLength: 1, maxLength: 120, pattern: NON_BLANK },
      planStepId: { type: "string", pattern: "^[a-zA-Z0-9_-]{1,64}$" },
      question: { type: "string", minLength: 1, maxLength: 2000, pattern: NON_BLANK },
      options: {
        type: "array",
        maxItems: 4,
        uniqueItems: true,
        items: {
          anyOf: [
            { type: "string", minLength: 1, maxLength: 240, pattern: NON_BLANK },
            {
              type: "object",
              properties: {
                label: { type: "string", minLength: 1, maxLength: 240, pattern: NON_BLANK },
                description: { type: "string", maxLength: 800 },
              },
              required: ["label", "description"],
              additionalProperties: false,
            },
          ],
        },
      },
    },
  },
});

export const OUTSIDE_APP = "Codex доступен только в приложении Velquin Desktop";

/** A question Codex asks the user in the middle of a turn; answered with `respond` or `refuse`. */
export interface CodexQuestion {
  requestId: unknown;
  threadId: string;
  turnId: string;
  /** A call of the question tool rather than a request for user input. */
  dynamic: boolean;
  question: string;
  title?: string;
  options: Array<{ label: string; description?: string }>;
  questionIds: unknown[];
  /** False once the question was answered, withdrawn or its turn ended. */
  readonly open: boolean;
  respond(text: string): Promise<void>;
  refuse(reason: string): Promise<void>;
}

export interface CodexTurnOptions {
  model: string;
  messages: Array<{ role: string; content: unknown }>;
  storageKey?: string | null;
  chatId?: string | null;
  accessMode?: string | null;
  cwd?: string | null;
  reasoningEffort?: string | null;
  /** The efforts the model's entry lists; an effort outside them is not sent. */
  supportedReasoningEfforts?: string[];
  onCodexQuestion?: (question: CodexQuestion) => void;
}

const obj = (v: unknown): Json => (v && typeof v === "object" && !Array.isArray(v) ? (v as Json) : {});
const text = (v: unknown): string | undefined => (typeof v === "string" && v ? v : undefined);
const OUTPUT_KEPT = 1200;
export const LIVE_OUTPUT_CAP = 65_536;
const clip = (s: string) => (s.length > OUTPUT_KEPT ? s.slice(0, OUTPUT_KEPT) + "…" : s);

function lastUserText(messages: CodexTurnOptions["messages"]): string {
  for (let i = messages.length - 1; i >= 0; i--) {
    const m = messages[i];
    if (m.role !== "user") continue;
    if (typeof m.content === "string") return m.content;
    if (Array.isArray(m.content))
      return m.content
        .map((p) => obj(p))
        .filter((p) => p.type === "text" && typeof p.text === "string")
        .map((p) => p.text as string)
        .join("\n");
    return "";
  }
  return "";
}

// The fallback entry stands for "whatever the account's default is": no model name is sent for it.
export function codexWireModel(id: string): string | null {
  const bare = id.startsWith("codex:") ? id.slice("codex:".length) : id;
  return bare && bare !== "chatgpt" ? bare : null;
}

function turnIdOf(params: Json): unknown {
  if ("turnId" in params) return params.turnId;
  return obj(params.turn).id;
}

function questionOf(payload: Json): { question: string; title?: string; options: CodexQuestion["options"]; questionIds: unknown[]; dynamic: boolean } {
  const params = obj(payload.params);
  const option = (o: unknown) => {
    if (typeof o === "string") return { label: o };
    const r = obj(o);
    return { label: String(r.label ?? ""), ...(typeof r.description === "string" ? { description: r.description } : {}) };
  };
  if (payload.method === "item/tool/call") {
    const args = obj(params.arguments);
    return {
      dynamic: true,
      question: String(args.question ?? ""),
      ...(text(args.title) ? { title: args.title as string } : {}),
      options: Array.isArray(args.options) ? args.options.map(option) : [],
      questionIds: [],
    };
  }
  const questions = Array.isArray(params.questions) ? params.questions.map(obj) : [];
  const first = questions[0] ?? {};
  return {
    dynamic: false,
    question: questions.map((q) => String(q.question ?? "")).filter(Boolean).join("\n\n"),
    ...(text(first.header) ? { title: first.header as string } : {}),
    options: Array.isArray(first.options) ? first.options.map(option) : [],
    questionIds: questions.map((q) => q.id ?? null),
  };
}

/** The reply Codex takes for an answered question: the tool's result, or one answer per asked question. */
export function questionResult(dynamic: boolean, questionIds: unknown[], answer: string): Json {
  if (dynamic) return { success: true, contentItems: [{ type: "inputText", text: answer }] };
  const answers: Json = {};
  for (const id of questionIds) if (typeof id === "string") answers[id] = { answers: [answer] };
  return { answers };
}

// Converts one turn's notifications into answer text and activity lines.
class TurnOutput {
  private writer = new TagSafeWriter();
  private streamed = new Set<string>();
  private wroteText = false;
  // a new message of the same answer is set apart from the one before it
  private gap = false;
  private questions = new Map<string, { line: ActivityLine; closed: () => void }>();
  private deltaChars = new Map<string, number>();

  private flush(): string {
    return this.writer.end();
  }

  private line(line: ActivityLine): string {
    return this.flush() + execSegment(line);
  }

  private opening(): string {
    const gap = this.gap && this.wroteText ? "\n\n" : "";
    this.gap = false;
    this.wroteText = true;
    return gap;
  }

  agentDelta(params: Json): string {
    const delta = typeof params.delta === "string" ? params.delta : "";
    if (!delta) return "";
    if (typeof params.itemId === "string") this.streamed.add(params.itemId);
    return this.writer.write(this.opening() + delta);
  }

  itemStarted(item: Json): string {
    if (item.type === "agentMessage") this.gap = this.wroteText;
    if (item.type === "commandExecution") return this.line(commandLine(item, "inProgress"));
    if (item.type === "mcpToolCall") return this.line(toolLine(item, "inProgress"));
    return "";
  }

  itemCompleted(item: Json): string {
    if (item.type === "agentMessage") {
      // a message that came whole, without deltas, still has to reach the answer
      if (typeof item.id === "string" && this.streamed.has(item.id)) return "";
      const whole = typeof item.text === "string" ? item.text : "";
      if (!whole) return "";
      if (this.wroteText) this.gap = true;
      return this.writer.write(this.opening() + whole);
    }
    if (item.type === "commandExecution") return this.line(commandLine(item, finishedStatus(item)));
    if (item.type === "mcpToolCall") return this.line(toolLine(item, finishedStatus(item)));
    return "";
  }

  // The chat keeps only the tail of live output, but the message stores every delta: a chatty
  // command must not grow the saved chat without end. Its completed line brings the final output.
  outputDelta(params: Json): string {
    if (typeof params.itemId !== "string" || typeof params.delta !== "string" || !params.delta) return "";
    const sent = this.deltaChars.get(params.itemId) ?? 0;
    if (sent >= LIVE_OUTPUT_CAP) return "";
    const delta = params.delta.slice(0, LIVE_OUTPUT_CAP - sent);
    this.deltaChars.set(params.itemId, sent + delta.length);
    return this.line({ id: params.itemId, kind: "command", outputDelta: delta });
  }

  question(requestId: unknown, q: ReturnType<typeof questionOf>, closed: () => void): string {
    const key = JSON.stringify(requestId);
    const line: ActivityLine = {
      id: "codex-question:" + key,
      questionId: typeof requestId === "string" ? requestId : key,
      kind: "question",
      command: "velquin_question",
      status: "running",
      question: q.question,
      ...(q.title ? { title: q.title } : {}),
      options: q.options,
    };
    this.questions.set(key, { line, closed });
    return this.line(line);
  }

  closeQuestion(requestId: unknown, status: "completed" | "cancelled"): string {
    const key = JSON.stringify(requestId);
    const open = this.questions.get(key);
    if (!open) return "";
    this.questions.delete(key);
    open.closed();
    return this.line({ ...open.line, status });
  }

  // whatever the turn left open is not waiting any more
  end(): string {
    let out = "";
    for (const key of [...this.questions.keys()]) out += this.closeQuestion(JSON.parse(key), "cancelled");
    return out + this.flush();
  }
}

function finishedStatus(item: Json): "completed" | "failed" {
  if (item.status === "failed" || item.status === "declined" || item.error) return "failed";
  if (typeof item.exitCode === "number" && item.exitCode !== 0) return "failed";
  return "completed";
}

function commandLine(item: Json, status: string): ActivityLine {
  const line: ActivityLine = { id: String(item.id ?? ""), kind: "command", status, command: String(item.command ?? "") };
  if (typeof item.cwd === "string") line.cwd = item.cwd;
  if (typeof item.exitCode === "number") line.exitCode = item.exitCode;
  if (status !== "inProgress" && typeof item.aggregatedOutput === "string") line.output = clip(item.aggregatedOutput);
  if (item.status === "declined") line.interrupted = true;
  return line;
}

function resultText(result: unknown): string {
  const content = obj(result).content;
  if (!Array.isArray(content)) return "";
  return content
    .map(obj)
    .filter((c) => c.type === "text" && typeof c.text === "string")
    .map((c) => c.text as string)
    .join("\n");
}

function toolLine(item: Json, status: string): ActivityLine {
  const args = obj(item.arguments);
  const line: ActivityLine = {
    id: String(item.id ?? ""),
    kind: "tool",
    status,
    command: String(item.tool ?? "tool"),
    cwd: text(item.server) ?? "velquin",
    input: shownInput(args),
  };
  const target = toolTarget(args);
  if (target) line.target = target;
  if (status !== "inProgress") {
    const error = text(obj(item.error).message);
    const output = error ?? resultText(item.result);
    if (output) line.output = clip(output);
  }
  return line;
}

const ABORTED = Symbol("aborted");

// A bridge call that may hang must not hold up a stop.
function unlessAborted<T>(promise: Promise<T>, signal: AbortSignal): Promise<T | typeof ABORTED> {
  if (signal.aborted) return Promise.resolve(ABORTED);
  return new Promise((resolve, reject) => {
    const onAbort = () => resolve(ABORTED);
    signal.addEventListener("abort", onAbort, { once: true });
    promise.then(resolve, reject).finally(() => signal.removeEventListener("abort", onAbort));
  });
}

// a turn that ended on its own, or whose app-server is gone, has nothing left to interrupt
const TURN_OVER = new Set(["codex_turn_failed", "codex_exited"]);

// What one running turn's event handling needs.
type TurnContext = {
  threadId: string;
  turnId: string;
  out: TurnOutput;
  o: CodexTurnOptions;
  b: CodexBridge;
  answered: (requestId: unknown, status: "completed" | "cancelled") => void;
};

type Step = { kind: "event"; payload: Json } | { kind: "answered"; requestId: unknown; status: "completed" | "cancelled" } | { kind: "abort" };

/**
 * One chat's Codex threads and its turns. Threads live in the app-server: when it stops they are
 * gone, and the next turn of the chat starts a new one.
 */
export class CodexChat {
  private threads = new Map<string, string>();

  constructor(private bridge: () => CodexBridge | null) {}

  forget(threadId: string): void {
    for (const [key, id] of this.threads) if (id === threadId) this.threads.delete(key);
  }

  private async thread(b: CodexBridge, key: string | null, model: string | null, access: CodexAccess, cwd: string | null): Promise<string> {
    const known = key === null ? undefined : this.threads.get(key);
    if (known) return known;
    const id = await b.codexNewThread(model, access.sandbox, access.approvalPolicy, cwd, access.networkAccess, QUESTION_TOOL);
    if (typeof id !== "string" || !id) throw protocolError("codex_error", "Codex: ответ thread/start без id");
    if (key !== null) this.threads.set(key, id);
    return id;
  }

  async *stream(o: CodexTurnOptions, signal: AbortSignal): AsyncGenerator<string> {
    const b = this.bridge();
    if (!b) throw protocolError("codex_unavailable", OUTSIDE_APP);
    if (signal.aborted) return;
    const prompt = lastUserText(o.messages);
    if (!prompt.trim()) throw protocolError("invalid_input", "Нет сообщения для Codex.");
    const cwd = o.cwd || null;
    const access = codexAccess(o.accessMode, cwd);
    const model = codexWireModel(o.model);
    const key = o.storageKey ?? (o.chatId ? "chat:" + o.chatId : null);
    const effort = o.reasoningEffort && o.supportedReasoningEfforts?.includes(o.reasoningEffort) ? o.reasoningEffort : null;

    const queue: Step[] = [];
    let wake: (() => void) | null = null;
    const push = (step: Step) => {
      queue.push(step);
      wake?.();
      wake = null;
    };
    const onAbort = () => push({ kind: "abort" });
    signal.addEventListener("abort", onAbort, { once: true });
    const unsubscribe = b.onCodexEvent((payload) => push({ kind: "event", payload: obj(payload) }));

    let threadId: string | null = null;
    let turnId: string | null = null;
    let finished = false;
    const output = new TurnOutput();
    try {
      await unsubscribe.ready;
      const thread = await unlessAborted(this.thread(b, key, model, access, cwd), signal);
      if (thread === ABORTED) return;
      threadId = thread;
      const sending = b.codexSendTurn(threadId, prompt, model, { ...access, cwd, effort });
      const started = await unlessAborted(sending, signal);
      if (started === ABORTED) {
        // the turn starts anyway: stop it as soon as its id is known
        const forThread = threadId;
        sending.then((id) => (typeof id === "string" && id ? b.codexInterruptTurn(forThread, id) : null)).catch(() => undefined);
        return;
      }
      if (typeof started !== "string" || !started) throw protocolError("codex_error", "Codex: ответ turn/start без id");
      turnId = started;
      const turn: TurnContext = { threadId, turnId, out: output, o, b, answered: (requestId, status) => push({ kind: "answered", requestId, status }) };
      for (;;) {
        if (!queue.length) await new Promise<void>((resolve) => (wake = resolve));
        const step = queue.shift() as Step;
        if (step.kind === "abort") {
          const tail = output.end();
          if (tail) yield tail;
          return;
        }
        if (step.kind === "answered") {
          const closed = output.closeQuestion(step.requestId, step.status);
          if (closed) yield closed;
          continue;
        }
        const piece = this.handle(step.payload, turn);
        if (piece.text) yield piece.text;
        if (piece.done) {
          finished = true;
          const tail = output.end();
          if (tail) yield tail;
          return;
        }
      }
    } catch (e) {
      if (e instanceof AgentProtocolError && TURN_OVER.has(e.code)) finished = true;
      const tail = output.end();
      if (tail) yield tail;
      throw e;
    } finally {
      signal.removeEventListener("abort", onAbort);
      unsubscribe();
      if (threadId && turnId && !finished) b.codexInterruptTurn(threadId, turnId).catch(() => undefined);
    }
  }

  // One event of the turn: text to add, and whether the turn is over. Errors end it with a throw.
  private handle(
    payload: Json,
    turn: TurnContext,
  ): { text: string; done?: boolean } {
    const { threadId, turnId, out } = turn;
    const method = typeof payload.method === "string" ? payload.method : "";
    const params = obj(payload.params);
    if (method === "process/exited") {
      this.forget(threadId);
      throw protocolError("codex_exited", text(params.message) ?? "Codex app-server остановлен");
    }
    if (params.threadId !== undefined && params.threadId !== threadId) return { text: "" };
    const eventTurn = turnIdOf(params);
    if (eventTurn !== undefined && eventTurn !== turnId) return { text: "" };
    if ("id" in payload) return { text: this.ask(payload, turn) };
    switch (method) {
      case "item/agentMessage/delta":
        return { text: out.agentDelta(params) };
      case "item/started":
        return { text: out.itemStarted(obj(params.item)) };
      case "item/completed":
        return { text: out.itemCompleted(obj(params.item)) };
      case "item/commandExecution/outputDelta":
        return { text: out.outputDelta(params) };
      case "serverRequest/resolved":
        return { text: out.closeQuestion(params.requestId, "completed") };
      case "turn/completed": {
        const turn = obj(params.turn);
        if (turn.status === "failed") throw protocolError("codex_turn_failed", text(obj(turn.error).message) ?? "Codex: задача завершилась ошибкой.");
        return { text: "", done: true };
      }
      case "error":
        throw protocolError("codex_error", text(obj(params.error).message) ?? text(params.message) ?? "Codex: ошибка выполнения");
      default:
        return { text: "" };
    }
  }

  private ask(
    payload: Json,
    turn: TurnContext,
  ): string {
    const { threadId, turnId, out, o, b, answered } = turn;
    const q = questionOf(payload);
    const requestId = payload.id;
    let open = true;
    const line = out.question(requestId, q, () => (open = false));
    const respond = async (result: Json | null, error: string | null) => {
      if (!b.codexQuestionRespond) throw protocolError("codex_unavailable", OUTSIDE_APP);
      await b.codexQuestionRespond(requestId, threadId, turnId, result, error);
      answered(requestId, result ? "completed" : "cancelled");
    };
    o.onCodexQuestion?.({
      requestId,
      threadId,
      turnId,
      ...q,
      get open() {
        return open;
      },
      respond: (answer) => respond(questionResult(q.dynamic, q.questionIds, answer), null),
      refuse: (reason) => respond(null, reason),
    });
    return line;
  }
}
