import { activeLanguage, setActiveLanguage, translateText } from "./translate";

const ATTRIBUTES = ["title", "placeholder", "aria-label", "alt"] as const;
const SKIP_SELECTOR =
  "[data-no-translate], [contenteditable='true'], [contenteditable=''], textarea, pre, code, script, style, .ProseMirror, [data-chat-message], [data-markdown]";
const MEMORY_LIMIT = 4000;
const FIELDS = new Set(["INPUT", "TEXTAREA", "SELECT"]);

const texts = new Map<Text, string>();
const attributes = new Map<Element, Map<string, string>>();
let observer: MutationObserver | null = null;
// what the translator itself wrote, so its own mutations are not taken for the screen's
const written = new WeakMap<Node, string>();

const skipped = (el: Element | null) => !!el?.closest(SKIP_SELECTOR);

function translateNode(node: Text): void {
  const value = node.data;
  if (skipped(node.parentElement)) return;
  const out = translateText(value);
  if (out === value) return;
  if (!texts.has(node)) texts.set(node, value);
  written.set(node, out);
  node.data = out;
  if (texts.size > MEMORY_LIMIT) {
    for (const n of Array.from(texts.keys())) if (!n.isConnected) texts.delete(n);
  }
}

function translateAttribute(el: Element, name: string): void {
  const value = el.getAttribute(name);
  if (!value) return;
  // a field's value is the user's, its placeholder, label and hint are the page's own
  const field = name !== "alt" && FIELDS.has(el.tagName);
  if (!field && skipped(el)) return;
  const out = translateText(value);
  if (out === value) return;
  let saved = attributes.get(el);
  if (!saved) attributes.set(el, (saved = new Map()));
  if (!saved.has(name)) saved.set(name, value);
  el.setAttribute(name, out);
}

function walk(root: Node): void {
  if (root.nodeType === Node.TEXT_NODE) {
    translateNode(root as Text);
    return;
  }
  if (root.nodeType !== Node.ELEMENT_NODE) return;
  const el = root as Element;
  for (const name of ATTRIBUTES) if (el.hasAttribute(name)) translateAttribute(el, name);
  const tree = document.createTreeWalker(el, NodeFilter.SHOW_TEXT | NodeFilter.SHOW_ELEMENT);
  for (let n = tree.nextNode(); n; n = tree.nextNode()) {
    if (n.nodeType === Node.TEXT_NODE) translateNode(n as Text);
    else for (const name of ATTRIBUTES) if ((n as Element).hasAttribute(name)) translateAttribute(n as Element, name);
  }
}

function onMutations(records: MutationRecord[]): void {
  for (const r of records) {
    if (r.type === "childList") r.addedNodes.forEach(walk);
    else if (r.type === "characterData") {
      const node = r.target as Text;
      if (written.get(node) === node.data) continue;
      // the screen wrote a new text: that one is the Russian to restore later
      texts.delete(node);
      translateNode(node);
    } else if (r.type === "attributes" && r.attributeName) {
      const saved = attributes.get(r.target as Element);
      if (saved?.has(r.attributeName) && translateText(saved.get(r.attributeName) ?? "") === (r.target as Element).getAttribute(r.attributeName)) continue;
      attributes.get(r.target as Element)?.delete(r.attributeName);
      translateAttribute(r.target as Element, r.attributeName);
    }
  }
}

function restore(): void {
  for (const [node, value] of texts) if (node.isConnected) node.data = value;
  for (const [el, saved] of attributes) {
    if (!el.isConnected) continue;
    for (const [name, value] of saved) el.setAttribute(name, value);
  }
  texts.clear();
  attributes.clear();
}

export function applyDocumentLanguage(language: string): void {
  const next = language === "en" ? "en" : "ru";
  const wasActive = observer !== null;
  if (next === activeLanguage() && (next === "en") === wasActive) return;
  setActiveLanguage(next);
  if (next === "en") {
    walk(document.body);
    observer = new MutationObserver((records) => {
      onMutations(records);
      observer?.takeRecords();
    });
    observer.observe(document.body, {
      subtree: true,
      childList: true,
      characterData: true,
      attributes: true,
      attributeFilter: [...ATTRIBUTES],
    });
  } else {
    observer?.disconnect();
    observer = null;
    restore();
  }
}
