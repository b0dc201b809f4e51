import { useSyncExternalStore } from "react";
import { isHostCommand, MAIL_SERVER, severity } from "./policy";
import type { ApprovalQueue, Answer } from "./queue";
import type { ApprovalPayload } from "./toolExecutor";
import type { MailChangePreview, MailSendPreview } from "./mailApproval";
import { POPUP_LAYER } from "../../shell/modalLayer";

const SANDBOX_REASON =
  "Команда запускается в системной изоляции. Запись разрешена только в проект и отдельную временную папку; сеть отключена, окружение очищено. Системные библиотеки доступны только для чтения. Если изоляция недоступна, команда не запустится. Разрешение действует только на этот запуск.";

export function ApprovalDialog({ queue, activeChatId }: { queue: ApprovalQueue<ApprovalPayload>; activeChatId: string }) {
  const item = useSyncExternalStore(
    (fn) => queue.subscribe(fn),
    () => queue.current,
  );
  if (!item) return null;
  const p = item.payload;
  const answer = (a: Answer) => queue.answer(item.id, a);
  const otherChat = p.chatId !== activeChatId;
  const chatLine = otherChat ? (
    <div className="muted">
      Чат: {p.chatTitle}
      {p.projectPath ? ` · ${p.projectPath}` : ""}
    </div>
  ) : null;
  if (p.preview) {
    return (
      <div className="dialog-backdrop approval-layer">
        <div className="dialog approval" role="dialog" aria-modal="false" aria-label="Изменения подготовлены" {...POPUP_LAYER}>
          <h3>Изменения подготовлены</h3>
          {chatLine}
          <p>{p.preview.isNew ? "Модель хочет создать файл. Проверьте его перед применением." : "Модель хочет изменить файл. Проверьте правки перед применением."}</p>
          <div className="muted">{p.preview.path}</div>
          {p.preview.before == null && !p.preview.isNew ? (
            <p>Файл слишком большой или двоичный — показать разницу нельзя.</p>
          ) : (
            <div className="approval-diff">
              {p.preview.before != null ? <pre className="diff-before">{p.preview.before}</pre> : null}
              <pre className="diff-after">{p.preview.after}</pre>
            </div>
          )}
          <div className="dialog-buttons">
            <button className="btn" onClick={() => answer("deny")}>
              Отклонить
            </button>
            <button className="btn" onClick={() => answer("always")}>
              Всегда применять
            </button>
            <button className="btn primary" onClick={() => answer("once")}>
              Применить
            </button>
          </div>
        </div>
      </div>
    );
  }
  const host = isHostCommand(p.entry);
  const sev = severity(p.entry);
  const mail = p.entry.serverId === MAIL_SERVER;
  const offerAlways = !host && p.entry.mcpName !== "mail_send" && p.entry.mcpName !== "mail_update";
  const title = host ? "Разрешить системную команду?" : "Разрешить вызов инструмента?";
  const mailShown = !!(p.mailPreview || p.mailChangePreview);
  return (
    <div className="dialog-backdrop approval-layer">
      <div className={`dialog approval severity-${sev.level}`} role="dialog" aria-modal="false" aria-label={title} {...POPUP_LAYER}>
        <h3>{title}</h3>
        {chatLine}
        <p>{reasonOf(p, host, mail, sev.label)}</p>
        {p.mailChangePreview ? <MailChange preview={p.mailChangePreview} /> : null}
        {p.mailPreview ? <MailSend preview={p.mailPreview} /> : null}
        <pre className="approval-command" data-testid="approval-command">
          {p.hostCommand ? p.hostCommand.command : p.entry.mcpName}
        </pre>
        {p.hostCommand ? (
          <div className="muted">
            {p.hostCommand.path + " · " + "Таймаут" + ": " + p.hostCommand.timeoutSecs + " " + "с"}
          </div>
        ) : null}
        {p.entry.description ? <div className="muted">{p.entry.description}</div> : null}
        {!mailShown ? <pre className="approval-args">{JSON.stringify(p.args, null, 2)}</pre> : null}
        <div className="dialog-buttons">
          <button className="btn" onClick={() => answer("deny")}>
            Отклонить
          </button>
          {offerAlways ? (
            <button className="btn" onClick={() => answer("always")}>
              {mail ? "Разрешить в этом чате" : "Всегда разрешать"}
            </button>
          ) : null}
          <button className="btn primary" onClick={() => answer("once")}>
            Разрешить один раз
          </button>
        </div>
      </div>
    </div>
  );
}

function reasonOf(p: ApprovalPayload, host: boolean, mail: boolean, label: string): string {
  if (host) return SANDBOX_REASON;
  if (!mail) return `Плагин «${p.entry.serverId}» хочет выполнить действие. ${label}`;
  if (p.entry.mcpName === "mail_update") return "Изменить письмо в почтовом ящике?";
  if (p.entry.mcpName === "mail_send") return "Отправить это письмо?";
  return "Выбранная модель получит данные подключённых ящиков из Входящих. Письма могут содержать чувствительную информацию.";
}

function MailChange({ preview }: { preview: MailChangePreview }) {
  return (
    <div className="approval-mail" data-testid="approval-mail-change">
      <div>
        <strong>{preview.label}</strong>
      </div>
      <div data-no-translate>{preview.subject || "—"}</div>
      <div className="muted" data-no-translate>
        {preview.from}
      </div>
    </div>
  );
}

function MailSend({ preview }: { preview: MailSendPreview }) {
  return (
    <div className="approval-mail" data-testid="approval-mail-send" data-no-translate>
      <div>{`${preview.from} → ${preview.to.join(", ")}`}</div>
      {preview.cc.length ? <div className="muted">{"Cc: " + preview.cc.join(", ")}</div> : null}
      {preview.bcc.length ? <div className="muted">{"Bcc: " + preview.bcc.join(", ")}</div> : null}
      <div>
        <strong>{preview.subject}</strong>
      </div>
      <pre className="approval-mail-body">{preview.body}</pre>
    </div>
  );
}
