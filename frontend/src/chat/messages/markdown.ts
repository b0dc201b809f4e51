// Answers are outside input: Markdown without raw HTML, links only to web and mail addresses, and
// images never fetched by themselves (shown as links the user may choose to open).
import markdownIt, { type MarkdownIt, type Renderer, type Token } from "markdown-it";

const SAFE_LINK = /^(https?:\/\/|mailto:)/i;

/** The address when a link may point there, else null. */
export function safeUrl(raw: string | null | undefined): string | null {
  if (typeof raw !== "string") return null;
  // control characters and spaces inside a scheme are how filters get fooled
  const url = raw.trim();
  if (!url || /[\u0000-\u001f\u007f]/.test(url)) return null;
  if (!SAFE_LINK.test(url)) return null;
  if (/^https?:\/\//i.test(url)) {
    try {
      const parsed = new URL(url);
      if (parsed.protocol !== "http:" && parsed.protocol !== "https:") return null;
      if (!parsed.hostname) return null;
    } catch {
      return null;
    }
  }
  return url;
}

function escapeHtml(text: string): string {
  return text.replace(/[&<>"']/g, (c) => `&#${c.charCodeAt(0)};`);
}

function attr(token: Token, name: string): string {
  const value = token.attrGet(name);
  return value === null ? "" : String(value);
}

export interface MarkdownTexts {
  copy: string;
  image: string;
}

const DEFAULT_TEXTS: MarkdownTexts = { copy: "Копировать код", image: "Изображение" };

export function createMarkdown(texts: MarkdownTexts = DEFAULT_TEXTS): MarkdownIt {
  const md = markdownIt({ html: false, linkify: true, typographer: false, breaks: false });
  // the default filter lets some data: images through; ours lets only web and mail links through
  md.validateLink = (url: string) => safeUrl(url) !== null;
  const rules = md.renderer.rules;

  rules.link_open = (tokens, idx, options, _env, self: Renderer) => {
    const token = tokens[idx];
    const href = safeUrl(attr(token, "href"));
    if (!href) return "<span class=\"md-link-blocked\">";
    token.attrSet("href", href);
    token.attrSet("target", "_blank");
    token.attrSet("rel", "noopener noreferrer nofollow");
    return self.renderToken(tokens, idx, options);
  };
  rules.link_close = (tokens, idx) => {
    // find the matching open to know whether a span or an anchor was written
    let depth = 0;
    for (let i = idx - 1; i >= 0; i--) {
      const t = tokens[i];
      if (t.type === "link_close") depth++;
      if (t.type === "link_open") {
        if (depth === 0) return safeUrl(attr(t, "href")) ? "</a>" : "</span>";
        depth--;
      }
    }
    return "</a>";
  };
  rules.image = (tokens, idx, options, env, self: Renderer) => {
    const token = tokens[idx];
    const alt = self.renderInlineAsText(token.children ?? [], options, env) || texts.image;
    const src = safeUrl(attr(token, "src"));
    const label = `<span class="md-image-label">${escapeHtml(alt)}</span>`;
    if (!src) return `<span class="md-image">${label}</span>`;
    return `<a class="md-image" href="${escapeHtml(src)}" target="_blank" rel="noopener noreferrer nofollow">${label}</a>`;
  };
  rules.fence = (tokens, idx) => {
    const token = tokens[idx];
    const lang = token.info.trim().split(/\s+/)[0] ?? "";
    const head = `<div class="md-code-head"><span class="md-code-lang">${escapeHtml(lang)}</span>`
      + `<button type="button" class="md-code-copy" data-copy-code="1">${escapeHtml(texts.copy)}</button></div>`;
    return `<div class="md-code">${head}<pre><code>${escapeHtml(token.content)}</code></pre></div>\n`;
  };
  rules.table_open = () => "<div class=\"md-table\"><table>\n";
  rules.table_close = () => "</table></div>\n";
  return md;
}

let shared: MarkdownIt | null = null;
function markdown(): MarkdownIt {
  shared ??= createMarkdown();
  return shared;
}

/** The whole text at once: the reference the incremental renderer must match. */
export function renderMarkdown(text: string, md: MarkdownIt = markdown()): string {
  return md.render(text);
}

// Russian and Latin text, a link for the linkifier, emphasis, a list, code and a table: what an answer
// may hold, so that each rule and pattern has run once for both kinds of text (a sample, never shown).
const WARM_SAMPLE = { text: "Привет! **Кофе** и `code` на https://example.com\n\n- один\n- two\n\n```js\nx\n```\n\n| a | б |\n|---|---|\n| 1 | 2 |\n" };

/**
 * Renders a sample once in a page's quiet moment: the first answer's first words would otherwise pay
 * for the parser's set-up and its first run (some milliseconds) in the frame that draws them.
 */
export function warmMarkdown(): void {
  markdown().render(WARM_SAMPLE.text);
}

export { markdown as sharedMarkdown };
