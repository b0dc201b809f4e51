// A message's HTML as the Inbox shows it: passed through the sanitiser, with no script, form or
// handler left, and every image that would reach outside the message held back until the user
// asks. The result goes into a frame that runs no script (see MessageBody), whose own policy also
// refuses any load but inline pictures; its links never navigate it.
import DOMPurify from "dompurify";
import { safeUrl } from "../../chat/messages/markdown";

const HELD = "data-held-src";
const FRAME_POLICY = "default-src 'none'; img-src data:; style-src 'unsafe-inline'; font-src data:";

export interface SanitisedMessage {
  html: string;
  // remote or embedded pictures that wait for the user's "show pictures"
  heldImages: string[];
}

/**
 * Cleans `html`. `images` maps an address (or "cid:" + content id) to a data URL the core fetched;
 * pictures found there are shown, every other one is held back.
 */
export function sanitiseMessageHtml(html: string, images: ReadonlyMap<string, string> = new Map()): SanitisedMessage {
  const held: string[] = [];
  const purifier = DOMPurify(window);
  purifier.addHook("afterSanitizeAttributes", (node) => {
    const el = node as Element;
    if (el.tagName === "A") {
      el.removeAttribute("target");
      el.setAttribute("rel", "noopener noreferrer");
    }
    if (el.tagName !== "IMG") {
      el.removeAttribute("background");
      return;
    }
    const src = el.getAttribute("src") ?? "";
    el.removeAttribute("srcset");
    if (src.startsWith("data:image/")) return;
    const shown = images.get(src);
    if (shown) {
      el.setAttribute("src", shown);
      return;
    }
    el.removeAttribute("src");
    if (src && !held.includes(src)) held.push(src);
    if (src) el.setAttribute(HELD, src);
  });
  const clean = purifier.sanitize(html, {
    // styles stay: the frame's policy keeps them from loading anything
    FORBID_TAGS: ["form", "input", "button", "textarea", "select", "iframe", "object", "embed", "link", "meta", "base", "svg", "math"],
    ALLOW_DATA_ATTR: false,
    ADD_ATTR: [HELD],
    ALLOWED_URI_REGEXP: /^(?:https?:|mailto:|cid:|data:image\/)/i,
  }) as string;
  return { html: clean, heldImages: held };
}

/** The frame's whole document: its own policy, then the cleaned message. */
export function messageFrameDocument(cleanHtml: string): string {
  return (
    `<!doctype html><html><head><meta charset="utf-8">` +
    `<meta http-equiv="Content-Security-Policy" content="${FRAME_POLICY}">` +
    // where the page cannot take a press (WebKit runs no listener in a frame without scripts) a
    // link asks for a window, which the desktop host hands to the page instead of opening
    `<base target="_blank">` +
    `<style>body{font:14px/1.5 system-ui,sans-serif;margin:0;padding:12px 16px;color:#1d1d1f;word-wrap:break-word}img{max-width:100%;height:auto}</style>` +
    `</head><body>${cleanHtml}</body></html>`
  );
}

/** What a click on a link of a message does: nothing in the frame itself, ever. */
export type MessageLink = { kind: "open"; url: string } | { kind: "fragment"; id: string } | { kind: "none" };

/** A web or mail address opens in the user's browser once the user agrees; "#name" scrolls the message; anything else does nothing. */
export function messageLink(href: string | null): MessageLink {
  const raw = (href ?? "").trim();
  if (raw.startsWith("#") && raw.length > 1) return { kind: "fragment", id: decodeURIComponentSafe(raw.slice(1)) };
  const url = safeUrl(raw);
  return url ? { kind: "open", url } : { kind: "none" };
}

function decodeURIComponentSafe(text: string): string {
  try {
    return decodeURIComponent(text);
  } catch {
    return text;
  }
}
