import { useEffect, useRef, useState } from "react";
import { useAuth, useNotices, useSettings, useShell } from "../../context/AppContext";
import { errorText } from "../../bridge/bridge";
import { openSitePage } from "../sitePage";
import { accountSpaces, billingFacts, securityEvents, type SecurityEvent } from "./accountInfo";
import { ErrorLine } from "./controls";

type Outcome = { busy: boolean; error: string | null; done: string | null };
const idle: Outcome = { busy: false, error: null, done: null };

// One account request at a time per row, its failure shown under the row.
function useAccountAction() {
  const [state, setState] = useState<Outcome>(idle);
  const run = async (work: () => Promise<string | null>) => {
    setState({ busy: true, error: null, done: null });
    try {
      setState({ busy: false, error: null, done: await work() });
    } catch (e) {
      setState({ busy: false, error: errorText(e) || "Velquin ID не выполнил запрос", done: null });
    }
  };
  return { ...state, run };
}

function SignedOut() {
  const app = useAuth();
  return (
    <div className="setting-row">
      <span>Вы не вошли в Velquin ID</span>
      <button className="btn small" onClick={() => app.setStep("signin")}>
        Войти
      </button>
    </div>
  );
}

function NameRow() {
  const app = useAuth();
  const stored = app.user?.preferredName || "";
  const [name, setName] = useState(stored);
  const save = useAccountAction();
  const trimmed = name.trim();
  return (
    <div className="setting-row column">
      <label className="setting-row">
        <span>Как к вам обращаться</span>
        <input className="text-input" maxLength={60} placeholder="Имя" value={name} onChange={(e) => setName(e.target.value)} />
      </label>
      <div className="row">
        <button
          className="btn small"
          disabled={save.busy || !trimmed || trimmed === stored}
          onClick={() => void save.run(async () => (await app.updateAccountProfile({ preferred_name: trimmed }), "Сохранено"))}
        >
          Сохранить
        </button>
        {save.done ? <span className="muted">{save.done}</span> : null}
      </div>
      <ErrorLine text={save.error} />
    </div>
  );
}

function SecurityRows() {
  const app = useAuth();
  const [events, setEvents] = useState<SecurityEvent[] | null>(null);
  const load = useAccountAction();
  const revoke = useAccountAction();
  const reset = useAccountAction();
  const readEvents = () =>
    load.run(async () => {
      setEvents(securityEvents(await app.accountRequest("GET", "security/activity")));
      return null;
    });
  useEffect(() => {
    void readEvents();
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);
  const endSession = (id: string) =>
    revoke.run(async () => {
      await app.accountRequest("DELETE", `sessions/${encodeURIComponent(id)}`);
      await readEvents();
      return "Сеанс завершён";
    });
  return (
    <>
      <div className="setting-row column" data-testid="security-activity">
        <span>Недавние входы</span>
        {events === null ? <span className="muted">{load.busy ? "Загрузка…" : ""}</span> : null}
        {events?.length === 0 ? <span className="muted">Входов не найдено</span> : null}
        {events?.length ? (
          <ul className="settings-list">
            {events.map((e) => (
              <li key={e.id} className="row spread">
                <span data-no-translate>{[e.what, e.where, e.when].filter(Boolean).join(" · ")}</span>
                {e.current ? <span className="muted">Этот сеанс</span> : null}
                {e.sessionId && !e.current ? (
                  <button className="btn small" disabled={revoke.busy} onClick={() => void endSession(e.sessionId!)}>
                    Завершить
                  </button>
                ) : null}
              </li>
            ))}
          </ul>
        ) : null}
        <ErrorLine text={load.error} />
      </div>
      <div className="setting-row column">
        <div className="row spread">
          <span>Другие устройства</span>
          <button
            className="btn small"
            disabled={revoke.busy}
            onClick={() => void revoke.run(async () => (await app.accountRequest("POST", "sessions/revoke-others"), "Другие сеансы завершены"))}
          >
            Завершить другие сеансы
          </button>
        </div>
        {revoke.done ? <span className="muted">{revoke.done}</span> : null}
        <ErrorLine text={revoke.error} />
      </div>
      <div className="setting-row column">
        <div className="row spread">
          <span>Пароль</span>
          <button
            className="btn small"
            disabled={reset.busy || !app.user?.email}
            onClick={() =>
              void reset.run(async () => (await app.accountRequest("POST", "password/reset/request", { email: app.user?.email }), "Письмо для смены пароля отправлено"))
            }
          >
            Сменить пароль
          </button>
        </div>
        {reset.done ? <span className="muted">{reset.done}</span> : null}
        <ErrorLine text={reset.error} />
      </div>
    </>
  );
}

export function AccountRows({ rows }: { rows: Set<string> }) {
  const app = { ...useAuth(), ...useShell() };
  const signInPage = useRef<HTMLDivElement | null>(null);
  // the profile menu's "sign-in" entry lands on the sign-in management rows
  useEffect(() => {
    if (app.settingsSection === "profile-sign-in") signInPage.current?.scrollIntoView?.({ block: "start" });
  }, [app.settingsSection]);
  if (!app.user || !app.authSession) return rows.has("account") ? <SignedOut /> : null;
  const spaces = accountSpaces(app.authSession.rawProfile);
  return (
    <>
      {rows.has("account") ? (
        <div className="setting-row" data-testid="account-identity">
          <span className="row">
            {app.user.avatarUrl ? <img className="account-avatar" src={app.user.avatarUrl} alt="" width={32} height={32} /> : null}
            <span className="account-names">
              <strong data-no-translate>{app.user.name || app.user.login || app.user.email}</strong>
              <span className="muted" data-no-translate>
                {app.user.email}
              </span>
            </span>
          </span>
          <span className="muted">Velquin ID</span>
        </div>
      ) : null}
      {rows.has("name") ? <NameRow /> : null}
      {rows.has("spaces") ? (
        <div className="setting-row column" data-testid="account-spaces">
          {spaces.length ? (
            <ul className="settings-list">
              {spaces.map((s) => (
                <li key={s.id} className="row spread">
                  <span data-no-translate>{s.name}</span>
                  {s.kind ? (
                    <span className="muted" data-no-translate>
                      {s.kind}
                    </span>
                  ) : null}
                </li>
              ))}
            </ul>
          ) : (
            <span className="muted">Личное</span>
          )}
        </div>
      ) : null}
      {rows.has("security") ? (
        <div ref={signInPage} data-testid="sign-in-management">
          <SecurityRows />
        </div>
      ) : null}
      {rows.has("sign-out") ? (
        <div className="setting-row">
          <span>Выход из аккаунта</span>
          <button className="btn small danger" onClick={app.signOut}>
            Выйти
          </button>
        </div>
      ) : null}
    </>
  );
}

export function BillingRows({ rows }: { rows: Set<string> }) {
  const app = { ...useAuth(), ...useSettings() };
  const { notify } = useNotices();
  if (!app.user || !app.authSession) return rows.has("plan") ? <SignedOut /> : null;
  const facts = billingFacts(app.authSession.rawProfile);
  return (
    <>
      {rows.has("plan") ? (
        <div className="setting-row" data-testid="billing-plan">
          <span>Тариф</span>
          <span data-no-translate>{facts.plan ?? "Free"}</span>
        </div>
      ) : null}
      {rows.has("credits") ? (
        <div className="setting-row" data-testid="billing-credits">
          <span>Кредиты</span>
          {facts.credits ? <span data-no-translate>{facts.credits}</span> : <span className="muted">Velquin ID не сообщает баланс</span>}
        </div>
      ) : null}
      {rows.has("credits") && facts.renews ? (
        <div className="setting-row">
          <span>Продление</span>
          <span data-no-translate>{facts.renews}</span>
        </div>
      ) : null}
      {rows.has("manage") ? (
        <div className="setting-row">
          <span>Управление оплатой</span>
          <button className="btn small" onClick={() => openSitePage("/billing", notify)}>
            Открыть на сайте
          </button>
        </div>
      ) : null}
    </>
  );
}
