// One message's body: its text, or its HTML cleaned and shown in a frame that runs no script and
// has no origin of its own, so nothing in it reaches the app or its bridge. Pictures stay away
// until the user asks; the core then fetches them (remote ones under its address rules).
import { useEffect, useMemo, useState } from "react";
import { errorText } from "../../bridge/bridge";
import type { MailMessage } from "./inboxModel";
import type { MailAsk } from "./mailApi";
import { messageFrameDocument, sanitiseMessageHtml } from "./messageHtml";

type Json = Record<string, unknown>;

async function pictureOf(ask: MailAsk, mailboxId: string, message: MailMessage, src: string): Promise<string | null> {
  if (src.toLowerCase().startsWith("cid:")) {
    const cid = src.slice(4).replace(/^<|>$/g, "");
    const part = message.attachments.find((a) => a.contentId === cid);
    if (!part) return null;
    const a = (await ask("attachment", { mailboxId, messageId: message.id, attachmentId: part.id })) as Json;
    const type = typeof a.type === "string" && a.type.startsWith("image/") ? a.type : part.type;
    return typeof a.base64 === "string" && type.startsWith("image/") ? `data:${type};base64,${a.base64}` : null;
  }
  const img = (await ask("image", { mailboxId, messageId: message.id, imageUrl: src })) as Json;
  return typeof img.base64 === "string" && typeof img.type === "string" ? `data:${img.type};base64,${img.base64}` : null;
}

export function MessageBody({ ask, mailboxId, message }: { ask: MailAsk; mailboxId: string; message: MailMessage }) {
  const [images, setImages] = useState<Map<string, string>>(new Map());
  const [loading, setLoading] = useState(false);
  const [error, setError] = useState<string | null>(null);
  useEffect(() => {
    setImages(new Map());
    setError(null);
  }, [message.id]);
  const clean = useMemo(() => (message.bodyHtml ? sanitiseMessageHtml(message.bodyHtml, images) : null), [message.bodyHtml, images]);

  if (!clean) return <pre className="inbox-text">{message.body}</pre>;

  const showPictures = async () => {
    setLoading(true);
    setError(null);
    const next = new Map(images);
    for (const src of clean.heldImages) {
      try {
        const url = await pictureOf(ask, mailboxId, message, src);
        if (url) next.set(src, url);
      } catch (e) {
        setError(errorText(e));
      }
    }
    setImages(next);
    setLoading(false);
  };

  return (
    <div className="inbox-html">
      {clean.heldImages.length ? (
        <div className="inbox-pictures">
          <span className="muted">Изображения в письме скрыты.</span>
          <button type="button" className="btn small" disabled={loading} onClick={() => void showPictures()}>
            {loading ? "Загрузка…" : "Показать изображения"}
          </button>
          {error ? <span className="error-text">{error}</span> : null}
        </div>
      ) : null}
      <iframe title="Текст письма" sandbox="" referrerPolicy="no-referrer" srcDoc={messageFrameDocument(clean.html)} data-testid="message-frame" />
    </div>
  );
}
