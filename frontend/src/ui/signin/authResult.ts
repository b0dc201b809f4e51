// What the sign-in screens make of the core's answers and failures.
import { errorText } from "../../bridge/bridge";
import { normaliseUser, parseAuthError, type AuthSession, type User } from "../../context/appState";

export const DESKTOP_ONLY = "Авторизация доступна только в desktop-приложении";

const isObj = (v: unknown): v is Record<string, unknown> => !!v && typeof v === "object" && !Array.isArray(v);

export interface Failure {
  code: string | null;
  message: string;
}

/** A rejected command as code and message; an empty message gives the screen's own text. */
export function readFailure(error: unknown, fallback: string): Failure {
  const { code, message } = parseAuthError(errorText(error));
  return { code, message: message.trim() ? message : fallback };
}

export interface Toast {
  title: string;
  description: string;
  tone: "notice" | "error";
}

const TOASTS: Record<string, { title: string; tone: Toast["tone"] }> = {
  denied: { title: "Вход отменён", tone: "notice" },
  timeout: { title: "Время истекло", tone: "notice" },
  network: { title: "Нет соединения", tone: "error" },
};

/** The toast of a failed browser sign-in. */
export function toastFor(code: string | null, message: string): Toast {
  const known = code ? TOASTS[code] : undefined;
  return {
    title: known?.title ?? "Не удалось войти",
    tone: known?.tone ?? "error",
    description: message.trim() ? message : "Попробуйте ещё раз.",
  };
}

/** The session a sign-in result gives; none without a token. */
export function sessionFromResult(result: unknown, defaultProvider: string, now = Date.now()): AuthSession | null {
  const r = isObj(result) ? result : {};
  const token = r.token ?? r.session;
  if (!isObj(token)) return null;
  return {
    provider: typeof r.provider === "string" && r.provider ? r.provider : defaultProvider,
    token,
    rawProfile: r.rawProfile ?? null,
    authenticatedAt: now,
  };
}

/** User and session of a successful result; throws when the answer names no e-mail. */
export function signInFromResult(result: unknown, defaultProvider: string, now = Date.now()): { user: User; session: AuthSession | null } {
  return { user: normaliseUser(result, defaultProvider), session: sessionFromResult(result, defaultProvider, now) };
}

export const needsSecondFactor = (answer: unknown): boolean => isObj(answer) && answer.status === "mfa_required";

/** The hint after a code was sent: the service's own message, else the standard one. */
export function codeSentHint(answer: unknown, email: string): { text: string; values?: Record<string, string> } {
  const message = isObj(answer) && typeof answer.message === "string" ? answer.message.trim() : "";
  if (message) return { text: message };
  return { text: "Код отправлен на {email}. Он действует 10 минут.", values: { email } };
}
