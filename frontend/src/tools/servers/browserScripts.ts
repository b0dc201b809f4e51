// Scripts the browser tools run inside the shown page. The page is hostile: what they hand back is
// plain data, capped, and nothing in them is built from page text. Arguments go in as JSON literals.

export const MAX_ELEMENTS = 150;

export interface PageElement {
  ref: number;
  kind: "link" | "button" | "field" | "checkbox" | "select";
  label: string;
  value?: string;
  checked?: boolean;
  href?: string;
  options?: string[];
}

// Numbers the visible controls of the page and marks each with its number for the actions.
export const ELEMENTS_SCRIPT = `(() => {
  const MAX = ${MAX_ELEMENTS};
  const cut = (t, n) => String(t || "").replace(/\\s+/g, " ").trim().slice(0, n);
  const shown = (node) => (typeof node.innerText === "string" ? node.innerText : node.textContent) || "";
  for (const old of document.querySelectorAll("[data-velquin-ref]")) old.removeAttribute("data-velquin-ref");
  const found = document.querySelectorAll('a[href], button, input:not([type="hidden"]), textarea, select, [role="button"], [role="link"], [role="checkbox"], [contenteditable="true"]');
  const elements = [];
  let more = false;
  for (const el of found) {
    const box = el.getBoundingClientRect();
    const style = getComputedStyle(el);
    if ((box.width === 0 && box.height === 0) || style.visibility === "hidden" || style.display === "none" || el.disabled) continue;
    if (elements.length >= MAX) { more = true; break; }
    const ref = elements.length + 1;
    el.setAttribute("data-velquin-ref", String(ref));
    const tag = el.tagName.toLowerCase();
    const type = (el.getAttribute("type") || "").toLowerCase();
    const role = (el.getAttribute("role") || "").toLowerCase();
    const kind = tag === "a" || role === "link" ? "link"
      : tag === "select" ? "select"
      : type === "checkbox" || type === "radio" || role === "checkbox" ? "checkbox"
      : tag === "textarea" || el.isContentEditable || (tag === "input" && !["submit", "button", "reset", "image"].includes(type)) ? "field"
      : "button";
    const labelled = el.labels && el.labels[0] ? shown(el.labels[0]) : "";
    const label = cut(el.getAttribute("aria-label") || labelled || (kind === "field" || kind === "select" ? "" : shown(el)) || el.getAttribute("placeholder") || el.getAttribute("title") || el.getAttribute("name") || el.getAttribute("alt") || (kind === "button" ? el.value : ""), 120);
    const item = { ref, kind, label };
    if (kind === "field" && type !== "password") item.value = cut(el.isContentEditable ? shown(el) : el.value, 120);
    if (kind === "checkbox") item.checked = el.checked === true || el.getAttribute("aria-checked") === "true";
    if (kind === "link" && el.href) item.href = String(el.href).slice(0, 300);
    if (kind === "select") item.options = Array.from(el.options).slice(0, 20).map((o) => cut(o.text || o.value, 60));
    elements.push(item);
  }
  return JSON.stringify({ url: location.href, elements, more });
})()`;

export type PageAction = { action: "click" } | { action: "type"; text: string; submit: boolean } | { action: "select"; value: string };

// Acts on one numbered element; the answer says what happened, never page script results.
export function actionScript(ref: number, act: PageAction): string {
  return `((ref, act) => {
  const el = document.querySelector('[data-velquin-ref="' + ref + '"]');
  if (!el) return JSON.stringify({ ok: false, error: "missing" });
  if (typeof el.scrollIntoView === "function") el.scrollIntoView({ block: "center" });
  if (act.action === "click") { el.click(); return JSON.stringify({ ok: true }); }
  if (act.action === "select") {
    if (el.tagName.toLowerCase() !== "select") return JSON.stringify({ ok: false, error: "not_select" });
    const want = String(act.value).trim().toLowerCase();
    const option = Array.from(el.options).find((o) => o.value.toLowerCase() === want) || Array.from(el.options).find((o) => o.text.trim().toLowerCase() === want);
    if (!option) return JSON.stringify({ ok: false, error: "no_option" });
    el.value = option.value;
    el.dispatchEvent(new Event("input", { bubbles: true }));
    el.dispatchEvent(new Event("change", { bubbles: true }));
    return JSON.stringify({ ok: true, chosen: option.text.slice(0, 60) });
  }
  el.focus();
  if (el.isContentEditable) {
    el.textContent = act.text;
    el.dispatchEvent(new InputEvent("input", { bubbles: true }));
  } else if ("value" in el) {
    const own = Object.getOwnPropertyDescriptor(Object.getPrototypeOf(el), "value");
    if (own && own.set) own.set.call(el, act.text); else el.value = act.text;
    el.dispatchEvent(new Event("input", { bubbles: true }));
    el.dispatchEvent(new Event("change", { bubbles: true }));
  } else return JSON.stringify({ ok: false, error: "not_field" });
  if (act.submit) {
    for (const type of ["keydown", "keypress", "keyup"]) el.dispatchEvent(new KeyboardEvent(type, { key: "Enter", code: "Enter", keyCode: 13, bubbles: true }));
    if (el.form) { if (typeof el.form.requestSubmit === "function") el.form.requestSubmit(); else el.form.submit(); }
  }
  return JSON.stringify({ ok: true });
})(${JSON.stringify(ref)}, ${JSON.stringify(act)})`;
}
