// One message's body: its text, or its HTML cleaned and shown in a frame that runs no script, so
// nothing in it reaches the app or its bridge. Pictures stay away until the user asks; the core
// then fetches them (remote ones under its address rules). A link never navigates the frame: the
// page takes the click and hands the address to `onLink`.
import { useEffect, useMemo, useState, type SyntheticEvent } from "react";
import { errorText, member } from "../../bridge/bridge";
import type { MailMessage } from "./inboxModel";
import type { MailAsk } from "./mailApi";
import { messageFrameDocument, messageLink, sanitiseMessageHtml } from "./messageHtml";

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

// The frame shares the page's origin so that the page can take its clicks; it still runs no
// script of its own (no allow-scripts), so that origin gives the message nothing. Where the page's
// listener does not run in it (WebKit), a pressed link asks for a window (allow-popups), which the
// desktop host refuses and tells the page of.
const FRAME_SANDBOX = "allow-same-origin allow-popups";

/** Takes every link click of the frame's document that has just loaded. */
function takeLinkClicks(event: SyntheticEvent<HTMLIFrameElement>, onLink: (url: string) => void) {
  const doc = event.currentTarget.contentDocument;
  if (!doc) return;
  const onClick = (e: MouseEvent) => {
    const target = e.target as Element | null;
    const link = target && typeof target.closest === "function" ? target.closest("a[href], area[href]") : null;
    if (!link) return;
    e.preventDefault();
    const what = messageLink(link.getAttribute("href"));
    if (what.kind === "open") onLink(what.url);
    else if (what.kind === "fragment") (doc.getElementById(what.id) ?? doc.getElementsByName(what.id)[0])?.scrollIntoView();
  };
  doc.addEventListener("click", onClick);
  // a middle click would open the address in a window of the program's own
  doc.addEventListener("auxclick", onClick);
}

export function MessageBody({ ask, mailboxId, message, onLink }: { ask: MailAsk; mailboxId: string; message: MailMessage; onLink: (url: string) => void }) {
  const [images, setImages] = useState<Map<string, string>>(new Map());
  const [loading, setLoading] = useState(false);
  const [error, setError] = useState<string | null>(null);
  useEffect(() => {
    setImages(new Map());
    setError(null);
  }, [message.id]);
  useEffect(() => {
    const on = member("onFrameLink") as ((h: (href: string) => void) => () => void) | undefined;
    return on?.((href) => {
      const what = messageLink(href);
      if (what.kind === "open") onLink(what.url);
    });
  }, [onLink]);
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
      <iframe
        title="Текст письма"
        sandbox={FRAME_SANDBOX}
        referrerPolicy="no-referrer"
        srcDoc={messageFrameDocument(clean.html)}
        onLoad={(e) => takeLinkClicks(e, onLink)}
        data-testid="message-frame"
      />
    </div>
  );
}
