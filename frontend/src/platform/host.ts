// The only module that knows which host the page runs in. Both hosts offer the same two
// operations: a named command call and a named event listener.

export interface HostEvent {
  event: string;
  payload: unknown;
}

export type Unlisten = () => Promise<void>;

export interface InvokeOptions {
  /** Sent as the page goes away: the request outlives the page (small bodies only). */
  keepalive?: boolean;
}

export interface Host {
  kind: "desktop" | "browser";
  invoke(cmd: string, args?: Record<string, unknown>, options?: InvokeOptions): Promise<unknown>;
  listen(event: string, handler: (event: HostEvent) => void): Promise<Unlisten>;
  /** Calls `listener` each time the page's line to the core comes back after it was lost (the browser host's event stream opens again). */
  onReconnect?(listener: () => void): () => void;
}

interface InjectedHost {
  kind?: string;
  invoke(cmd: string, args: unknown): Promise<unknown>;
  listen(event: string, handler: (event: HostEvent) => void): Promise<Unlisten>;
}

const TOKEN_KEY = "velquin.launchToken";

// Values whose JSON text their caller wrote already, each for its next send only.
const writtenTexts = new WeakMap<object, string>();

/**
 * Marks a command argument as written out already: `text` must be what JSON.stringify gives the
 * value, and the value is sent at once, unchanged. The browser host sends the text as it is.
 */
export function writtenAs<T extends object>(value: T, text: string): T {
  writtenTexts.set(value, text);
  return value;
}

const isWritten = (value: unknown) => value !== null && typeof value === "object" && writtenTexts.has(value);

// The request's body: the text JSON.stringify({ cmd, args }) gives, with what is written already spliced in.
export function invokeBody(cmd: string, args: Record<string, unknown>): string {
  if (!Object.values(args).some(isWritten)) return JSON.stringify({ cmd, args });
  const members: string[] = [];
  for (const [key, value] of Object.entries(args)) {
    const written = isWritten(value) ? writtenTexts.get(value as object) : undefined;
    if (written !== undefined) writtenTexts.delete(value as object);
    const text = written ?? JSON.stringify(value);
    if (text !== undefined) members.push(JSON.stringify(key) + ":" + text);
  }
  return `{"cmd":${JSON.stringify(cmd)},"args":{${members.join(",")}}}`;
}

function desktopHost(): Host | null {
  const injected = (window as unknown as { __velquinHost?: InjectedHost }).__velquinHost;
  if (!injected || typeof injected.invoke !== "function") return null;
  return {
    kind: "desktop",
    invoke: (cmd, args) => injected.invoke(cmd, args ?? {}),
    listen: (event, handler) => injected.listen(event, handler),
  };
}

function readLaunchToken(): string {
  let token = "";
  try {
    token = new URLSearchParams(window.location.search).get("token") ?? "";
  } catch {
    token = "";
  }
  try {
    if (token) sessionStorage.setItem(TOKEN_KEY, token);
    else token = sessionStorage.getItem(TOKEN_KEY) ?? "";
  } catch {
    // sessionStorage may be unavailable; the query token still works for this load
  }
  return token;
}

function dropTokenFromAddress(): void {
  try {
    const url = new URL(window.location.href);
    if (!url.searchParams.has("token")) return;
    url.searchParams.delete("token");
    history.replaceState(history.state, "", url.pathname + url.search + url.hash);
  } catch {
    // the address keeps the token; nothing else depends on it
  }
}

type BridgeReply = { ok?: boolean; value?: unknown; error?: unknown };

function replyValue(reply: unknown, fallback: string): unknown {
  const r = (reply ?? {}) as BridgeReply;
  if (r.ok) return r.value ?? null;
  throw r.error ?? fallback;
}

// Bodies past this go by fetch, whose body the host reads as it arrives; a socket message is
// taken whole.
const SOCKET_BODY_LIMIT = 256 * 1024;

interface SocketLine {
  /** The call's answer, or null when the socket is not open (the caller fetches instead). */
  call(body: string): Promise<unknown> | null;
  /** The core is back: a socket that could not open is tried again. */
  reopen(): void;
}

// The page's WebSocket to the core, for the calls a user waits on: after a pause a fetch costs
// some 4 ms each way to set up, a message on an open socket under 1. A socket that closes fails
// what was sent on it as a lost fetch fails, and the next call opens a new one (that call and
// those after it fetch until it is open); one that could not open waits for the core to be back.
function socketLine(token: string): SocketLine {
  const waiting = new Map<number, { resolve: (reply: unknown) => void; reject: (error: unknown) => void }>();
  let socket: WebSocket | null = null;
  let retry = false;
  let nextId = 1;
  const open = () => {
    if (typeof WebSocket === "undefined" || socket) return;
    retry = false;
    const scheme = window.location.protocol === "https:" ? "wss" : "ws";
    let made: WebSocket;
    try {
      made = new WebSocket(`${scheme}://${window.location.host}/__bridge/socket?token=${encodeURIComponent(token)}`);
    } catch {
      return;
    }
    socket = made;
    made.onmessage = (message) => {
      const text = String(message.data);
      const newline = text.indexOf("\n");
      const id = Number(text.slice(0, newline));
      const entry = waiting.get(id);
      if (newline < 0 || !entry) return;
      waiting.delete(id);
      try {
        entry.resolve(JSON.parse(text.slice(newline + 1)));
      } catch {
        entry.reject(new TypeError("the core's answer could not be read"));
      }
    };
    made.onopen = () => (retry = true);
    made.onclose = () => {
      if (socket === made) socket = null;
      for (const entry of waiting.values()) entry.reject(new TypeError("the line to the core was lost"));
      waiting.clear();
    };
  };
  open();
  return {
    reopen: open,
    call(body) {
      if (retry) open();
      if (!socket || socket.readyState !== WebSocket.OPEN || body.length > SOCKET_BODY_LIMIT) return null;
      const id = nextId++;
      const answered = new Promise<unknown>((resolve, reject) => waiting.set(id, { resolve, reject }));
      socket.send(`${id}\n${body}`);
      return answered;
    },
  };
}

function browserHost(): Host | null {
  const token = readLaunchToken();
  if (!token) return null;
  dropTokenFromAddress();

  const listeners = new Map<string, Set<(event: HostEvent) => void>>();
  const reconnected = new Set<() => void>();
  let source: EventSource | null = null;
  let opened: Promise<void> = Promise.resolve();
  // the stream was open once and broke: the core went away, and its next open is the core back
  let broken = false;
  const line = socketLine(token);

  // The host joins a stream to its events before it answers, so once the stream is open no event
  // is missed; a listener made before that would lose what a command it starts emits at once.
  const ensureSource = (): Promise<void> => {
    if (source) return opened;
    source = new EventSource(`/__bridge/events?token=${encodeURIComponent(token)}`);
    const stream = source;
    opened = new Promise((resolve) => {
      stream.addEventListener("open", () => resolve(), { once: true });
      // a stream that cannot open is retried by the browser; the caller is not held for it
      stream.addEventListener("error", () => resolve(), { once: true });
    });
    stream.addEventListener("error", () => (broken = true));
    stream.addEventListener("open", () => {
      if (!broken) return;
      broken = false;
      line.reopen();
      for (const listener of [...reconnected]) listener();
    });
    source.onmessage = (message) => {
      let data: HostEvent;
      try {
        data = JSON.parse(String(message.data)) as HostEvent;
      } catch {
        return;
      }
      const set = listeners.get(data.event);
      if (!set) return;
      for (const handler of Array.from(set)) {
        try {
          handler({ event: data.event, payload: data.payload });
        } catch (error) {
          console.error(error);
        }
      }
    };
    return opened;
  };

  return {
    kind: "browser",
    async invoke(cmd, args, options) {
      const body = invokeBody(cmd, args ?? {});
      const sent = options?.keepalive ? null : line.call(body);
      if (sent) return replyValue(await sent, "");
      const response = await fetch("/__bridge/invoke", {
        method: "POST",
        headers: { "Content-Type": "application/json", "X-Velquin-Token": token },
        body,
        ...(options?.keepalive ? { keepalive: true } : {}),
      });
      let reply: unknown;
      try {
        reply = await response.json();
      } catch {
        throw `HTTP ${response.status}`;
      }
      return replyValue(reply, `HTTP ${response.status}`);
    },
    onReconnect(listener) {
      void ensureSource();
      reconnected.add(listener);
      return () => reconnected.delete(listener);
    },
    async listen(event, handler) {
      const open = ensureSource();
      let set = listeners.get(event);
      if (!set) {
        set = new Set();
        listeners.set(event, set);
      }
      const entry = (e: HostEvent) => handler(e);
      set.add(entry);
      await open;
      return async () => {
        set?.delete(entry);
      };
    },
  };
}

let current: Host | null | undefined;

/** The host of this page, or null when the page runs outside the application. */
export function host(): Host | null {
  if (current === undefined) current = desktopHost() ?? browserHost();
  return current;
}

/** Tests replace the host; the product never calls this. */
export function setHostForTests(value: Host | null): void {
  current = value;
}
