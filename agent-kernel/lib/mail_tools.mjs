// The mail server's tools as this release publishes them. A run keeps the tools it started with; a
// run that outlived an update is brought up to this set (RefreshMailTools), the front end's own
// definitions of the same release being the same.
export const MAIL_SERVER = 'velquin-mail';

const text = (maxLength, minLength) => ({ type: 'string', ...(minLength ? { minLength } : {}), ...(maxLength ? { maxLength } : {}) });
const day = { type: 'string', pattern: '^\\d{4}-\\d{2}-\\d{2}$' };
const addresses = (minItems) => ({ type: 'array', items: text(254, 1), maxItems: 50, ...(minItems ? { minItems } : {}) });
const object = (properties, required = []) => ({ type: 'object', properties, ...(required.length ? { required } : {}) });

const FILTERS = ['inbox', 'promotions', 'social', 'sent', 'archive', 'starred', 'important', 'unread', 'spam', 'trash'];
const ACTIONS = ['mark_read', 'mark_unread', 'star', 'unstar', 'archive', 'spam', 'restore_inbox', 'trash'];

export const MAIL_TOOLS = [
  { name: 'mail_accounts', readOnly: true, description: 'Подключённые почтовые ящики (до 10).', parameters: object({}) },
  {
    name: 'mail_list', readOnly: true, description: 'Список писем ящика: до 20 писем с фрагментами, nextCursor для продолжения.',
    parameters: object({
      mailboxId: text(), query: text(512), since: day, before: day, filter: { type: 'string', enum: FILTERS }, cursor: text(2048),
    }, ['mailboxId']),
  },
  {
    name: 'mail_read', readOnly: true, description: 'Текст письма и сведения о вложениях.',
    parameters: object({
      mailboxId: text(), messageId: text(), offset: { type: 'integer', minimum: 0 }, limit: { type: 'integer', minimum: 1, maximum: 12000, default: 6000 },
    }, ['mailboxId', 'messageId']),
  },
  {
    name: 'mail_attachment_read', readOnly: true, description: 'Чтение вложения письма читателем документов.',
    parameters: object({
      mailboxId: text(), messageId: text(), attachmentId: text(), offset: { type: 'integer', minimum: 0 },
      limit: { type: 'integer', minimum: 1, maximum: 40, default: 20 }, fingerprint: text(), query: text(256, 1),
    }, ['mailboxId', 'messageId', 'attachmentId']),
  },
  {
    name: 'mail_attachment_attach', readOnly: false, description: 'Прикрепляет файл вложения к чату.',
    parameters: object({ mailboxId: text(), messageId: text(), attachmentId: text() }, ['mailboxId', 'messageId', 'attachmentId']),
  },
  {
    name: 'mail_prepare_send', readOnly: false, description: 'Готовит письмо к отправке: deliveryId и предпросмотр.',
    parameters: object({
      mailboxId: text(), to: addresses(1), cc: addresses(), bcc: addresses(), subject: text(255, 1), body: text(262144),
    }, ['mailboxId', 'to', 'subject', 'body']),
  },
  {
    name: 'mail_send', readOnly: false, description: 'Отправляет подготовленное письмо; всегда спрашивает пользователя.',
    parameters: object({ mailboxId: text(), deliveryId: text(128) }, ['mailboxId', 'deliveryId']),
  },
  {
    name: 'mail_send_status', readOnly: true, description: 'Состояние отправки письма.',
    parameters: object({ mailboxId: text(), deliveryId: text(128) }, ['mailboxId', 'deliveryId']),
  },
  {
    name: 'mail_update', readOnly: false, description: 'Меняет письмо (прочитано, звезда, архив, спам, корзина); всегда спрашивает пользователя.',
    parameters: object({ mailboxId: text(), messageId: text(), action: { type: 'string', enum: ACTIONS } }, ['mailboxId', 'messageId', 'action']),
  },
];
