// The mail section of the settings: the connected mailboxes with their rights, connecting one
// through the maker's service (with or without the rights to send and to change mail), the user's
// own OAuth client, and disconnecting.
import { useCallback, useEffect, useState } from "react";
import { errorText } from "../../bridge/bridge";
import { useAuth } from "../../context/AppContext";
import { mailboxesOf, type MailboxEntry } from "../inbox/inboxModel";
import { announceMailChange, cancelMailConnect, useMailAsk } from "../inbox/mailApi";
import "../inbox/inbox.css";

const PROVIDERS = [
  { id: "google", label: "Gmail", connect: "Подключить Gmail" },
  { id: "yandex", label: "Яндекс Почта", connect: "Подключить Яндекс Почту" },
];

const providerLabel = (id: string) => PROVIDERS.find((p) => p.id === id)?.label ?? id;

interface Status {
  mailboxes: MailboxEntry[];
  ready: Record<string, boolean>;
  clients: Record<string, { clientId: string; hasSecret: boolean }>;
}

function statusOf(answer: unknown): Status {
  const a = (answer ?? {}) as Record<string, unknown>;
  const ready: Status["ready"] = {};
  for (const p of Array.isArray(a.providers) ? a.providers : []) {
    const e = p as Record<string, unknown>;
    if (typeof e.provider === "string") ready[e.provider] = e.ready === true;
  }
  const clients: Status["clients"] = {};
  for (const c of Array.isArray(a.clients) ? a.clients : []) {
    const e = c as Record<string, unknown>;
    if (typeof e.provider === "string") clients[e.provider] = { clientId: typeof e.clientId === "string" ? e.clientId : "", hasSecret: e.hasSecret === true };
  }
  return { mailboxes: mailboxesOf(a), ready, clients };
}

// whole texts, so that each has its translation
export function mailboxRights(m: Pick<MailboxEntry, "canSend" | "canManage">): string {
  if (m.canSend && m.canManage) return "Чтение, отправка и управление письмами";
  if (m.canSend) return "Чтение и отправка";
  if (m.canManage) return "Чтение и управление письмами";
  return "Только чтение";
}

export function MailSettings({ rows }: { rows: Set<string> }) {
  const { accountKey } = useAuth();
  const ask = useMailAsk();
  const [status, setStatus] = useState<Status | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [waiting, setWaiting] = useState<string | null>(null);
  const [allowSend, setAllowSend] = useState(true);
  const [allowManage, setAllowManage] = useState(true);
  const [own, setOwn] = useState({ provider: "google", clientId: "", clientSecret: "" });
  const [removing, setRemoving] = useState<string | null>(null);

  const reload = useCallback(async () => {
    if (!ask) return;
    try {
      setStatus(statusOf(await ask("status")));
      setError(null);
    } catch (e) {
      setError(errorText(e));
    }
  }, [ask]);

  useEffect(() => {
    void reload();
  }, [reload]);

  const run = async (label: string, action: string, fields: Record<string, unknown>) => {
    if (!ask) return;
    setWaiting(label);
    setError(null);
    try {
      setStatus(statusOf(await ask(action, fields)));
      announceMailChange();
    } catch (e) {
      const text = errorText(e);
      if (text !== "Подключение отменено") setError(text);
    } finally {
      setWaiting(null);
    }
  };

  if (!ask) return <p className="muted">Войдите в аккаунт Velquin, чтобы подключить почту.</p>;

  return (
    <div className="mail-settings" data-testid="mail-settings" data-view-state={!ask || status || error ? "ready" : "loading"}>
      {rows.has("mailboxes") ? (
        <>
          <h4>Подключённые ящики</h4>
          {status === null ? <p className="muted">Загрузка…</p> : null}
          {status && status.mailboxes.length === 0 ? <p className="muted">Почтовые ящики не подключены.</p> : null}
          {status?.mailboxes.map((m) => (
            <div className="mail-row" key={m.id}>
              <span className="grow">
                {m.email} <span className="muted">· {providerLabel(m.provider)} · {mailboxRights(m)}</span>
              </span>
              <button
                type="button"
                className="btn small danger"
                disabled={!!waiting}
                onMouseLeave={() => setRemoving(null)}
                onClick={() => (removing === m.id ? void run("disconnect", "disconnect", { mailboxId: m.id }) : setRemoving(m.id))}
              >
                {removing === m.id ? "Отключить?" : "Отключить"}
              </button>
            </div>
          ))}
        </>
      ) : null}
      {rows.has("connect") ? (
        <fieldset>
          <legend>Подключить ящик</legend>
          <label>
            <input type="checkbox" checked={allowSend} onChange={(e) => setAllowSend(e.target.checked)} /> Разрешить отправку писем
          </label>
          <label>
            <input type="checkbox" checked={allowManage} onChange={(e) => setAllowManage(e.target.checked)} /> Разрешить менять письма (прочитано, избранное, папки)
          </label>
          <div className="inbox-actions">
            {PROVIDERS.map((p) => (
              <button
                key={p.id}
                type="button"
                className="btn"
                disabled={!!waiting || (status !== null && status.ready[p.id] === false)}
                onClick={() => void run(p.id, "connect", { provider: p.id, allowSend, allowManage })}
              >
                {p.connect}
              </button>
            ))}
          </div>
          {status && PROVIDERS.some((p) => status.ready[p.id] === false) ? (
            <p className="muted">Подключение через Velquin сейчас недоступно для: {PROVIDERS.filter((p) => status.ready[p.id] === false).map((p) => p.label).join(", ")}.</p>
          ) : null}
        </fieldset>
      ) : null}
      {rows.has("own-client") ? (
        <fieldset>
          <legend>Свой OAuth-клиент</legend>
          <p className="muted">Ящик, подключённый своим клиентом, только читает почту.</p>
          <label className="mail-field">
            Провайдер
            <select value={own.provider} onChange={(e) => setOwn({ ...own, provider: e.target.value, clientId: status?.clients[e.target.value]?.clientId ?? "" })}>
              {PROVIDERS.map((p) => (
                <option key={p.id} value={p.id}>
                  {p.label}
                </option>
              ))}
            </select>
          </label>
          <label className="mail-field">
            ID клиента
            <input value={own.clientId || status?.clients[own.provider]?.clientId || ""} onChange={(e) => setOwn({ ...own, clientId: e.target.value })} />
          </label>
          <label className="mail-field">
            Секрет клиента
            <input
              type="password"
              autoComplete="off"
              placeholder={status?.clients[own.provider]?.hasSecret ? "Сохранён" : ""}
              value={own.clientSecret}
              onChange={(e) => setOwn({ ...own, clientSecret: e.target.value })}
            />
          </label>
          <div className="inbox-actions">
            <button
              type="button"
              className="btn"
              disabled={!!waiting}
              onClick={() =>
                void run("configure", "configure", {
                  provider: own.provider,
                  clientId: own.clientId || status?.clients[own.provider]?.clientId || "",
                  ...(own.clientSecret ? { clientSecret: own.clientSecret } : {}),
                })
              }
            >
              Сохранить клиент
            </button>
            <button type="button" className="btn" disabled={!!waiting} onClick={() => void run(own.provider, "connect_local", { provider: own.provider })}>
              Подключить своим клиентом
            </button>
          </div>
        </fieldset>
      ) : null}
      {waiting && waiting !== "disconnect" && waiting !== "configure" ? (
        <p role="status">
          Подтвердите доступ в браузере.{" "}
          <button type="button" className="btn small" onClick={() => cancelMailConnect(accountKey)}>
            Отменить
          </button>
        </p>
      ) : null}
      {error ? <p className="error-text" role="alert">{error}</p> : null}
    </div>
  );
}
