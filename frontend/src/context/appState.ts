import { KEYS, moveLegacyKey, readJson, readText, removeKey, writeJson } from "../storage/keys";
import { siteOrigin } from "../boot/site";

export type Step = "welcome" | "signin" | "signup" | "setup" | "workspace";
export const STEPS: readonly Step[] = ["welcome", "signin", "signup", "setup", "workspace"];

export interface User {
  id?: string;
  email?: string;
  login?: string;
  name?: string;
  avatarUrl?: string;
  organizationId?: string;
  fullName?: string;
  preferredName?: string;
  provider?: string;
  [key: string]: unknown;
}

export interface AuthToken {
  access_token?: string;
  accessToken?: string;
  expires_at?: number;
  refreshable?: boolean;
  [key: string]: unknown;
}

export interface AuthSession {
  provider?: string;
  token?: AuthToken | null;
  rawProfile?: unknown;
  authenticatedAt?: number;
}

export interface PersistedState {
  step: Step;
  mode: "normal" | "advanced";
  user: User | null;
  authSession: AuthSession | null;
  runtimeUrl?: string;
}

const isObj = (v: unknown): v is Record<string, unknown> => !!v && typeof v === "object" && !Array.isArray(v);

export function readPersistedState(): Partial<PersistedState> {
  moveLegacyKey(KEYS.legacyState, KEYS.state);
  const value = readJson<unknown>(KEYS.state, null);
  return isObj(value) ? (value as Partial<PersistedState>) : {};
}

/**
 * The session's tokens live in the core's secure store; what localStorage keeps is the rest of
 * the session, so a page of the same origin cannot read them from storage.
 */
export function sessionWithoutToken(session: AuthSession | null): AuthSession | null {
  if (!session) return null;
  const { token: _token, ...rest } = session;
  return { ...rest, token: null };
}

export function writePersistedState(state: PersistedState): void {
  writeJson(KEYS.state, {
    step: state.step,
    mode: state.mode,
    user: state.user,
    authSession: sessionWithoutToken(state.authSession),
  });
}

export function clearPersistedState(): void {
  removeKey(KEYS.state);
}

export function initialStep(stored: Partial<PersistedState>, localOnly: boolean): Step {
  if (localOnly || stored.step === "workspace") return "workspace";
  if (stored.step === "setup" && stored.user && stored.authSession) return "setup";
  return "welcome";
}

export function accountKeyOf(user: User | null | undefined): string | null {
  if (!user) return null;
  const key = user.id || user.email || "";
  return key ? String(key) : "local";
}

export function readSetupRecord(): Record<string, string> {
  const v = readJson<unknown>(KEYS.setup, {});
  return isObj(v) ? (v as Record<string, string>) : {};
}

export function markSetupDone(account: string, now = new Date()): void {
  writeJson(KEYS.setup, { ...readSetupRecord(), [account]: now.toISOString() });
}

export function needsSetup(account: string | null): boolean {
  if (!account || account === "local") return false;
  if (readSetupRecord()[account]) return false;
  const list = readJson<{ sessions?: unknown[] }>(`${KEYS.chatSessions}:${account}`, {});
  return !(Array.isArray(list?.sessions) && list.sessions.length > 0);
}

/** Error values of sign-in commands: "code: message" after the bridge's own prefix. */
export function parseAuthError(value: unknown): { code: string | null; message: string } {
  let text = typeof value === "string" ? value : value instanceof Error ? value.message : String(value);
  text = text.replace(/^Error invoking remote method '[^']*': Error:\s*/, "");
  const m = /^([a-z_]+):\s*([\s\S]*)$/.exec(text);
  return m ? { code: m[1], message: m[2] } : { code: null, message: text };
}

/** Final error of an account request: its HTTP status and the text screens show. */
export function accountRequestError(value: unknown): Error & { status: number } {
  const text = typeof value === "string" ? value : value instanceof Error ? value.message : String(value);
  const m = /^HTTP (\d{3})/.exec(text);
  const status = m ? Number(m[1]) : 0;
  const message =
    status === 401 ? "Сессия Velquin ID истекла, войдите заново" : text.replace(/^HTTP \d{3}: /, "");
  return Object.assign(new Error(message), { status });
}

// --- user record -------------------------------------------------------------------------

const pick = (o: unknown, keys: string[]): string | undefined => {
  if (!isObj(o)) return undefined;
  for (const k of keys) {
    const v = o[k];
    if (typeof v === "string" && v.trim()) return v.trim();
    if (typeof v === "number") return String(v);
  }
  return undefined;
};

function candidates(answer: Record<string, unknown>): unknown[] {
  const get = (o: unknown, k: string) => (isObj(o) ? o[k] : undefined);
  const raw = answer.rawProfile;
  return [
    answer,
    answer.user, answer.profile, answer.account, answer.me, answer.data,
    get(answer.data, "user"), get(answer.data, "profile"), get(answer.data, "account"),
    get(answer.result, "user"), get(answer.result, "profile"),
    raw, get(raw, "account"), get(raw, "userinfo"), get(raw, "user"),
  ];
}

function avatar(value: unknown): string | undefined {
  let v = value;
  if (isObj(v)) v = pick(v, ["url", "src", "href"]);
  if (typeof v !== "string" || !v) return undefined;
  if (/^https?:\/\//i.test(v)) return v;
  if (/^data:image\/(png|jpe?g|gif|webp|svg\+xml)[;,]/i.test(v)) return v;
  if (v.startsWith("//")) return "https:" + v;
  if (v.startsWith("/")) return siteOrigin() + v;
  return undefined;
}

export function normaliseUser(answer: unknown, defaultProvider = "email"): User {
  const a = isObj(answer) ? answer : {};
  const list = candidates(a);
  const first = (keys: string[]) => {
    for (const c of list) {
      const v = pick(c, keys);
      if (v) return v;
    }
    return undefined;
  };
  const email = first(["email", "mail", "default_email"]);
  if (!email) throw new Error("Ответ авторизации не содержит email пользователя");
  const local = email.split("@")[0];
  const login = first(["login", "username", "preferredUsername", "preferred_username", "nickname"]) ?? local;
  let avatarUrl: string | undefined;
  for (const c of list) {
    if (!isObj(c)) continue;
    for (const k of ["avatarUrl", "avatar_url", "picture", "photoUrl", "photo_url", "imageUrl", "image_url", "avatar"]) {
      avatarUrl = avatar(c[k]);
      if (avatarUrl) break;
    }
    if (avatarUrl) break;
  }
  return {
    id: first(["id", "sub", "userId", "user_id"]),
    email,
    login,
    name: first(["name", "displayName", "display_name", "realName", "real_name", "fullName", "full_name"]) ?? login ?? local,
    avatarUrl,
    organizationId: first(["organizationId", "organization_id"]),
    fullName: first(["fullName", "full_name", "name", "displayName", "display_name"]) ?? "",
    preferredName: first(["preferredName", "preferred_name"]) ?? "",
    provider: pick(a, ["provider"]) ?? defaultProvider,
  };
}

export { readText };
