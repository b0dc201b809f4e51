// When and how the sign-in session is renewed: plain decisions over the session, the clock and the
// core's answers. Timers, listeners and the bridge call stay with the auth provider.
import { parseAuthError, type AuthSession, type AuthToken } from "./appState";

/** Token expiry in epoch seconds, from the token or the access token's claims. */
export function tokenExpiry(token: AuthToken | null | undefined): number | null {
  if (!token) return null;
  if (typeof token.expires_at === "number" && Number.isFinite(token.expires_at) && token.expires_at > 0)
    return token.expires_at;
  const access = token.access_token ?? token.accessToken;
  if (typeof access !== "string") return null;
  const part = access.split(".")[1];
  if (!part) return null;
  try {
    const json = atob(part.replace(/-/g, "+").replace(/_/g, "/").padEnd(Math.ceil(part.length / 4) * 4, "="));
    const exp = (JSON.parse(json) as { exp?: unknown }).exp;
    return typeof exp === "number" && Number.isFinite(exp) ? exp : null;
  } catch {
    return null;
  }
}

const MAX_DELAY = 2 ** 31 - 1;
// a token this close to its end is renewed before a request, and counts as not renewed after one
export const MIN_VALIDITY_SECONDS = 120;
const MAX_WANTED_SECONDS = 600;

/** Delay of the next planned refresh, in milliseconds. */
export function refreshDelay(expiry: number | null, failures: number, nowMs: number): number {
  let delay: number;
  if (failures > 0) delay = Math.min(300_000, 30_000 * 2 ** (failures - 1));
  else if (expiry == null) delay = 60_000;
  else delay = Math.max(0, expiry * 1000 - 120_000 - nowMs);
  return Math.min(delay, MAX_DELAY);
}

export interface RefreshAsk {
  session: AuthSession | null;
  /** The token whose refresh the core refused: it is not asked again. */
  failedToken: unknown;
  minValiditySeconds: number;
  force: boolean;
  nowMs: number;
}

/** Whether a caller that wants a fresh session must ask the core, or can keep the one it has. */
export function refreshNeed(ask: RefreshAsk): "keep" | "refresh" {
  const token = ask.session?.token;
  if (!ask.session || !token?.refreshable || token === ask.failedToken) return "keep";
  const wanted = Math.min(MAX_WANTED_SECONDS, Math.max(MIN_VALIDITY_SECONDS, ask.minValiditySeconds));
  const expiry = tokenExpiry(token);
  if (!ask.force && expiry != null && expiry * 1000 - ask.nowMs > wanted * 1000) return "keep";
  return "refresh";
}

export interface RefreshAnswer {
  /** The session and sign-in generation the refresh started from. */
  started: { session: AuthSession; generation: number };
  /** The session and generation when the core answered. */
  now: { session: AuthSession | null; generation: number };
  answer: unknown;
}

export type RefreshResult =
  | { kind: "dropped" } // a sign-in or sign-out came between: the answer belongs to nobody
  | { kind: "renewed"; session: AuthSession }
  | { kind: "unchanged" }; // the session changed meanwhile or the answer has no token: keep the current one

export function refreshResult({ started, now, answer }: RefreshAnswer): RefreshResult {
  if (started.generation !== now.generation) return { kind: "dropped" };
  const token = started.session.token;
  const fields = answer && typeof answer === "object" ? (answer as Record<string, unknown>) : null;
  if (!fields || typeof fields.access_token !== "string") return { kind: "unchanged" };
  if (now.session !== started.session || now.session?.token !== token) return { kind: "unchanged" };
  return { kind: "renewed", session: { ...started.session, token: { ...token, ...fields } } };
}

/** A failed refresh ends the session only when the core asks to sign in again for the token still in use. */
export function refreshFailureExpires(error: unknown, token: unknown, currentToken: unknown): boolean {
  return parseAuthError(error).code === "reauth" && currentToken === token;
}

export type Plan = { kind: "none" } | { kind: "expire"; delayMs: number } | { kind: "refresh" };

/** What to plan for the session's token: nothing, its end (a token that cannot be renewed), or refreshes. */
export function refreshPlan(token: AuthToken | null | undefined, failedToken: unknown, nowMs: number): Plan {
  if (!token) return { kind: "none" };
  if (!token.refreshable) {
    const expiry = tokenExpiry(token);
    if (expiry == null) return { kind: "none" };
    return { kind: "expire", delayMs: Math.min(Math.max(0, expiry * 1000 - nowMs), MAX_DELAY) };
  }
  if (token === failedToken) return { kind: "none" };
  return { kind: "refresh" };
}

/** Failures in a row after a planned refresh: a token valid for a while clears them. */
export function failuresAfter(token: AuthToken | null | undefined, failures: number, nowMs: number): number {
  const expiry = tokenExpiry(token);
  return expiry != null && expiry * 1000 - nowMs > MIN_VALIDITY_SECONDS * 1000 ? 0 : failures + 1;
}

/** Whether a request refused with HTTP 401 is worth one retry after a forced refresh. */
export function retriesUnauthorized(errorText: string, session: AuthSession | null, allowed: boolean): boolean {
  return allowed && errorText.startsWith("HTTP 401") && !!session?.token?.refreshable;
}

/** The forced refresh gave a new token for the same sign-in: the request may go again with it. */
export function retryToken(session: AuthSession, fresh: AuthSession | null): AuthToken | null {
  if (!fresh?.token || fresh.token === session.token || fresh.authenticatedAt !== session.authenticatedAt) return null;
  return fresh.token;
}
