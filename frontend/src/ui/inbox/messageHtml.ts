// A message's HTML as the Inbox shows it: passed through the sanitiser, with no script, form or
// handler left, and every picture that would reach outside the message, in an attribute or a
// style, held back until the user asks; nothing else in it that would fetch is kept. The result
// goes into a frame that runs no script (see MessageBody), whose own policy is a second wall: it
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

// Attributes that draw a picture: held like an image's source. Every other attribute that loads
// something (a media source, a srcset) is dropped: the message shows without it.
const PICTURE_ATTRIBUTE: Record<string, string> = { IMG: "src", VIDEO: "poster" };
const LOADING_ATTRIBUTES = ["src", "srcset", "poster", "background", "lowsrc", "dynsrc", "data", "ping"];
// CSS functions that can fetch; after the browser's parser has read a value, its addresses are
// spelled url("…"), whatever escapes or comments the message used.
const FETCHING_CSS = /(?:^|[^\w-])(?:url|src|image|image-set|-webkit-image-set|cross-fade|element)\(/i;
const CSS_URL = /url\("((?:[^"\\]|\\.)*)"\)/g;
const inline = (url: string) => url.startsWith("data:image/");

type Pictures = { shown: ReadonlyMap<string, string>; held: string[] };

function hold(pictures: Pictures, url: string) {
  if (url && !pictures.held.includes(url)) pictures.held.push(url);
}

/** A declaration's value with each picture given shown inline; null when anything in it would still be fetched. */
function shownValue(value: string, pictures: Pictures): string | null {
  if (!FETCHING_CSS.test(value)) return value;
  let remote = false;
  const urls: string[] = [];
  const out = value.replace(CSS_URL, (whole, quoted: string) => {
    const url = quoted.replace(/\\(.)/g, "$1");
    urls.push(url);
    if (inline(url)) return whole;
    const given = pictures.shown.get(url);
    if (given) return `url("${given}")`;
    remote = true;
    return whole;
  });
  if (remote) urls.filter((u) => !inline(u) && !pictures.shown.has(u)).forEach((u) => hold(pictures, u));
  // a fetching function that names no url("…") of its own (image-set of bare strings) is never let through
  const rest = out.replace(CSS_URL, "");
  return remote || FETCHING_CSS.test(rest) ? null : out;
}

// Custom properties and substitutions are dropped whole: a value pieced together later could name
// an address no check here has seen.
const SUBSTITUTED = /(?:^|[^\w-])(?:var|env|attr)\(/i;

function cleanDeclarations(style: CSSStyleDeclaration, pictures: Pictures) {
  for (const name of Array.from(style)) {
    const before = style.getPropertyValue(name);
    const value = name.startsWith("--") || SUBSTITUTED.test(before) ? null : shownValue(before, pictures);
    if (value === null) style.removeProperty(name);
    else if (value !== before) style.setProperty(name, value, style.getPropertyPriority(name));
  }
}

type RuleOwner = { cssRules: CSSRuleList; deleteRule(index: number): void };

// Style rules and rules that only group others are kept, cleaned; an import, a font from outside
// and any rule of a kind not known here are dropped.
function keepRule(rule: CSSRule, pictures: Pictures): boolean {
  if (rule instanceof CSSFontFaceRule) {
    const src = rule.style.getPropertyValue("src");
    return !/(?:^|[^\w-])src\(/i.test(src) && [...src.matchAll(CSS_URL)].every((m) => m[1].startsWith("data:")) && !/url\((?!")/i.test(src);
  }
  let known = false;
  const style = (rule as { style?: unknown }).style;
  if (style instanceof CSSStyleDeclaration) {
    cleanDeclarations(style, pictures);
    known = true;
  }
  if (typeof CSSGroupingRule === "function" && rule instanceof CSSGroupingRule) {
    cleanRuleList(rule, pictures);
    known = true;
  }
  return known;
}

function cleanRuleList(owner: RuleOwner, pictures: Pictures) {
  for (let i = owner.cssRules.length - 1; i >= 0; i--) if (!keepRule(owner.cssRules[i], pictures)) owner.deleteRule(i);
}

/** A style sheet of the message, read by the browser's own parser, with nothing left that fetches. */
function cleanStyleSheet(text: string, pictures: Pictures): string {
  // without a parser to read it by, a message's sheet is not kept at all
  if (typeof CSSStyleSheet !== "function" || typeof CSSStyleSheet.prototype.replaceSync !== "function") return "";
  const sheet = new CSSStyleSheet();
  try {
    // a constructed sheet drops @import rules itself
    sheet.replaceSync(text);
  } catch {
    return "";
  }
  cleanRuleList(sheet, pictures);
  return Array.from(sheet.cssRules, (r) => r.cssText).join("\n");
}

/**
 * Cleans `html`. `images` maps an address (or "cid:" + content id) to a data URL the core fetched;
 * pictures found there are shown, every other one is held back, in attributes and styles alike.
 */
export function sanitiseMessageHtml(html: string, images: ReadonlyMap<string, string> = new Map()): SanitisedMessage {
  const pictures: Pictures = { shown: images, held: [] };
  const purifier = DOMPurify(window);
  purifier.addHook("uponSanitizeElement", (node) => {
    if ((node as Element).tagName === "STYLE") node.textContent = cleanStyleSheet(node.textContent ?? "", pictures);
  });
  purifier.addHook("afterSanitizeAttributes", (node) => {
    const el = node as HTMLElement;
    if (el.tagName === "A") {
      el.removeAttribute("target");
      el.setAttribute("rel", "noopener noreferrer");
    }
    const pictureAttribute = PICTURE_ATTRIBUTE[el.tagName];
    const picture = pictureAttribute ? (el.getAttribute(pictureAttribute) ?? "") : "";
    for (const name of LOADING_ATTRIBUTES) el.removeAttribute(name);
    if (el.hasAttribute("style")) {
      cleanDeclarations(el.style, pictures);
      if (!el.style.length) el.removeAttribute("style");
    }
    if (!picture) return;
    const shown = inline(picture) ? picture : images.get(picture);
    if (shown) {
      el.setAttribute(pictureAttribute, shown);
      return;
    }
    hold(pictures, picture);
    el.setAttribute(HELD, picture);
  });
  const clean = purifier.sanitize(html, {
    FORBID_TAGS: ["form", "input", "button", "textarea", "select", "iframe", "object", "embed", "link", "meta", "base", "svg", "math"],
    ALLOW_DATA_ATTR: false,
    ADD_ATTR: [HELD],
    ALLOWED_URI_REGEXP: /^(?:https?:|mailto:|cid:|data:image\/)/i,
  }) as string;
  return { html: clean, heldImages: pictures.held };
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
