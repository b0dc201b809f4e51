import { createContext, useCallback, useContext, useEffect, useMemo, useRef, useState, type ReactNode } from "react";
import { member, errorText } from "../bridge/bridge";
import { setCurrentSecretAccount } from "../bridge/secretAccount";
import { deploymentProfile, isLocalOnlyEdition, localProfileUser } from "../boot/profile";
import { applyDocumentLanguage } from "../i18n/documentTranslator";
import { makeTranslator, normaliseLanguage, type Translate } from "../i18n/translate";
import {
  defaultSettings,
  filterForEdition,
  getSettingPath,
  loadProviders,
  loadSettings,
  normaliseSettings,
  saveSettings,
  setSettingPath,
  type Settings,
} from "../settings/settings";
import { KEYS, removeKey, setStorageAccount } from "../storage/keys";
import { createWorkShell, type WorkShell, type WorkShellStore } from "../shell/workShell";
import {
  accountKeyOf,
  accountRequestError,
  clearPersistedState,
  initialStep,
  markSetupDone,
  needsSetup,
  parseAuthError,
  readPersistedState,
  tokenExpiry,
  refreshDelay,
  writePersistedState,
  normaliseUser,
  type AuthSession,
  type Step,
  type User,
  STEPS,
} from "./appState";
import {
  NEW_CHAT_TITLE,
  commitSession,
  newChatId,
  newProjectId,
  orderSessions,
  removeSession,
  restoreSession,
  trashSession,
  updateSession,
  type ChatSession,
  type Project,
} from "./chatSessions";
import { loadAccountLists, saveProjects, saveSessions } from "./sessionStore";
import { prefersReducedMotion } from "../platform/environment";
import { recordEvent, setTelemetrySettings } from "./usage";

const TOKEN_SECRET = "velquin.authSession.token";

export interface Notice {
  id: number;
  title: string;
  description?: string;
  tone?: "notice" | "error";
}

export interface AppContextValue {
  step: Step;
  shownStep: Step;
  fading: boolean;
  setStep(step: Step): void;
  mode: "normal" | "advanced";
  setMode(mode: "normal" | "advanced"): void;
  user: User | null;
  authSession: AuthSession | null;
  authExpired: boolean;
  ensureFreshAuthSession(minValiditySeconds?: number, options?: { force?: boolean }): Promise<AuthSession | null>;
  accountRequest(method: string, path: string, body?: unknown, options?: { retryUnauthorized?: boolean }): Promise<unknown>;
  updateAccountProfile(fields: { email?: string; full_name?: string; preferred_name?: string }): Promise<unknown>;
  activeView: string;
  setActiveView(view: string): void;
  workShell: WorkShellStore;
  shell: WorkShell;
  activeNote: string | null;
  setActiveNote(id: string | null): void;
  settingsSection: string;
  setSettingsSection(section: string): void;
  settings: Settings;
  language: "ru" | "en";
  t: Translate;
  updateSetting(path: string, value: unknown): void;
  resetSettings(): void;
  runtimeUrl: string;
  setRuntimeUrl(url: string): void;
  accountKey: string | null;
  chatSessions: ChatSession[];
  activeChatId: string;
  activeChatSession: ChatSession | null;
  createChatSession(): string;
  selectChatSession(id: string): void;
  updateChatSession(id: string, patch: Partial<ChatSession>, options?: { touch?: boolean }): void;
  commitChatSession(id: string, patch?: Partial<ChatSession>): void;
  deleteChatSession(id: string): Promise<void>;
  trashChatSession(id: string): void;
  restoreChatSession(id: string): void;
  projects: Project[];
  createProject(name: string): Project | null;
  updateProject(id: string, patch: Partial<Project>): void;
  renameProject(id: string, name: string): void;
  deleteProject(id: string): void;
  signIn(user: User, session: AuthSession | null): void;
  signOut(): void;
  resetOnboarding(): void;
  completeSetup(): void;
  notices: Notice[];
  notify(title: string, description?: string, tone?: "notice" | "error"): void;
  dismissNotice(id: number): void;
}

const Ctx = createContext<AppContextValue | null>(null);

export function useApp(): AppContextValue {
  const value = useContext(Ctx);
  if (!value) throw new Error("useApp outside the application context");
  return value;
}

function initialUser(stored: User | null | undefined, localOnly: boolean): User | null {
  if (!localOnly) return stored ?? null;
  const local = { ...localProfileUser(), provider: "local" } as User;
  if (stored && stored.id === local.id && stored.provider === "local") return { ...stored, ...local, avatarUrl: undefined };
  return local;
}

export function AppProvider({ children }: { children: ReactNode }) {
  const localOnly = isLocalOnlyEdition();
  const profile = deploymentProfile();
  const [boot] = useState(() => {
    const stored = readPersistedState();
    const user = initialUser(stored.user, localOnly);
    const account = localOnly ? "local" : accountKeyOf(user);
    setStorageAccount(account);
    const scope = { account, localOnly, modelsDir: profile.modelsDir };
    let settings = loadSettings(scope);
    if (!localOnly && typeof stored.runtimeUrl === "string" && stored.runtimeUrl.trim()) {
      settings = setSettingPath(settings, "runtime.baseUrl", stored.runtimeUrl);
    }
    return {
      step: initialStep(stored, localOnly),
      mode: stored.mode === "advanced" ? "advanced" : "normal",
      user,
      session: localOnly ? null : stored.authSession ?? null,
      settings,
      account,
    } as const;
  });

  const [step, setStepState] = useState<Step>(boot.step);
  const [shownStep, setShownStep] = useState<Step>(boot.step);
  const [fading, setFading] = useState(false);
  const [mode, setMode] = useState<"normal" | "advanced">(boot.mode);
  const [user, setUser] = useState<User | null>(boot.user);
  const [authSession, setAuthSession] = useState<AuthSession | null>(boot.session);
  const [authExpired, setAuthExpired] = useState(false);
  const [settings, setSettings] = useState<Settings>(boot.settings);
  const [providersAccount, setProvidersAccount] = useState<string | null>(boot.account);
  const [settingsSection, setSettingsSection] = useState("general");
  const [activeNote, setActiveNote] = useState<string | null>(null);
  const [lists, setLists] = useState<{
    account: string | null;
    sessions: ChatSession[];
    projects: Project[];
    activeChatId: string;
  }>({ account: null, sessions: [], projects: [], activeChatId: newChatId() });
  const [notices, setNotices] = useState<Notice[]>([]);
  const [workShell] = useState(() => createWorkShell());
  const [shell, setShell] = useState(workShell.get());
  useEffect(() => workShell.subscribe(setShell), [workShell]);

  const accountKey = localOnly ? "local" : accountKeyOf(user);
  setStorageAccount(accountKey);
  const generation = useRef(0);
  const failedToken = useRef<unknown>(null);
  const sessionRef = useRef(authSession);
  sessionRef.current = authSession;
  const accountRef = useRef(accountKey);
  accountRef.current = accountKey;

  const scope = useMemo(
    () => ({ account: accountKey, localOnly, modelsDir: profile.modelsDir }),
    [accountKey, localOnly, profile.modelsDir],
  );

  // --- notices -----------------------------------------------------------------------------
  const noticeId = useRef(0);
  const notify = useCallback((title: string, description?: string, tone?: "notice" | "error") => {
    noticeId.current += 1;
    const id = noticeId.current;
    setNotices((list) => [{ id, title, description, tone }, ...list].slice(0, 20));
  }, []);
  const dismissNotice = useCallback((id: number) => setNotices((list) => list.filter((n) => n.id !== id)), []);

  // --- steps -------------------------------------------------------------------------------
  const setStep = useCallback((next: Step) => setStepState(STEPS.includes(next) ? next : "welcome"), []);
  const stepRef = useRef(step);
  stepRef.current = step;
  const firstStep = useRef(true);
  useEffect(() => {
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
  useEffect(() => {
    setCurrentSecretAccount(accountKey);
    member("setSecretAccount")?.(accountKey)?.catch?.(() => undefined);
    if (accountKey) workShell.setView("chat");
    setSettings((current) => {
      const providers = loadProviders(accountKey);
      return filterForEdition(normaliseSettings({ ...current, modelProviders: providers }), scope);
    });
    setProvidersAccount(accountKey);
    if (accountKey) {
      const nativeStore = typeof member("chatStoreWrite") === "function";
      setLists({ account: accountKey, ...loadAccountLists(accountKey, nativeStore) });
    } else {
      setLists({ account: null, sessions: [], projects: [], activeChatId: newChatId() });
    }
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

  // --- settings ----------------------------------------------------------------------------
  useEffect(() => {
    saveSettings(settings, accountKey, providersAccount);
  }, [settings, accountKey, providersAccount]);
  // before the step effects below record anything
  setTelemetrySettings(settings);

  const language = normaliseLanguage(getSettingPath(settings, "general.language"));
  useEffect(() => {
    document.documentElement.lang = language;
    document.documentElement.dataset.locale = language;
    applyDocumentLanguage(language);
  }, [language]);
  const t = useMemo(() => makeTranslator(language), [language]);

  const updateSetting = useCallback(
    (path: string, value: unknown) => setSettings((s) => filterForEdition(setSettingPath(s, path, value), scope)),
    [scope],
  );
  const resetSettings = useCallback(() => setSettings(defaultSettings(scope)), [scope]);
  const setRuntimeUrl = useCallback((url: string) => updateSetting("runtime.baseUrl", url), [updateSetting]);

  // --- sign-in session ---------------------------------------------------------------------
  const refreshing = useRef<Promise<AuthSession | null> | null>(null);
  const ensureFreshAuthSession = useCallback(
    async (minValiditySeconds = 120, options: { force?: boolean } = {}): Promise<AuthSession | null> => {
      const session = sessionRef.current;
      const token = session?.token;
      if (!session || !token?.refreshable || token === failedToken.current) return session;
      const wanted = Math.min(600, Math.max(120, minValiditySeconds));
      const expiry = tokenExpiry(token);
      if (!options.force && expiry != null && expiry * 1000 - Date.now() > wanted * 1000) return session;
      if (refreshing.current) return refreshing.current;
      const started = generation.current;
      const refresh = member("refreshAuthSession");
      if (!refresh) return session;
      refreshing.current = (async () => {
        try {
          const answer = (await refresh()) as Record<string, unknown> | null;
          const current = sessionRef.current;
          if (started !== generation.current) return null;
          if (
            answer &&
            typeof answer.access_token === "string" &&
            current === session &&
            current?.token === token
          ) {
            const next: AuthSession = { ...session, token: { ...token, ...answer } };
            sessionRef.current = next;
            setAuthSession(next);
            failedToken.current = null;
            setAuthExpired(false);
            return next;
          }
          return sessionRef.current;
        } catch (error) {
          if (parseAuthError(error).code === "reauth" && sessionRef.current?.token === token) {
            failedToken.current = token;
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
    const token = authSession?.token;
    if (localOnly || !token) return;
    if (!token.refreshable) {
      const expiry = tokenExpiry(token);
      if (expiry == null) return;
      const timer = setTimeout(() => setAuthExpired(true), Math.min(Math.max(0, expiry * 1000 - Date.now()), 2 ** 31 - 1));
      return () => clearTimeout(timer);
    }
    if (token === failedToken.current) return;
    let timer: ReturnType<typeof setTimeout>;
    let stopped = false;
    const plan = () => {
      const delay = refreshDelay(tokenExpiry(sessionRef.current?.token), failures.current, Date.now());
      timer = setTimeout(run, delay);
    };
    const run = async () => {
      const next = await ensureFreshAuthSession(120, { force: true });
      const expiry = tokenExpiry(next?.token);
      if (expiry != null && expiry * 1000 - Date.now() > 120_000) failures.current = 0;
      else failures.current += 1;
      if (!stopped && sessionRef.current?.token !== failedToken.current) plan();
    };
    const now = () => {
      if (document.hidden) return;
      void ensureFreshAuthSession(120);
    };
    plan();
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
        if (options.retryUnauthorized !== false && text.startsWith("HTTP 401") && session?.token?.refreshable) {
          const fresh = await ensureFreshAuthSession(120, { force: true });
          if (accountRef.current !== account) throw new Error("Аккаунт изменился. Повторите действие.");
          if (fresh?.token && fresh.token !== session.token && fresh.authenticatedAt === session.authenticatedAt) {
            try {
              return await send({ token: fresh.token, method, path, body });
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
    member("forgetAuthSession")?.()?.catch?.(() => undefined);
    member("deleteSecret")?.(TOKEN_SECRET)?.catch?.(() => undefined);
    setUser(null);
    setAuthSession(null);
    setAuthExpired(false);
    setActiveNote(null);
    workShell.setView("chat");
    setStep("welcome");
    clearPersistedState();
  }, [localOnly, setStep, workShell]);

  const resetOnboarding = useCallback(() => {
    if (!localOnly) setStep("welcome");
  }, [localOnly, setStep]);

  const completeSetup = useCallback(() => {
    if (accountKey) markSetupDone(accountKey);
    setStep("workspace");
  }, [accountKey, setStep]);

  // --- chat sessions and projects ----------------------------------------------------------
  const listsForAccount = lists.account === accountKey ? lists : null;
  useEffect(() => {
    if (!lists.account || lists.account !== accountRef.current) return;
    saveSessions(lists.account, lists.activeChatId, lists.sessions);
    saveProjects(lists.account, lists.projects);
  }, [lists]);

  const change = useCallback(
    (fn: (l: typeof lists) => typeof lists) =>
      setLists((l) => (l.account && l.account === accountRef.current ? fn(l) : l)),
    [],
  );

  const createChatSession = useCallback(() => {
    const id = newChatId();
    change((l) => ({ ...l, activeChatId: id }));
    workShell.setView("chat");
    return id;
  }, [change, workShell]);

  const selectChatSession = useCallback(
    (id: string) => {
      change((l) => (l.sessions.some((s) => s.id === id && !s.trashed) ? { ...l, activeChatId: id } : l));
      workShell.setView("chat");
    },
    [change, workShell],
  );

  const updateChatSession = useCallback(
    (id: string, patch: Partial<ChatSession>, options: { touch?: boolean } = {}) =>
      change((l) => ({ ...l, sessions: updateSession(l.sessions, id, patch, options.touch ?? true) })),
    [change],
  );

  const commitChatSession = useCallback(
    (id: string, patch: Partial<ChatSession> = {}) =>
      change((l) => {
        const { sessions, active } = commitSession(l.sessions, id, patch);
        return { ...l, sessions, activeChatId: active ? id : l.activeChatId };
      }),
    [change],
  );

  const trashChatSession = useCallback(
    (id: string) => change((l) => ({ ...l, ...trashSession(l.sessions, id, l.activeChatId) })),
    [change],
  );

  const restoreChatSession = useCallback(
    (id: string) => change((l) => ({ ...l, sessions: restoreSession(l.sessions, id) })),
    [change],
  );

  const deleteChatSession = useCallback(
    async (id: string) => {
      const account = accountRef.current;
      const target = lists.sessions.find((s) => s.id === id);
      if (!account || !target?.trashed) return;
      const write = member("chatStoreWrite");
      try {
        if (write) await write(account, id, []);
      } catch {
        throw new Error("Не удалось удалить историю чата");
      }
      removeKey(`${KEYS.chatPrefix}${account}.${id}`);
      removeKey(`${KEYS.chatPrefix}session.${id}`);
      removeKey(`${KEYS.legacyChatPrefix}session.${id}`);
      change((l) => ({ ...l, ...(removeSession(l.sessions, id, l.activeChatId) ?? l) }));
    },
    [lists.sessions, change],
  );

  const createProject = useCallback(
    (name: string): Project | null => {
      const trimmed = name.trim();
      if (!trimmed) return null;
      const project: Project = { id: newProjectId(), name: trimmed, createdAt: Date.now(), path: null, pinned: false };
      change((l) => ({ ...l, projects: [...l.projects, project] }));
      return project;
    },
    [change],
  );

  const updateProject = useCallback(
    (id: string, patch: Partial<Project>) =>
      change((l) => ({ ...l, projects: l.projects.map((p) => (p.id === id ? { ...p, ...patch, id } : p)) })),
    [change],
  );

  const renameProject = useCallback(
    (id: string, name: string) => {
      const trimmed = name.trim();
      if (!trimmed) return;
      change((l) => ({
        ...l,
        projects: l.projects.map((p) => (p.id === id ? { ...p, name: trimmed } : p)),
        sessions: l.sessions.map((s) => (s.projectId === id ? { ...s, projectName: trimmed } : s)),
      }));
    },
    [change],
  );

  const deleteProject = useCallback(
    (id: string) =>
      change((l) => ({
        ...l,
        projects: l.projects.filter((p) => p.id !== id),
        sessions: l.sessions.map((s) => (s.projectId === id ? { ...s, projectId: null, projectName: null } : s)),
      })),
    [change],
  );

  const sessions = listsForAccount?.sessions ?? [];
  const activeChatId = listsForAccount?.activeChatId ?? lists.activeChatId;

  const value: AppContextValue = {
    step,
    shownStep,
    fading,
    setStep,
    mode,
    setMode,
    user,
    authSession,
    authExpired,
    ensureFreshAuthSession,
    accountRequest,
    updateAccountProfile,
    activeView: shell.view,
    setActiveView: workShell.setView,
    workShell,
    shell,
    activeNote,
    setActiveNote,
    settingsSection,
    setSettingsSection,
    settings,
    language,
    t,
    updateSetting,
    resetSettings,
    runtimeUrl: String(getSettingPath(settings, "runtime.baseUrl") || "http://localhost:8100"),
    setRuntimeUrl,
    accountKey,
    chatSessions: orderSessions(sessions),
    activeChatId,
    activeChatSession: sessions.find((s) => s.id === activeChatId) ?? null,
    createChatSession,
    selectChatSession,
    updateChatSession,
    commitChatSession,
    deleteChatSession,
    trashChatSession,
    restoreChatSession,
    projects: listsForAccount?.projects ?? [],
    createProject,
    updateProject,
    renameProject,
    deleteProject,
    signIn,
    signOut,
    resetOnboarding,
    completeSetup,
    notices,
    notify,
    dismissNotice,
  };
  return <Ctx.Provider value={value}>{children}</Ctx.Provider>;
}

export { NEW_CHAT_TITLE };
