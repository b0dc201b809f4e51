// The Inbox: the account's connected mailboxes, a folder's messages with search, one message read
// with its attachments and pictures on request, the changes a mailbox allows, and writing,
// answering and forwarding through the two steps of sending (prepare, then confirm).
import { useCallback, useEffect, useRef, useState } from "react";
import { errorText, member } from "../../bridge/bridge";
import { useShell } from "../../context/AppContext";
import { displayLocale } from "../../i18n/translate";
import { Composer } from "./Composer";
import {
  EMPTY_DRAFT,
  FOLDERS,
  formatMailDate,
  forwardDraft,
  listItemsOf,
  mailboxesOf,
  marksReadOnOpen,
  messageOf,
  readInList,
  replyDraft,
  senderName,
  sizeLabel,
  type DraftFields,
  type ListItem,
  type MailboxEntry,
  type MailMessage,
} from "./inboxModel";
import { announceMailChange, MAIL_CHANGED, useMailAsk } from "./mailApi";
import { MessageBody } from "./MessageBody";
import "./inbox.css";

const ACTION_LABELS: Record<string, string> = {
  mark_read: "Прочитано",
  mark_unread: "Не прочитано",
  star: "В избранное",
  unstar: "Убрать из избранного",
  archive: "В архив",
  spam: "В спам",
  restore_inbox: "Во входящие",
  trash: "Удалить",
};

// Where a message's link goes once the user agreed: the user's browser, as the chat's links do.
async function openInBrowser(url: string): Promise<void> {
  const open = member("openLink");
  if (open) await open(url);
  else window.open(url, "_blank", "noopener,noreferrer");
}

function download(name: string, type: string, base64: string) {
  const bytes = Uint8Array.from(atob(base64), (c) => c.charCodeAt(0));
  const url = URL.createObjectURL(new Blob([bytes], { type: type || "application/octet-stream" }));
  const a = document.createElement("a");
  a.href = url;
  a.download = name;
  a.click();
  setTimeout(() => URL.revokeObjectURL(url), 1000);
}

export default function InboxView() {
  const ask = useMailAsk();
  const { setSettingsSection, workShell } = useShell();
  const locale = displayLocale();
  const [mailboxes, setMailboxes] = useState<MailboxEntry[] | null>(null);
  const [boxId, setBoxId] = useState<string | null>(null);
  const [filter, setFilter] = useState("inbox");
  const [query, setQuery] = useState("");
  const [search, setSearch] = useState("");
  const [items, setItems] = useState<ListItem[] | null>(null);
  const [cursor, setCursor] = useState<string | null>(null);
  const [partial, setPartial] = useState(false);
  const [listError, setListError] = useState<string | null>(null);
  const [openId, setOpenId] = useState<string | null>(null);
  const [message, setMessage] = useState<MailMessage | null>(null);
  const [messageError, setMessageError] = useState<string | null>(null);
  const [notice, setNotice] = useState<string | null>(null);
  const [confirmTrash, setConfirmTrash] = useState(false);
  const [draft, setDraft] = useState<DraftFields | null>(null);
  const [linkAsked, setLinkAsked] = useState<string | null>(null);
  const listRun = useRef(0);

  const box = mailboxes?.find((m) => m.id === boxId) ?? null;
  const boxRef = useRef(box);
  boxRef.current = box;

  const loadStatus = useCallback(async () => {
    if (!ask) return;
    try {
      const found = mailboxesOf(await ask("status"));
      setMailboxes(found);
      setBoxId((id) => (found.some((m) => m.id === id) ? id : (found[0]?.id ?? null)));
    } catch (e) {
      setMailboxes([]);
      setListError(errorText(e));
    }
  }, [ask]);

  const loadList = useCallback(
    async (more = false) => {
      if (!ask || !boxId) return;
      const run = ++listRun.current;
      if (!more) setItems(null);
      setListError(null);
      try {
        const answer = listItemsOf(await ask("list", { mailboxId: boxId, filter, query: search, ...(more && cursor ? { cursor } : {}) }));
        if (run !== listRun.current) return;
        setItems((old) => (more && old ? [...old, ...answer.items] : answer.items));
        setCursor(answer.nextCursor);
        setPartial(answer.partial);
      } catch (e) {
        if (run !== listRun.current) return;
        setItems((old) => (more ? old : []));
        setListError(errorText(e));
      }
    },
    [ask, boxId, filter, search, cursor],
  );

  useEffect(() => {
    void loadStatus();
  }, [loadStatus]);

  useEffect(() => {
    setOpenId(null);
    void loadList(false);
    // the list reloads on a change of mailbox, folder or search, not of its own cursor
  }, [ask, boxId, filter, search]);

  useEffect(() => {
    const onChange = () => void loadStatus();
    window.addEventListener(MAIL_CHANGED, onChange);
    return () => window.removeEventListener(MAIL_CHANGED, onChange);
  }, [loadStatus]);

  // Opening an unread message reads it: the provider learns it, the list and the rail's count follow.
  const markOpenedRead = useCallback(
    async (mailboxId: string, opened: MailMessage) => {
      if (!ask) return;
      try {
        await ask("mark_read", { mailboxId, messageId: opened.id });
        setItems((old) => (old ? readInList(old, opened.id) : old));
        setMessage((shown) => (shown?.id === opened.id ? { ...shown, unread: false } : shown));
        announceMailChange();
      } catch (e) {
        setNotice(errorText(e));
      }
    },
    [ask],
  );

  useEffect(() => {
    setMessage(null);
    setMessageError(null);
    setConfirmTrash(false);
    setLinkAsked(null);
    setNotice(null);
    if (!ask || !boxId || !openId) return;
    let live = true;
    ask("message", { mailboxId: boxId, messageId: openId })
      .then((m) => {
        if (!live) return;
        const opened = messageOf(m);
        setMessage(opened);
        if (marksReadOnOpen(opened, boxRef.current)) void markOpenedRead(boxId, opened);
      })
      .catch((e) => live && setMessageError(errorText(e)));
    return () => {
      live = false;
    };
  }, [ask, boxId, openId, markOpenedRead]);

  const followLink = async () => {
    const url = linkAsked;
    setLinkAsked(null);
    if (!url) return;
    try {
      await openInBrowser(url);
    } catch (e) {
      setNotice(errorText(e));
    }
  };

  const change = async (action: string) => {
    if (!ask || !boxId || !message) return;
    if (action === "trash" && !confirmTrash) {
      setConfirmTrash(true);
      return;
    }
    setNotice(null);
    try {
      await ask(action, { mailboxId: boxId, messageId: message.id, ...(action === "trash" ? { confirmed: true } : {}) });
      announceMailChange();
      const moved = ["archive", "spam", "trash", "restore_inbox"].includes(action);
      if (moved) setOpenId(null);
      else setMessage({ ...message, unread: action === "mark_unread" ? true : action === "mark_read" ? false : message.unread, starred: action === "star" ? true : action === "unstar" ? false : message.starred });
      void loadList(false);
    } catch (e) {
      setNotice(errorText(e));
    } finally {
      setConfirmTrash(false);
    }
  };

  const saveAttachment = async (attachmentId: string) => {
    if (!ask || !boxId || !message) return;
    try {
      const a = (await ask("attachment", { mailboxId: boxId, messageId: message.id, attachmentId })) as { base64?: string; name?: string; type?: string };
      if (typeof a?.base64 === "string") download(a.name || "attachment", a.type || "", a.base64);
    } catch (e) {
      setNotice(errorText(e));
    }
  };

  if (!ask) return <div className="placeholder" data-view-state="ready">Войдите в аккаунт Velquin, чтобы открыть почту.</div>;
  if (mailboxes && mailboxes.length === 0) {
    return (
      <div className="placeholder" data-testid="inbox-empty" data-view-state="ready">
        <h2>Входящие</h2>
        <p>Почтовые ящики не подключены.</p>
        {listError ? <p className="error-text">{listError}</p> : null}
        <button
          type="button"
          className="btn primary"
          onClick={() => {
            setSettingsSection("mail");
            workShell.setView("settings");
          }}
        >
          Подключить почту
        </button>
      </div>
    );
  }

  const actions = message && box?.canManage
    ? [
        message.unread ? "mark_read" : "mark_unread",
        message.starred ? "unstar" : "star",
        ...(filter === "spam" || filter === "trash" || filter === "archive" ? ["restore_inbox"] : ["archive", "spam"]),
        ...(filter === "trash" ? [] : ["trash"]),
      ]
    : [];

  return (
    <div className="inbox" data-testid="inbox-view" data-view-state={mailboxes !== null && items !== null ? "ready" : "loading"}>
      <aside className="inbox-side">
        {mailboxes && mailboxes.length > 1 ? (
          <select aria-label="Почтовый ящик" value={boxId ?? ""} onChange={(e) => setBoxId(e.target.value)}>
            {mailboxes.map((m) => (
              <option key={m.id} value={m.id}>
                {m.email}
              </option>
            ))}
          </select>
        ) : (
          <div className="inbox-box muted">{box?.email}</div>
        )}
        <button type="button" className="btn primary" disabled={!box?.canSend} title={box?.canSend ? undefined : "Разрешите отправку при подключении почты в настройках"} onClick={() => setDraft({ ...EMPTY_DRAFT })}>
          Написать
        </button>
        <nav className="inbox-folders" aria-label="Папки">
          {FOLDERS.map((f) => (
            <button key={f.filter} type="button" className={f.filter === filter ? "list-row active" : "list-row"} onClick={() => setFilter(f.filter)}>
              {f.label}
            </button>
          ))}
        </nav>
      </aside>
      <section className="inbox-list">
        <form
          className="inbox-search"
          onSubmit={(e) => {
            e.preventDefault();
            setSearch(query.trim());
          }}
        >
          <input type="search" placeholder="Поиск в почте" aria-label="Поиск в почте" value={query} onChange={(e) => setQuery(e.target.value)} />
          <button type="button" className="btn small" onClick={() => void loadList(false)}>
            Обновить
          </button>
        </form>
        {listError ? <p className="error-text" role="alert">{listError}</p> : null}
        {partial ? <p className="muted">Часть писем не загрузилась.</p> : null}
        {items === null ? <p className="muted">Загрузка…</p> : null}
        {items && items.length === 0 && !listError ? <p className="muted">Писем нет.</p> : null}
        <ul className="inbox-items">
          {(items ?? []).map((m) => (
            <li key={m.id}>
              <button type="button" className={`inbox-item${m.id === openId ? " active" : ""}${m.unread ? " unread" : ""}`} onClick={() => setOpenId(m.id)}>
                <span className="inbox-from">{m.starred ? "★ " : ""}{senderName(m.from)}</span>
                <span className="inbox-date muted">{formatMailDate(m.date, locale)}</span>
                <span className="inbox-subject">{m.subject || "(без темы)"}</span>
                {m.snippet ? <span className="inbox-snippet muted">{m.snippet}</span> : null}
              </button>
            </li>
          ))}
        </ul>
        {cursor ? (
          <button type="button" className="btn small" onClick={() => void loadList(true)}>
            Загрузить ещё
          </button>
        ) : null}
      </section>
      <section className="inbox-read">
        {draft && box ? (
          <Composer
            ask={ask}
            mailbox={box}
            initial={draft}
            onClose={(sent) => {
              setDraft(null);
              if (sent) {
                announceMailChange();
                if (filter === "sent") void loadList(false);
              }
            }}
          />
        ) : message ? (
          <article className="inbox-message" data-testid="inbox-message">
            <header>
              <h2>{message.subject || "(без темы)"}</h2>
              <div className="muted">
                <div>От: {message.from}</div>
                {message.to ? <div>Кому: {message.to}</div> : null}
                <div>{formatMailDate(message.date, locale)}</div>
              </div>
              <div className="inbox-actions">
                {box?.canSend ? (
                  <>
                    <button type="button" className="btn small" onClick={() => setDraft(replyDraft(message, box.email, false, locale))}>
                      Ответить
                    </button>
                    <button type="button" className="btn small" onClick={() => setDraft(replyDraft(message, box.email, true, locale))}>
                      Ответить всем
                    </button>
                    <button type="button" className="btn small" onClick={() => setDraft(forwardDraft(message, locale))}>
                      Переслать
                    </button>
                  </>
                ) : null}
                {actions.map((a) => (
                  <button key={a} type="button" className={a === "trash" ? "btn small danger" : "btn small"} onClick={() => void change(a)}>
                    {a === "trash" && confirmTrash ? "Удалить?" : ACTION_LABELS[a]}
                  </button>
                ))}
              </div>
              {notice ? <p className="error-text" role="alert">{notice}</p> : null}
            </header>
            {message.attachments.filter((a) => !a.inline).length ? (
              <ul className="inbox-attachments">
                {message.attachments
                  .filter((a) => !a.inline)
                  .map((a) => (
                    <li key={a.id}>
                      <button type="button" className="btn small" onClick={() => void saveAttachment(a.id)}>
                        {a.name} · {sizeLabel(a.size)}
                      </button>
                    </li>
                  ))}
              </ul>
            ) : null}
            {linkAsked ? (
              <div className="inbox-link-ask" role="dialog" aria-label="Открыть ссылку" data-testid="link-confirm">
                <span>Открыть ссылку в браузере?</span>
                <code className="inbox-link-url">{linkAsked}</code>
                <button type="button" className="btn small primary" onClick={() => void followLink()}>
                  Открыть
                </button>
                <button type="button" className="btn small" onClick={() => setLinkAsked(null)}>
                  Отмена
                </button>
              </div>
            ) : null}
            <MessageBody ask={ask} mailboxId={boxId ?? ""} message={message} onLink={setLinkAsked} />
          </article>
        ) : messageError ? (
          <p className="error-text" role="alert">{messageError}</p>
        ) : openId ? (
          <p className="muted">Загрузка…</p>
        ) : (
          <div className="placeholder">
            <p>Выберите письмо.</p>
          </div>
        )}
      </section>
    </div>
  );
}
