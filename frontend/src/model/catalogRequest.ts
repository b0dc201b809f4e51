// Catalogue and probe requests to cloud providers: each one is first admitted by the agent kernel
// (which counts the application's background traffic), at most four run at once, and they go
// through the core's own HTTP client where it can reach the address.
import { isPrivateHost } from "./endpoints";

export const AUXILIARY_REFUSED = "Не удалось начать служебный запрос. Повторите проверку.";
export const AUXILIARY_LIMIT = 4;
const TIMEOUT_SECS = 30;

export interface CatalogRequest {
  method: "GET" | "POST";
  url: string;
  headers: Record<string, string>;
  body?: string;
  /** GigaChat through its loopback proxy: the proxy may spend several upstream requests on one. */
  gigaProxy?: boolean;
}

export interface CatalogResponse {
  status: number;
  ok: boolean;
  text: string;
}

/** The request never got an answer: refused, unreachable or timed out. */
export class CatalogNetworkError extends Error {
  constructor(message: string) {
    super(message);
    this.name = "CatalogNetworkError";
  }
}

export interface NativeHttpRequest {
  method: string;
  url: string;
  headers: Record<string, string>;
  body: string | null;
  timeoutSecs: number;
  followRedirects: boolean;
}

export interface CatalogTransport {
  fetch: typeof fetch;
  /** The core's HTTP request (public addresses only), when the bridge offers it. */
  native?: (request: NativeHttpRequest) => Promise<unknown>;
  /** The agent kernel's command channel, when the bridge offers it. */
  kernel?: (payload: unknown) => Promise<unknown>;
  uuid?: () => string;
}

/** First come, first served, at most `limit` at a time. */
export class AuxiliaryGate {
  private active = 0;
  private waiting: Array<() => void> = [];
  constructor(private limit = AUXILIARY_LIMIT) {}

  async run<T>(task: () => Promise<T>): Promise<T> {
    if (this.active >= this.limit) await new Promise<void>((resolve) => this.waiting.push(resolve));
    else this.active++;
    try {
      return await task();
    } finally {
      const next = this.waiting.shift();
      if (next) next();
      else this.active--;
    }
  }
}

/** One gate for the whole front end. */
export const auxiliaryGate = new AuxiliaryGate();

async function reserve(t: CatalogTransport, r: CatalogRequest): Promise<void> {
  if (!t.kernel) return;
  const uuid = t.uuid ?? (() => crypto.randomUUID());
  let answer: unknown;
  try {
    answer = await t.kernel({
      command: "BeginAuxiliary",
      scope: { accountId: "device-provider-discovery", workspaceId: "background" },
      category: r.method === "GET" ? "catalog" : "probe",
      httpAllowance: r.gigaProxy ? 4 : 1,
      reservationId: "aux:" + uuid(),
    });
  } catch {
    answer = null;
  }
  if (!answer || typeof answer !== "object" || (answer as { accepted?: unknown }).accepted !== true) throw new Error(AUXILIARY_REFUSED);
}

function nativeReaches(url: string): boolean {
  try {
    return !isPrivateHost(new URL(url).hostname);
  } catch {
    return false;
  }
}

const message = (e: unknown) => (e instanceof Error ? e.message : String(e));

async function send(t: CatalogTransport, r: CatalogRequest): Promise<CatalogResponse> {
  // the core's client refuses this computer and the local network; the page reaches those itself
  if (t.native && nativeReaches(r.url)) {
    let answer: unknown;
    try {
      answer = await t.native({ method: r.method, url: r.url, headers: r.headers, body: r.body ?? null, timeoutSecs: TIMEOUT_SECS, followRedirects: false });
    } catch (e) {
      throw new CatalogNetworkError(message(e));
    }
    const a = (answer ?? {}) as { status?: unknown; body?: unknown };
    const status = typeof a.status === "number" ? a.status : 0;
    return { status, ok: status >= 200 && status < 300, text: typeof a.body === "string" ? a.body : "" };
  }
  let res: Response;
  try {
    res = await t.fetch(r.url, { method: r.method, headers: r.headers, body: r.body, redirect: "error", signal: AbortSignal.timeout(TIMEOUT_SECS * 1000) });
  } catch (e) {
    throw new CatalogNetworkError(message(e));
  }
  const text = await res.text().catch(() => "");
  return { status: res.status, ok: res.ok, text };
}

/** One admitted catalogue or probe request; a refused admission fails it before anything is sent. */
export function catalogRequest(t: CatalogTransport, r: CatalogRequest, gate: AuxiliaryGate = auxiliaryGate): Promise<CatalogResponse> {
  return gate.run(async () => {
    await reserve(t, r);
    return send(t, r);
  });
}
