import { describe, expect, it } from "vitest";
import type { AuthSession, AuthToken } from "./appState";
import {
  failuresAfter,
  refreshDelay,
  refreshFailureExpires,
  refreshNeed,
  refreshPlan,
  refreshResult,
  retriesUnauthorized,
  retryToken,
  tokenExpiry,
} from "./sessionRefresh";

const NOW = 1_000_000_000_000;
const at = (secondsFromNow: number) => NOW / 1000 + secondsFromNow;

describe("token expiry and planned delays", () => {
  const jwt = (payload: object) => `h.${btoa(JSON.stringify(payload)).replace(/=+$/, "").replace(/\+/g, "-").replace(/\//g, "_")}.s`;
  it.each([
    [{ expires_at: 100 }, 100],
    [{ expires_at: -1, access_token: jwt({ exp: 55 }) }, 55],
    [{ access_token: "opaque" }, null],
    [null, null],
  ])("expiry of %j is %s", (token, expiry) => {
    expect(tokenExpiry(token)).toBe(expiry);
  });

  it.each([
    [null, 0, 60_000],
    [1_000, 0, 1_000_000 - 120_000],
    [null, 1, 30_000],
    [null, 2, 60_000],
    [null, 3, 120_000],
    [null, 6, 300_000],
    [1e12, 0, 2 ** 31 - 1],
  ])("refresh after expiry %s with %i failures waits %i ms", (expiry, failures, delay) => {
    expect(refreshDelay(expiry, failures, 0)).toBe(delay);
  });

});

describe("refresh before a request", () => {
  const refreshable = (expires?: number): AuthSession => ({ token: { access_token: "a", refreshable: true, expires_at: expires } });
  const failed = refreshable(at(10));
  it.each<[string, AuthSession | null, unknown, number, boolean, "keep" | "refresh"]>([
    ["no session", null, null, 120, false, "keep"],
    ["a token that cannot be renewed", { token: { access_token: "a", expires_at: at(10) } }, null, 120, false, "keep"],
    ["the token the core refused", failed, failed.token, 120, true, "keep"],
    ["a token valid long enough", refreshable(at(121)), null, 120, false, "keep"],
    ["a token about to end", refreshable(at(119)), null, 120, false, "refresh"],
    ["a wish below the floor of 120 s", refreshable(at(100)), null, 5, false, "refresh"],
    ["a wish above the ceiling of 600 s", refreshable(at(700)), null, 3600, false, "keep"],
    ["a wish within the bounds", refreshable(at(300)), null, 400, false, "refresh"],
    ["a token without expiry", refreshable(), null, 120, false, "refresh"],
    ["a forced refresh", refreshable(at(3600)), null, 120, true, "refresh"],
  ])("%s: %s", (_name, session, failedToken, minValiditySeconds, force, need) => {
    expect(refreshNeed({ session, failedToken, minValiditySeconds, force, nowMs: NOW })).toBe(need);
  });
});

describe("the core's answer to a refresh", () => {
  const token: AuthToken = { access_token: "old", refreshable: true, refresh_hint: 1 };
  const session: AuthSession = { provider: "velquin", token, authenticatedAt: 5 };
  const other: AuthSession = { ...session, token: { access_token: "other" } };
  it.each<[string, number, AuthSession | null, unknown, ReturnType<typeof refreshResult>]>([
    ["a sign-in came between", 2, session, { access_token: "new" }, { kind: "dropped" }],
    ["a new token", 1, session, { access_token: "new", expires_at: 9 }, {
      kind: "renewed",
      session: { provider: "velquin", authenticatedAt: 5, token: { access_token: "new", refreshable: true, refresh_hint: 1, expires_at: 9 } },
    }],
    ["an answer without a token", 1, session, { expires_at: 9 }, { kind: "unchanged" }],
    ["no answer", 1, session, null, { kind: "unchanged" }],
    ["the session changed meanwhile", 1, other, { access_token: "new" }, { kind: "unchanged" }],
  ])("%s", (_name, generation, now, answer, result) => {
    expect(refreshResult({ started: { session, generation: 1 }, now: { session: now, generation }, answer })).toEqual(result);
  });

  it.each([
    ["reauth: Сессия истекла", "t", "t", true],
    ["Error invoking remote method 'x': Error: reauth: Сессия истекла", "t", "t", true],
    ["reauth: Сессия истекла", "t", "newer", false],
    ["network: offline", "t", "t", false],
  ])("a refusal %j of token %s while %s is in use ends the session: %s", (error, token, current, expires) => {
    expect(refreshFailureExpires(error, token, current)).toBe(expires);
  });
});

describe("planned refreshes", () => {
  const refusing: AuthToken = { access_token: "a", refreshable: true };
  it.each<[string, AuthToken | null, unknown, ReturnType<typeof refreshPlan>]>([
    ["no token", null, null, { kind: "none" }],
    ["a token that cannot be renewed nor read", { access_token: "opaque" }, null, { kind: "none" }],
    ["a token that cannot be renewed", { access_token: "a", expires_at: at(30) }, null, { kind: "expire", delayMs: 30_000 }],
    ["an ended token that cannot be renewed", { access_token: "a", expires_at: at(-30) }, null, { kind: "expire", delayMs: 0 }],
    ["a token far in the future", { access_token: "a", expires_at: at(1e10) }, null, { kind: "expire", delayMs: 2 ** 31 - 1 }],
    ["the token the core refused", refusing, refusing, { kind: "none" }],
    ["a refreshable token", { access_token: "a", refreshable: true }, null, { kind: "refresh" }],
  ])("%s", (_name, token, failedToken, plan) => {
    expect(refreshPlan(token, failedToken, NOW)).toEqual(plan);
  });

  it.each([
    [at(121), 3, 0],
    [at(120), 3, 4],
    [undefined, 0, 1],
  ])("a token ending at %s after %i failures leaves %i", (expires, failures, next) => {
    expect(failuresAfter(expires === undefined ? null : { expires_at: expires }, failures, NOW)).toBe(next);
  });
});

describe("retry after HTTP 401", () => {
  const session: AuthSession = { token: { access_token: "a", refreshable: true }, authenticatedAt: 1 };
  it.each<[string, AuthSession | null, boolean, boolean]>([
    ["HTTP 401: unauthorized", session, true, true],
    ["HTTP 401: unauthorized", session, false, false],
    ["HTTP 403: forbidden", session, true, false],
    ["HTTP 401: unauthorized", { token: { access_token: "a" } }, true, false],
  ])("%s (retry allowed %s) is retried: %s", (text, s, allowed, retried) => {
    expect(retriesUnauthorized(text, s, allowed)).toBe(retried);
  });

  it("retries only with a new token of the same sign-in", () => {
    const fresh = { access_token: "b" };
    expect(retryToken(session, { ...session, token: fresh })).toBe(fresh);
    expect(retryToken(session, session)).toBeNull();
    expect(retryToken(session, { token: fresh, authenticatedAt: 2 })).toBeNull();
    expect(retryToken(session, null)).toBeNull();
  });
});
