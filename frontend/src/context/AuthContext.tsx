import { createContext, useCallback, useContext, useEffect, useMemo, useRef, useState, type ReactNode } from "react";
import { member, errorText } from "../bridge/bridge";
import { setCurrentSecretAccount } from "../bridge/secretAccount";
import { isLocalOnlyEdition, localProfileUser } from "../boot/profile";
import { setStorageAccount } from "../storage/keys";
import { prefersReducedMotion } from "../platform/environment";
import {
  accountKeyOf,
  accountRequestError,
  clearPersistedState,
  initialStep,
  markSetupDone,
  needsSetup,
  readPersistedState,
  writePersistedState,
  normaliseUser,
  type AuthSession,
  type Step,
  type User,
  STEPS,
} from "./appState";
import {
  MIN_VALIDITY_SECONDS,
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
import { useNotices } from "./NoticeContext";
import { useShell } from "./ShellContext";
import { recordEvent } from "./usage";
import { reportError } from "../boot/errorReport";

const TOKEN_SECRET = "velquin.authSession.token";

export interface AuthContextValue {
  step: Step;
  shownStep: Step;
  fading: boolean;
  setStep(step: Step): void;
  mode: "normal" | "advanced";
  setMode(mode: "normal" | "advanced"): void;
  user: User | null;
  authSession: AuthSession | null;
  authExpired: boolean;
  accountKey: string | null;
  ensureFreshAuthSession(minValiditySeconds?: number, options?: { force?: boolean }): Promise<AuthSession | null>;
  accountRequest(method: string, path: string, body?: unknown, options?: { retryUnauthorized?: boolean }): Promise<unknown>;
  updateAccountProfile(fields: { email?: string; full_name?: string; preferred_name?: string }): Promise<unknown>;
  signIn(user: User, session: AuthSession | null): void;
  signOut(): void;
  resetOnboarding(): void;
  completeSetup(): void;
}

const Ctx = createContext<AuthContextValue | null>(null);

// The account's MCP servers start with the account, not before the first screen is drawn.
let pluginsLoad: Promise<typeof import("../tools/plugins/accountPlugins")> | null = null;
const accountPluginsLoaded = () =>
  (pluginsLoad ??= import("../tools/plugins/accountPlugins").catch((error: unknown) => {
    pluginsLoad = null;
    throw error;
  }));

export function useAuth(): AuthContextValue {
  const value = useContext(Ctx);
  if (!value) throw new Error("useAuth outside the auth provider");
  return value;
}

function initialUser(stored: User | null | undefined, localOnly: boolean): User | null {
  if (!localOnly) return stored ?? null;
  const local = { ...localProfileUser(), provider: "local" } as User;
  if (stored && stored.id === local.id && stored.provider === "local") return { ...stored, ...local, avatarUrl: undefined };
  return local;
}

/** The signed-in user, the sign-in session and the onboarding steps; inside the notice and shell providers. */
export function AuthProvider({ children }: { children: ReactNode }) {
  const localOnly = isLocalOnlyEdition();
  const { notify } = useNotices();
  const { workShell, setActiveNote } = useShell();
  const [boot] = useState(() => {
    const stored = readPersistedState();
    const user = initialUser(stored.user, localOnly);
    setStorageAccount(localOnly ? "local" : accountKeyOf(user));
    return {
      step: initialStep(stored, localOnly),
      mode: stored.mode === "advanced" ? "advanced" : "normal",
      user,
      session: localOnly ? null : stored.authSession ?? null,
    } as const;
  });

  const [step, setStepState] = useState<Step>(boot.step);
  const [shownStep, setShownStep] = useState<Step>(boot.step);
  const [fading, setFading] = useState(false);
  const [mode, setMode] = useState<"normal" | "advanced">(boot.mode);
  const [user, setUser] = useState<User | null>(boot.user);
  const [authSession, setAuthSession] = useState<AuthSession | null>(boot.session);
  const [authExpired, setAuthExpired] = useState(false);

  const accountKey = localOnly ? "local" : accountKeyOf(user);
  setStorageAccount(accountKey);
  const generation = useRef(0);
  const failedToken = useRef<unknown>(null);
  const sessionRef = useRef(authSession);
  sessionRef.current = authSession;
  const accountRef = useRef(accountKey);
  accountRef.current = accountKey;

  // --- steps -------------------------------------------------------------------------------
  const setStep = useCallback((next: Step) => setStepState(STEPS.includes(next) ? next : "welcome"), []);
  const stepRef = useRef(step);
  stepRef.current = step;
  const firstStep = useRef(true);
  useEffect(() => {
    // the window's look follows the step; a core that misses it leaves nothing the user could act on
    const report = (s: Step) => member("setMode")?.(s)?.catch?.(() => undefined);
    if (step === "welcome" || step === "signin" || step === "signup") recordEvent("auth_view", { screen: step });
    if (firstStep.current) {
      firstStep.current = false;
      report(step);
      return;
    }
    setFading(true);
    const timer = setTimeout(() => {
      setShownStep(step);
      setFading(false);
      report(step);
    }, prefersReducedMotion() ? 0 : 180);
    return () => clearTimeout(timer);
  }, [step]);

  // --- persisted state ---------------------------------------------------------------------
  useEffect(() => {
    writePersistedState({ step, mode, user, authSession });
  }, [step, mode, user, authSession]);

  // --- account change ----------------------------------------------------------------------
  // the account the page started with is no change: a reload keeps the view the user had open
  const shownAccount = useRef<string | null | undefined>(undefined);
  useEffect(() => {
    setCurrentSecretAccount(accountKey);
    // every secret call names its account itself: this only tells the core early
    member("setSecretAccount")?.(accountKey)?.catch?.(() => undefined);
    const before = shownAccount.current;
    shownAccount.current = accountKey;
    if (accountKey && before !== undefined && before !== accountKey) workShell.setView("chat");
    // one load for every change, so the changes reach the servers in the order they were made
    void accountPluginsLoaded()
      .then(({ accountPlugins }) => accountPlugins.accountChanged(accountKey))
      .catch((error: unknown) => reportError("load", error));
    // a stored session without its token: take the token back from the secure store
    const session = sessionRef.current;
    const get = member("getSecret");
    if (!localOnly && accountKey && session && !session.token && get) {
      Promise.resolve(get(TOKEN_SECRET))
        .then((text) => {
          if (typeof text !== "string" || accountRef.current !== accountKey) return;
          const token = JSON.parse(text);
          setAuthSession((s) => (s && !s.token ? { ...s, token } : s));
        })
        // without its token the session asks to sign in again at the first request that needs it
        .catch(() => undefined);
    }
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [accountKey]);

  // The token itself goes to the core's secure store, never to localStorage. Declared after the
  // account change, so that on a first sign-in the store already knows whose token it keeps.
  useEffect(() => {
    if (localOnly || !accountKey) return;
    const token = authSession?.token;
    const set = member("setSecret");
    if (!token || !set) return;
    Promise.resolve(set(TOKEN_SECRET, JSON.stringify(token))).catch((error: unknown) =>
      notify("Вход не сохранён на этом устройстве", errorText(error), "error"),
    );
  }, [authSession?.token, accountKey, localOnly, notify]);

  // --- sign-in session ---------------------------------------------------------------------
  const refreshing = useRef<Promise<AuthSession | null> | null>(null);
  const ensureFreshAuthSession = useCallback(
    async (minValiditySeconds = MIN_VALIDITY_SECONDS, options: { force?: boolean } = {}): Promise<AuthSession | null> => {
      const session = sessionRef.current;
      const ask = { session, failedToken: failedToken.current, minValiditySeconds, force: !!options.force, nowMs: Date.now() };
      if (!session || refreshNeed(ask) === "keep") return session;
      if (refreshing.current) return refreshing.current;
      const started = { session, generation: generation.current };
      const refresh = member("refreshAuthSession");
      if (!refresh) return session;
      refreshing.current = (async () => {
        try {
          const answer = await refresh();
          const result = refreshResult({ started, now: { session: sessionRef.current, generation: generation.current }, answer });
          if (result.kind === "dropped") return null;
          if (result.kind === "renewed") {
            sessionRef.current = result.session;
            setAuthSession(result.session);
            failedToken.current = null;
            setAuthExpired(false);
            return result.session;
          }
          return sessionRef.current;
        } catch (error) {
          if (refreshFailureExpires(error, session.token, sessionRef.current?.token)) {
            failedToken.current = session.token;
            setAuthExpired(true);
          }
          return sessionRef.current;
        } finally {
          refreshing.current = null;
        }
      })();
      return refreshing.current;
    },
    [],
  );

  // planned refreshes while a refreshable session is active
  const failures = useRef(0);
  useEffect(() => {
    if (localOnly) return;
    const plan = refreshPlan(authSession?.token, failedToken.current, Date.now());
    if (plan.kind === "none") return;
    if (plan.kind === "expire") {
      const timer = setTimeout(() => setAuthExpired(true), plan.delayMs);
      return () => clearTimeout(timer);
    }
    let timer: ReturnType<typeof setTimeout>;
    let stopped = false;
    const next = () => {
      const delay = refreshDelay(tokenExpiry(sessionRef.current?.token), failures.current, Date.now());
      timer = setTimeout(run, delay);
    };
    const run = async () => {
      const fresh = await ensureFreshAuthSession(MIN_VALIDITY_SECONDS, { force: true });
      failures.current = failuresAfter(fresh?.token, failures.current, Date.now());
      if (!stopped && sessionRef.current?.token !== failedToken.current) next();
    };
    const now = () => {
      if (document.hidden) return;
      void ensureFreshAuthSession(MIN_VALIDITY_SECONDS);
    };
    next();
    window.addEventListener("focus", now);
    window.addEventListener("online", now);
    document.addEventListener("visibilitychange", now);
    return () => {
      stopped = true;
      clearTimeout(timer);
      window.removeEventListener("focus", now);
      window.removeEventListener("online", now);
      document.removeEventListener("visibilitychange", now);
    };
  }, [authSession?.token, localOnly, ensureFreshAuthSession]);

  const accountRequest = useCallback(
    async (method: string, path: string, body?: unknown, options: { retryUnauthorized?: boolean } = {}) => {
      if (localOnly) throw new Error("Локальный профиль работает без Velquin ID");
      const send = member("accountRequest");
      if (!send) throw new Error("Доступно в приложении Velquin Desktop");
      const account = accountRef.current;
      const session = await ensureFreshAuthSession();
      if (accountRef.current !== account) throw new Error("Аккаунт изменился. Повторите действие.");
      const token = session?.token ?? session;
      if (!token) throw new Error("Нужно войти в Velquin ID");
      try {
        return await send({ token, method, path, body });
      } catch (first) {
        const text = errorText(first);
        if (session && retriesUnauthorized(text, session, options.retryUnauthorized !== false)) {
          const fresh = await ensureFreshAuthSession(MIN_VALIDITY_SECONDS, { force: true });
          if (accountRef.current !== account) throw new Error("Аккаунт изменился. Повторите действие.");
          const retry = retryToken(session, fresh);
          if (retry) {
            try {
              return await send({ token: retry, method, path, body });
            } catch (second) {
              throw accountRequestError(errorText(second));
            }
          }
        }
        throw accountRequestError(text);
      }
    },
    [localOnly, ensureFreshAuthSession],
  );

  const updateAccountProfile = useCallback(
    async (fields: { email?: string; full_name?: string; preferred_name?: string }) => {
      if (localOnly) {
        setUser((u) => ({
          ...(u ?? {}),
          fullName: fields.full_name ?? u?.fullName,
          name: fields.full_name || (fields.full_name === "" ? "Локальный профиль" : u?.name),
          preferredName: fields.preferred_name ?? u?.preferredName,
        }));
        return { saved: true };
      }
      const account = accountRef.current;
      const answer = (await accountRequest("PUT", "profile", fields)) as Record<string, unknown> | null;
      if (accountRef.current === account) {
        setUser((u) => {
          const next: User = { ...(u ?? {}) };
          if (fields.email) next.email = fields.email;
          if (fields.full_name !== undefined) {
            next.fullName = fields.full_name;
            if (fields.full_name) next.name = fields.full_name;
          }
          if (fields.preferred_name !== undefined) next.preferredName = fields.preferred_name;
          if (answer && answer.user) {
            try {
              Object.assign(next, normaliseUser(answer.user));
            } catch {
              // an answer without an e-mail leaves the fields set above
            }
          }
          return next;
        });
      }
      return answer;
    },
    [localOnly, accountRequest],
  );

  const signIn = useCallback(
    (nextUser: User, session: AuthSession | null) => {
      if (localOnly) return;
      const method = stepRef.current === "signup" ? "signup" : "signin";
      generation.current += 1;
      refreshing.current = null;
      failedToken.current = null;
      setUser(nextUser);
      setAuthSession(session);
      setAuthExpired(false);
      setMode("normal");
      recordEvent("signed_in", { method });
      setStep(needsSetup(accountKeyOf(nextUser)) ? "setup" : "workspace");
    },
    [localOnly, setStep],
  );

  const signOut = useCallback(() => {
    if (localOnly) return;
    generation.current += 1;
    // a session or token the core could not drop is still on this device: the user must know
    const failed = (error: unknown) => notify(errorText(error), undefined, "error");
    member("forgetAuthSession")?.()?.catch?.(failed);
    member("deleteSecret")?.(TOKEN_SECRET)?.catch?.(failed);
    setUser(null);
    setAuthSession(null);
    setAuthExpired(false);
    setActiveNote(null);
    workShell.setView("chat");
    setStep("welcome");
    clearPersistedState();
  }, [localOnly, setStep, workShell, setActiveNote, notify]);

  const resetOnboarding = useCallback(() => {
    if (!localOnly) setStep("welcome");
  }, [localOnly, setStep]);

  const completeSetup = useCallback(() => {
    if (accountKey) markSetupDone(accountKey);
    setStep("workspace");
  }, [accountKey, setStep]);

  const value = useMemo(
    () => ({
      step,
      shownStep,
      fading,
      setStep,
      mode,
      setMode,
      user,
      authSession,
      authExpired,
      accountKey,
      ensureFreshAuthSession,
      accountRequest,
      updateAccountProfile,
      signIn,
      signOut,
      resetOnboarding,
      completeSetup,
    }),
    [
      step,
      shownStep,
      fading,
      setStep,
      mode,
      user,
      authSession,
      authExpired,
      accountKey,
      ensureFreshAuthSession,
      accountRequest,
      updateAccountProfile,
      signIn,
      signOut,
      resetOnboarding,
      completeSetup,
    ],
  );
  return <Ctx.Provider value={value}>{children}</Ctx.Provider>;
}
