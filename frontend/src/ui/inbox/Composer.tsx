// Writing a message in two steps: the core first prepares it and answers what it will send; only
// the user's confirmation of that very message sends it. A message whose fate is unknown is not
// offered again.
import { useState } from "react";
import { errorText } from "../../bridge/bridge";
import { draftPayload, sendVerdict, type DraftFields, type MailboxEntry, type SendVerdict } from "./inboxModel";
import type { MailAsk } from "./mailApi";
import type { MailSendPreview } from "../../chat/approvals/mailApproval";

interface Prepared extends MailSendPreview {
  deliveryId: string;
}

const list = (v: unknown): string[] => (Array.isArray(v) ? v.filter((s): s is string => typeof s === "string") : []);

function preparedOf(answer: unknown): Prepared {
  const a = (answer ?? {}) as Record<string, unknown>;
  const t = (v: unknown) => (typeof v === "string" ? v : "");
  return { deliveryId: t(a.deliveryId), from: t(a.from), to: list(a.to), cc: list(a.cc), bcc: list(a.bcc), subject: t(a.subject), body: t(a.body) };
}

export function Composer({ ask, mailbox, initial, onClose }: { ask: MailAsk; mailbox: MailboxEntry; initial: DraftFields; onClose: (sent: boolean) => void }) {
  const [draft, setDraft] = useState(initial);
  const [showCopies, setShowCopies] = useState(!!(initial.cc || initial.bcc));
  const [prepared, setPrepared] = useState<Prepared | null>(null);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [verdict, setVerdict] = useState<SendVerdict | null>(null);
  const field = (key: keyof DraftFields) => (e: { target: { value: string } }) => setDraft({ ...draft, [key]: e.target.value });
  const base = { mailboxId: mailbox.id };

  const prepare = async () => {
    setBusy(true);
    setError(null);
    try {
      setPrepared(preparedOf(await ask("prepare_send", { ...base, draft: draftPayload(draft) })));
    } catch (e) {
      setError(errorText(e));
    } finally {
      setBusy(false);
    }
  };

  const withdraw = async () => {
    if (prepared) await ask("cancel_send", { ...base, deliveryId: prepared.deliveryId }).catch(() => undefined);
    setPrepared(null);
  };

  const send = async () => {
    if (!prepared) return;
    setBusy(true);
    setError(null);
    try {
      const answer = (await ask("send", { ...base, deliveryId: prepared.deliveryId, confirmed: true })) as { status?: unknown };
      setVerdict(sendVerdict(typeof answer?.status === "string" ? answer.status : "unknown"));
    } catch (e) {
      // a refusal before the submission changes nothing; the message can be prepared again
      setError(errorText(e));
      setPrepared(null);
    } finally {
      setBusy(false);
    }
  };

  if (verdict) {
    return (
      <div className="inbox-compose" data-testid="send-result">
        <p className={verdict.kind === "sent" ? "" : "error-text"} role="status">
          {verdict.text}
        </p>
        <div className="inbox-actions">
          {verdict.kind === "failed" ? (
            <button type="button" className="btn" onClick={() => { setVerdict(null); setPrepared(null); }}>
              Изменить и отправить заново
            </button>
          ) : null}
          <button type="button" className="btn primary" onClick={() => onClose(verdict.kind === "sent" || verdict.kind === "unknown")}>
            Закрыть
          </button>
        </div>
      </div>
    );
  }

  if (prepared) {
    return (
      <div className="inbox-compose" data-testid="send-confirm">
        <h3>Отправить это письмо?</h3>
        <dl className="inbox-summary">
          <dt>От</dt>
          <dd>{prepared.from}</dd>
          <dt>Кому</dt>
          <dd>{prepared.to.join(", ")}</dd>
          {prepared.cc.length ? (<><dt>Копия</dt><dd>{prepared.cc.join(", ")}</dd></>) : null}
          {prepared.bcc.length ? (<><dt>Скрытая копия</dt><dd>{prepared.bcc.join(", ")}</dd></>) : null}
          <dt>Тема</dt>
          <dd>{prepared.subject}</dd>
        </dl>
        <pre className="inbox-text">{prepared.body}</pre>
        {error ? <p className="error-text" role="alert">{error}</p> : null}
        <div className="inbox-actions">
          <button type="button" className="btn" disabled={busy} onClick={() => void withdraw()}>
            Изменить
          </button>
          <button type="button" className="btn primary" disabled={busy} onClick={() => void send()}>
            {busy ? "Отправка…" : "Отправить"}
          </button>
        </div>
      </div>
    );
  }

  return (
    <form
      className="inbox-compose"
      data-testid="compose"
      onSubmit={(e) => {
        e.preventDefault();
        void prepare();
      }}
    >
      <div className="muted">От: {mailbox.email}</div>
      <label>
        Кому
        <input value={draft.to} onChange={field("to")} placeholder="адрес@пример.ru, …" autoFocus={!draft.to} />
      </label>
      {showCopies ? (
        <>
          <label>
            Копия
            <input value={draft.cc} onChange={field("cc")} />
          </label>
          <label>
            Скрытая копия
            <input value={draft.bcc} onChange={field("bcc")} />
          </label>
        </>
      ) : (
        <button type="button" className="btn small link" onClick={() => setShowCopies(true)}>
          Копия и скрытая копия
        </button>
      )}
      <label>
        Тема
        <input value={draft.subject} onChange={field("subject")} />
      </label>
      <label>
        Текст письма
        <textarea value={draft.body} onChange={field("body")} rows={14} autoFocus={!!draft.to} />
      </label>
      {error ? <p className="error-text" role="alert">{error}</p> : null}
      <div className="inbox-actions">
        <button type="button" className="btn" onClick={() => onClose(false)}>
          Отменить
        </button>
        <button type="submit" className="btn primary" disabled={busy}>
          {busy ? "Подготовка…" : "Далее"}
        </button>
      </div>
    </form>
  );
}
