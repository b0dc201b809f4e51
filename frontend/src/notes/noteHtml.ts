// A note's content as HTML that is safe to put into the main view, which holds the command bridge.
// Notes come from the cloud and from agents: whatever they carry passes an allow-list first.
import DOMPurify from "dompurify";
import markdownIt from "markdown-it";

const TAGS = [
  "p", "br", "h1", "h2", "h3", "h4", "h5", "h6", "strong", "b", "em", "i", "u", "s", "del", "strike", "code", "pre",
  "blockquote", "ul", "ol", "li", "a", "img", "hr", "span", "mark", "sub", "sup", "table", "thead", "tbody", "tr",
  "th", "td",
];
const ATTRIBUTES = ["href", "src", "alt", "title", "colspan", "rowspan", "start", "data-type", "data-checked"];
// links to the web and mail only; pictures from the web or embedded as raster data
const LINK = /^(?:https?:|mailto:)/i;
const PICTURE = /^(?:https:|data:image\/(?:png|jpeg|gif|webp);)/i;

/** A picture address a note may show: one from the web over TLS, or embedded raster data. */
export const isNotePicture = (address: string) => PICTURE.test(address.trim());

let hooked = false;
function purifier(): typeof DOMPurify {
  if (hooked) return DOMPurify;
  hooked = true;
  DOMPurify.addHook("uponSanitizeAttribute", (node, data) => {
    const value = data.attrValue.trim();
    if (data.attrName === "href" && !LINK.test(value)) data.keepAttr = false;
    if (data.attrName === "src" && (node.nodeName !== "IMG" || !isNotePicture(value))) data.keepAttr = false;
  });
  return DOMPurify;
}

const CONFIG = {
  ALLOWED_TAGS: TAGS,
  ALLOWED_ATTR: ATTRIBUTES,
  ALLOW_DATA_ATTR: false,
  ALLOW_ARIA_ATTR: false,
  KEEP_CONTENT: true,
};

/** The HTML with only the allowed tags and attributes left; scripts, handlers, styles, SVG and frames go. */
export function sanitizeNoteHtml(html: string): string {
  return purifier().sanitize(html, CONFIG);
}

/**
 * The same, as the sanitised tree itself (in a document of its own, where nothing loads): the
 * editor builds its document from it without the HTML being written out and parsed again.
 */
export function sanitizeNoteFragment(html: string): DocumentFragment {
  const tree = purifier().sanitize(html, { ...CONFIG, RETURN_DOM_FRAGMENT: true });
  if (tree) return tree;
  // not expected of HTML; the text then goes the long way, into a template, where nothing loads
  const template = document.createElement("template");
  template.innerHTML = sanitizeNoteHtml(html);
  return template.content;
}

const markdown = markdownIt({ html: false, linkify: true, breaks: false });

// Agents write notes in Markdown; the notes editor and the cloud keep HTML.
const looksLikeHtml = (text: string) => /<\/?[a-z][a-z0-9]*[\s/>]/i.test(text);

const noteHtmlOf = (content: unknown) =>
  typeof content !== "string" || !content.trim() ? "" : looksLikeHtml(content) ? content : markdown.render(content);

/** A note's stored content as sanitised HTML. */
export function noteContentHtml(content: unknown): string {
  return sanitizeNoteHtml(noteHtmlOf(content));
}

/** A note's stored content as the sanitised tree the editor is given. */
export function noteContentFragment(content: unknown): DocumentFragment {
  return sanitizeNoteFragment(noteHtmlOf(content));
}
