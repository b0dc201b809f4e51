// The inspector that lives in a browser tab's page: a console log, an element picker whose
// notes wait in an outbox, element descriptions with their source places, and a design overlay.
// Nothing leaves the page by itself; the core reads it through window.__velquinInspect.
// It runs as the tab's first script and again in front of every inspector call, so it installs
// once per page and must stay one expression statement.
(() => {
  const VERSION = 3;
  if (window.__velquinInspect && window.__velquinInspect.version === VERSION) return;

  // ---------------------------------------------------------------- console log

  const MAX_LOGS = 100;
  const consoleLog = { entries: [], errors: 0, seq: 0 };
  // The page's own fetch, held before the hook, so our own reads are never logged.
  const pageFetch = typeof window.fetch === "function" ? window.fetch.bind(window) : null;

  function describeValue(value) {
    if (value instanceof Error) return `${value.name}: ${value.message}`;
    if (typeof value === "string") return value;
    if (value === undefined) return "undefined";
    try {
      const text = JSON.stringify(value);
      if (text !== undefined) return text;
    } catch {
      // falls through to the string form
    }
    try {
      return String(value);
    } catch {
      return "";
    }
  }

  function stackText(stack) {
    return typeof stack === "string" ? stack.split("\n").slice(0, 8).join("\n") : "";
  }

  function recordEntry(level, message, stack) {
    consoleLog.seq += 1;
    if (level === "error") consoleLog.errors += 1;
    consoleLog.entries.push({
      n: consoleLog.seq,
      level,
      message: String(message).slice(0, 2000),
      stack: stackText(stack),
      time: Date.now(),
    });
    if (consoleLog.entries.length > MAX_LOGS) consoleLog.entries.shift();
  }

  function safeRecord(level, message, stack) {
    try {
      recordEntry(level, message, stack);
    } catch {
      // the page's own work must never break on our bookkeeping
    }
  }

  for (const level of ["error", "warn"]) {
    const own = console[level];
    if (typeof own !== "function") continue;
    console[level] = {
      velquinConsole(...args) {
        try {
          const first = args.find((a) => a instanceof Error);
          recordEntry(level, args.map(describeValue).join(" "), first ? first.stack : "");
        } catch {
          // as above
        }
        return own.apply(this, args);
      },
    }.velquinConsole;
  }

  window.addEventListener(
    "error",
    (event) => {
      const target = event.target;
      if (target && target !== window && target.nodeType === 1) {
        const source = target.currentSrc || target.src || target.href || "";
        safeRecord("error", `Не загрузился ${String(target.tagName).toLowerCase()}: ${source}`, "");
        return;
      }
      let message = event.message || "Ошибка";
      if (event.filename) message += ` (${event.filename}:${event.lineno}:${event.colno})`;
      safeRecord("error", message, event.error && event.error.stack);
    },
    true,
  );

  window.addEventListener("unhandledrejection", (event) => {
    const reason = event.reason;
    safeRecord("error", `Необработанный отказ промиса: ${describeValue(reason)}`, reason && reason.stack);
  });

  if (pageFetch) {
    window.fetch = {
      velquinFetch(...args) {
        const [input, init] = args;
        const method = (init && init.method) || (input && typeof input === "object" && input.method) || "GET";
        const address = typeof input === "string" ? input : (input && input.url) || String(input);
        return pageFetch(...args).then(
          (response) => {
            if (response.status >= 400) safeRecord("network", `${method} ${address} → ${response.status}`, "");
            return response;
          },
          (error) => {
            safeRecord("network", `${method} ${address} → ${describeValue(error)}`, "");
            throw error;
          },
        );
      },
    }.velquinFetch;
  }

  function readLogs(clear) {
    const out = { url: location.href, title: document.title || "", entries: consoleLog.entries.slice() };
    if (clear === true) {
      consoleLog.entries = [];
      consoleLog.errors = 0;
    }
    return out;
  }

  // ---------------------------------------------------------------- picker state

  const picker = {
    host: null,
    parts: null,
    active: false,
    hovered: null,
    selected: null,
    lineage: [],
    pins: [],
    pinCount: 0,
    outbox: [],
    frame: 0,
    cursorStyle: null,
    revealTimer: 0,
  };

  const design = {
    config: { opacity: 0.5, mode: "normal", scale: 1, x: 0, y: 0, visible: true },
    overlay: null,
  };

  function state() {
    return {
      active: picker.active,
      pins: picker.pins.length,
      pending: picker.outbox.length,
      errors: consoleLog.errors,
      logs: consoleLog.entries.length,
      viewport: { width: window.innerWidth, height: window.innerHeight },
    };
  }

  // ---------------------------------------------------------------- element description

  const STYLE_KEYS = [
    "display", "position", "width", "height", "margin", "padding", "gap", "flex-direction",
    "justify-content", "align-items", "grid-template-columns", "color", "background-color",
    "background-image", "font-family", "font-size", "font-weight", "line-height", "letter-spacing",
    "text-align", "border", "border-radius", "box-shadow", "opacity", "z-index", "overflow",
  ];
  const DEFAULTS = new Set([
    "none", "normal", "auto", "0px", "static", "visible", "rgba(0, 0, 0, 0)", "start", "1", "0px none rgb(0, 0, 0)",
  ]);
  const LIBRARY_FRAME =
    /node_modules|\.vite\/deps|react-dom|react\.development|jsx-dev-runtime|jsx-runtime|react-stack-top-frame|chunk-[A-Z0-9]{6,}\.js/i;
  const GENERATED_CLASS = /^(css|sc|jsx|svelte|emotion)-[\w-]{4,}$/i;
  const HASHED_CLASS = /(?:^|[_-])(?=[a-zA-Z0-9]*\d)(?=[a-zA-Z0-9]*[a-zA-Z])[a-zA-Z0-9]{5,}$/;
  const FRAME_ADDRESS = /((?:https?:\/\/|webpack-internal:\/\/\/)(?:\([^)\s]*\)\/)?[^\s()]+?):(\d+):(\d+)/;
  const FLEX_ONLY = new Set(["gap", "flex-direction", "justify-content", "align-items"]);

  function cut(text, limit) {
    return text.length > limit ? `${text.slice(0, limit - 3)}…` : text;
  }

  function meaningfulClasses(el) {
    const list = el.classList ? Array.from(el.classList) : [];
    return list.filter((c) => c.length < 40 && !GENERATED_CLASS.test(c) && !HASHED_CLASS.test(c));
  }

  function shortName(el) {
    let name = String(el.tagName || "").toLowerCase();
    if (el.id) name += `#${el.id}`;
    const classes = meaningfulClasses(el).slice(0, 2);
    if (classes.length) name += `.${classes.join(".")}`;
    return name;
  }

  function isUnique(selector) {
    try {
      return document.querySelectorAll(selector).length === 1;
    } catch {
      return false;
    }
  }

  function escapeName(text) {
    if (window.CSS && typeof window.CSS.escape === "function") return window.CSS.escape(text);
    return String(text).replace(/[^\w-]/g, "\\$&");
  }

  function selectorFor(el) {
    if (el.id && isUnique(`#${escapeName(el.id)}`)) return `#${escapeName(el.id)}`;
    for (const name of ["data-testid", "data-test", "data-cy"]) {
      const value = el.getAttribute && el.getAttribute(name);
      if (value && isUnique(`[${name}="${value}"]`)) return `[${name}="${value}"]`;
    }
    const steps = [];
    let path = "";
    let node = el;
    for (let i = 0; i < 7 && node && node.nodeType === 1 && node !== document.documentElement; i++) {
      if (node.id && isUnique(`#${escapeName(node.id)}`)) {
        steps.unshift(`#${escapeName(node.id)}`);
        path = steps.join(" > ");
        break;
      }
      let step = String(node.tagName).toLowerCase();
      for (const c of meaningfulClasses(node).slice(0, 2)) step += `.${escapeName(c)}`;
      const parent = node.parentElement;
      if (parent) {
        const same = Array.from(parent.children).filter((c) => c.tagName === node.tagName);
        if (same.length > 1) step += `:nth-of-type(${same.indexOf(node) + 1})`;
      }
      steps.unshift(step);
      path = steps.join(" > ");
      if (isUnique(path)) return path;
      node = parent;
    }
    return path;
  }

  function elementStyles(el) {
    const out = {};
    let computed;
    try {
      computed = getComputedStyle(el);
    } catch {
      return out;
    }
    const display = computed.getPropertyValue("display") || "";
    for (const key of STYLE_KEYS) {
      const value = computed.getPropertyValue(key);
      if (!value || DEFAULTS.has(value)) continue;
      if (FLEX_ONLY.has(key) && !display.includes("flex") && !display.includes("grid")) continue;
      if (key === "grid-template-columns" && !display.includes("grid")) continue;
      if (key === "border" && value.startsWith("0px ")) continue;
      out[key] = cut(value, 160);
    }
    return out;
  }

  function elementAttributes(el) {
    const out = {};
    let kept = 0;
    for (const attr of Array.from(el.attributes || [])) {
      if (kept >= 12) break;
      const name = attr.name;
      if (name === "style" || name === "class" || name.startsWith("on")) continue;
      out[name] = cut(attr.value, 200);
      kept += 1;
    }
    return out;
  }

  function ownKey(el, prefixes) {
    for (const key of Object.keys(el)) if (prefixes.some((p) => key.startsWith(p))) return key;
    return null;
  }

  function sourceFromRecords(el) {
    const source = { components: [] };
    const addName = (name) => {
      if (typeof name === "string" && name && source.components.length < 6 && !source.components.includes(name))
        source.components.push(name);
    };
    try {
      const fiberKey = ownKey(el, ["__reactFiber$", "__reactInternalInstance$"]);
      let fiber = fiberKey ? el[fiberKey] : null;
      for (let i = 0; fiber && i < 60; i++, fiber = fiber.return) {
        const debug = fiber._debugSource;
        if (!source.file && debug && debug.fileName) {
          source.file = debug.fileName;
          source.line = debug.lineNumber;
          source.column = debug.columnNumber;
        }
        if (fiber.type && typeof fiber.type !== "string") addName(fiber.type.displayName || fiber.type.name);
      }
      for (let c = el.__vueParentComponent; c && source.components.length < 6; c = c.parent) {
        const type = c.type || {};
        if (!source.file && type.__file) source.file = type.__file;
        addName(type.name || type.__name);
      }
      const svelte = el.__svelte_meta && el.__svelte_meta.loc;
      if (!source.file && svelte && svelte.file) {
        source.file = svelte.file;
        source.line = svelte.line + 1;
        source.column = svelte.column;
      }
      if (!source.file) {
        let node = el;
        for (let i = 0; i < 4 && node && node.nodeType === 1 && !source.file; i++, node = node.parentElement) {
          for (const name of ["data-inspector-relative-path", "data-source", "data-locator", "data-sourcepos"]) {
            const value = node.getAttribute(name);
            if (!value) continue;
            source.file = value;
            const line = node.getAttribute("data-inspector-line");
            if (line !== null) source.line = Number(line);
            break;
          }
        }
      }
    } catch {
      // a page's odd records only make the description smaller
    }
    return source;
  }

  function debugStackOf(el) {
    try {
      const key = ownKey(el, ["__reactFiber$"]);
      let fiber = key ? el[key] : null;
      for (let i = 0; fiber && i < 30; i++, fiber = fiber.return) {
        const stack = fiber._debugStack;
        if (stack) return typeof stack.stack === "string" ? stack.stack : String(stack);
      }
    } catch {
      // no stack
    }
    return "";
  }

  function describeElement(el) {
    const r = el.getBoundingClientRect();
    const text = String(el.innerText || el.textContent || "").replace(/\s+/g, " ").trim();
    return {
      selector: selectorFor(el),
      name: shortName(el),
      tag: String(el.tagName).toLowerCase(),
      role: el.getAttribute("role") || "",
      className: typeof el.className === "string" ? el.className.slice(0, 300) : "",
      text: cut(text, 300),
      attributes: elementAttributes(el),
      rect: {
        x: Math.round(r.left + window.scrollX),
        y: Math.round(r.top + window.scrollY),
        width: Math.round(r.width),
        height: Math.round(r.height),
      },
      box: { left: r.left, top: r.top, width: r.width, height: r.height },
      styles: elementStyles(el),
      source: sourceFromRecords(el),
      html: cut(String(el.outerHTML || ""), 1500),
    };
  }

  // ---------------------------------------------------------------- source places

  function withTimeout(promise, ms) {
    return new Promise((resolve) => {
      const timer = setTimeout(() => resolve(null), ms);
      Promise.resolve(promise).then(
        (value) => {
          clearTimeout(timer);
          resolve(value);
        },
        () => {
          clearTimeout(timer);
          resolve(null);
        },
      );
    });
  }

  function ownFrame(stack) {
    for (const line of String(stack).split("\n")) {
      const m = FRAME_ADDRESS.exec(line);
      if (m && !LIBRARY_FRAME.test(m[1])) return { url: m[1], line: Number(m[2]), column: Number(m[3]) };
    }
    return null;
  }

  const sourceMaps = new Map();

  function decodeBase64Utf8(text) {
    const bytes = Uint8Array.from(atob(text), (c) => c.charCodeAt(0));
    return new TextDecoder().decode(bytes);
  }

  async function fetchMap(moduleUrl) {
    if (!pageFetch || !/^https?:/i.test(moduleUrl)) return null;
    const code = await (await pageFetch(moduleUrl, { cache: "force-cache" })).text();
    const refs = [...code.matchAll(/[#@]\s*sourceMappingURL=([^\s'"*]+)/g)];
    if (!refs.length) return null;
    const ref = refs[refs.length - 1][1];
    if (ref.startsWith("data:")) {
      const comma = ref.indexOf(",");
      const head = ref.slice(0, comma);
      const body = ref.slice(comma + 1);
      return JSON.parse(head.endsWith(";base64") ? decodeBase64Utf8(body) : decodeURIComponent(body));
    }
    const mapUrl = new URL(ref, moduleUrl).href;
    const map = await (await pageFetch(mapUrl, { cache: "force-cache" })).json();
    map.__url = mapUrl;
    return map;
  }

  function loadSourceMap(moduleUrl) {
    if (!sourceMaps.has(moduleUrl)) sourceMaps.set(moduleUrl, fetchMap(moduleUrl).catch(() => null));
    return sourceMaps.get(moduleUrl);
  }

  const BASE64 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

  function decodeSegment(text) {
    const values = [];
    let value = 0;
    let shift = 0;
    for (const ch of text) {
      const digit = BASE64.indexOf(ch);
      if (digit < 0) break;
      value += (digit & 31) << shift;
      if (digit & 32) {
        shift += 5;
      } else {
        values.push(value & 1 ? -(value >>> 1) : value >>> 1);
        value = 0;
        shift = 0;
      }
    }
    return values;
  }

  function placeInMap(map, line, column) {
    if (!map || typeof map.mappings !== "string") return null;
    const lines = map.mappings.split(";");
    if (line < 1 || line > lines.length) return null;
    let source = 0;
    let sourceLine = 0;
    let sourceColumn = 0;
    let found = null;
    for (let i = 0; i < line; i++) {
      let generated = 0;
      let first = null;
      let best = null;
      for (const piece of lines[i].split(",")) {
        if (!piece) continue;
        const v = decodeSegment(piece);
        if (!v.length) continue;
        generated += v[0];
        if (v.length < 4) continue;
        source += v[1];
        sourceLine += v[2];
        sourceColumn += v[3];
        if (i === line - 1) {
          const seg = { source, line: sourceLine, column: sourceColumn };
          if (!first) first = seg;
          if (generated <= column - 1) best = seg;
        }
      }
      if (i === line - 1) found = best || first;
    }
    if (!found || !Array.isArray(map.sources) || typeof map.sources[found.source] !== "string") return null;
    return { file: (map.sourceRoot || "") + map.sources[found.source], line: found.line + 1, column: found.column + 1 };
  }

  function readablePath(text, base) {
    let path = String(text)
      .replace(/^webpack:\/\/[^/]*\//, "")
      .replace(/^webpack-internal:\/\/\/(\([^)]*\)\/)?/, "");
    const hasScheme = /^[a-zA-Z][a-zA-Z0-9+.-]*:/.test(path);
    if (/^https?:/i.test(path) || (base && !hasScheme)) {
      try {
        const resolved = new URL(path, base || location.href);
        if (resolved.origin !== location.origin) return resolved.href;
        path = resolved.pathname;
      } catch {
        // keep the text
      }
    }
    return path.replace(/^\/@fs\//, "/").replace(/^\.?\//, "").replace(/[?#].*$/, "");
  }

  async function placeFromStack(stack) {
    const frame = ownFrame(stack);
    if (!frame) return null;
    const map = await withTimeout(loadSourceMap(frame.url), 2500);
    const place = placeInMap(map, frame.line, frame.column);
    if (place) {
      return { file: readablePath(place.file, map.__url || frame.url), line: place.line, column: place.column };
    }
    return { file: readablePath(frame.url), line: frame.line, column: frame.column, generated: true };
  }

  // ---------------------------------------------------------------- picker interface

  const PICKER_STYLE = `
:host { all: initial; }
*, *::before, *::after { box-sizing: border-box; }
.layer { position: fixed; inset: 0; pointer-events: none; z-index: 2147483647;
  font: 12px/1.35 -apple-system, BlinkMacSystemFont, "Segoe UI", Roboto, sans-serif; }
.pins, .box, .margin, .label, .hint, .card { position: fixed; }
.box { display: none; background: rgba(111, 168, 220, 0.35); border-style: solid;
  border-color: rgba(147, 196, 125, 0.5); outline: 1.5px solid #3b82f6; }
.box.is-selected { outline: 2px solid #f97316; background: rgba(249, 115, 22, 0.12); border-color: transparent; }
.margin { display: none; border-style: solid; border-color: rgba(246, 178, 107, 0.45); }
.label { display: none; height: 22px; max-width: 420px; overflow: hidden; text-overflow: ellipsis;
  white-space: nowrap; background: #111827; color: #f9fafb; padding: 3px 7px; border-radius: 5px; }
.label b { color: #93c5fd; }
.label span { color: #9ca3af; margin-left: 6px; }
.hint { display: none; left: 50%; bottom: 14px; transform: translateX(-50%); white-space: nowrap;
  background: rgba(17, 24, 39, .92); color: #f3f4f6; padding: 6px 12px; border-radius: 999px; }
.hint kbd { font: inherit; background: rgba(255,255,255,.14); padding: 0 4px; border-radius: 4px; }
.card { display: none; width: 300px; padding: 10px; border-radius: 10px; background: #fff; color: #111827;
  border: 1px solid rgba(17, 24, 39, .12); box-shadow: 0 8px 24px rgba(17, 24, 39, .18); pointer-events: auto; }
.target { font-weight: 600; margin-bottom: 6px; overflow: hidden; text-overflow: ellipsis; white-space: nowrap; }
textarea { width: 100%; min-height: 64px; max-height: 180px; resize: vertical; font: inherit; color: inherit;
  background: #fff; border: 1px solid rgba(17, 24, 39, .2); border-radius: 6px; padding: 6px; outline: none; }
textarea:focus { border-color: #3b82f6; box-shadow: 0 0 0 2px rgba(59, 130, 246, .35); }
.row { display: flex; align-items: center; gap: 6px; margin-top: 8px; }
.row .keys { margin-left: auto; color: #6b7280; }
button { font: inherit; font-size: 12px; border-radius: 6px; border: 1px solid rgba(17, 24, 39, .2);
  background: #fff; color: #111827; padding: 4px 8px; cursor: pointer; }
button.primary { background: #111827; color: #fff; border-color: #111827; }
button:disabled { opacity: .45; cursor: default; }
.pin { position: fixed; width: 20px; height: 20px; margin: -10px 0 0 -10px; border-radius: 50%;
  background: #f97316; border: 2px solid #fff; color: #fff; font-weight: 700; font-size: 11px;
  display: flex; align-items: center; justify-content: center; }
@media (prefers-color-scheme: dark) {
  .card { background: #1f2937; color: #f9fafb; }
  textarea { background: #111827; color: #f9fafb; }
  button { background: #111827; color: #f9fafb; }
  button.primary { background: #f9fafb; color: #111827; border-color: #f9fafb; }
}`;

  function make(tag, className, parent) {
    const node = document.createElement(tag);
    if (className) node.className = className;
    if (parent) parent.appendChild(node);
    return node;
  }

  function buildPicker() {
    const host = document.createElement("velquin-inspector");
    host.setAttribute("style", "all: initial; position: fixed; inset: 0; pointer-events: none; z-index: 2147483647;");
    const root = host.attachShadow({ mode: "closed" });
    const style = make("style", "", root);
    style.textContent = PICKER_STYLE;
    const layer = make("div", "layer", root);
    const parts = {
      pins: make("div", "pins", layer),
      margin: make("div", "margin", layer),
      box: make("div", "box", layer),
      label: make("div", "label", layer),
      hint: make("div", "hint", layer),
      card: make("div", "card", layer),
    };
    parts.hint.innerHTML = "Выберите элемент · <kbd>↑</kbd> <kbd>↓</kbd> — родитель / потомок · <kbd>Esc</kbd> — выйти";
    parts.target = make("div", "target", parts.card);
    parts.text = make("textarea", "", parts.card);
    parts.text.placeholder = "Что изменить в этом элементе?";
    const row = make("div", "row", parts.card);
    parts.parent = make("button", "", row);
    parts.parent.type = "button";
    parts.parent.textContent = "↑ Родитель";
    parts.parent.title = "Выделить родительский элемент";
    make("span", "keys", row).textContent = "Enter ⏎";
    parts.cancel = make("button", "", row);
    parts.cancel.type = "button";
    parts.cancel.textContent = "Отмена";
    parts.send = make("button", "primary", row);
    parts.send.type = "button";
    parts.send.textContent = "В чат";
    parts.send.disabled = true;

    for (const type of ["keydown", "keyup", "keypress", "input"])
      parts.card.addEventListener(type, (e) => e.stopPropagation());
    parts.text.addEventListener("input", () => {
      parts.send.disabled = !parts.text.value.trim();
    });
    parts.text.addEventListener("keydown", (e) => {
      if (e.key === "Enter" && !e.shiftKey && !e.isComposing) {
        e.preventDefault();
        submitNote();
      } else if (e.key === "Escape") {
        e.preventDefault();
        closeCard();
      }
    });
    parts.send.addEventListener("click", () => submitNote());
    parts.cancel.addEventListener("click", () => closeCard());
    parts.parent.addEventListener("click", () => {
      const up = picker.selected && picker.selected.parentElement;
      if (up && up !== document.documentElement) openCard(up);
    });

    (document.body || document.documentElement).appendChild(host);
    picker.host = host;
    picker.parts = parts;
  }

  function ensurePicker() {
    if (!picker.host || !picker.host.isConnected) buildPicker();
  }

  function isPageEvent(e) {
    return e.target !== picker.host;
  }

  function swallow(e) {
    e.preventDefault();
    e.stopPropagation();
    e.stopImmediatePropagation();
  }

  function elementAt(x, y) {
    const el = document.elementFromPoint(x, y);
    if (!el || el === picker.host || el === document.documentElement) return null;
    return el;
  }

  function onPointerMove(e) {
    if (!isPageEvent(e)) return;
    if (!picker.selected) {
      const el = elementAt(e.clientX, e.clientY);
      if (el && el !== picker.hovered && !picker.lineage.includes(el)) {
        picker.hovered = el;
        picker.lineage = [];
      }
    }
    scheduleFrame();
  }

  function onClick(e) {
    if (!isPageEvent(e)) return;
    swallow(e);
    if (picker.selected) {
      closeCard();
      return;
    }
    const el = picker.hovered && picker.hovered.isConnected ? picker.hovered : elementAt(e.clientX, e.clientY);
    if (el) openCard(el);
  }

  function onKeyDown(e) {
    if (!isPageEvent(e)) return;
    if (e.key === "Escape") {
      swallow(e);
      if (picker.selected) closeCard();
      else stop();
    } else if (e.key === "ArrowUp" && !picker.selected && picker.hovered) {
      swallow(e);
      const up = picker.hovered.parentElement;
      if (up && up !== document.documentElement) {
        picker.lineage.push(picker.hovered);
        picker.hovered = up;
      }
      scheduleFrame();
    } else if (e.key === "ArrowDown" && !picker.selected && picker.lineage.length) {
      swallow(e);
      picker.hovered = picker.lineage.pop();
      scheduleFrame();
    }
  }

  function onSwallowed(e) {
    if (isPageEvent(e)) swallow(e);
  }

  const SWALLOWED = ["pointerdown", "pointerup", "mousedown", "mouseup", "dblclick", "contextmenu", "auxclick"];

  function start() {
    ensurePicker();
    if (!picker.active) {
      picker.active = true;
      window.addEventListener("pointermove", onPointerMove, true);
      window.addEventListener("click", onClick, true);
      window.addEventListener("keydown", onKeyDown, true);
      for (const type of SWALLOWED) window.addEventListener(type, onSwallowed, true);
      const cursor = document.createElement("style");
      cursor.textContent = "* { cursor: crosshair !important; }";
      (document.head || document.documentElement).appendChild(cursor);
      picker.cursorStyle = cursor;
    }
    if (!picker.selected) picker.parts.hint.style.display = "block";
    scheduleFrame();
    return state();
  }

  function stop() {
    if (picker.active) {
      picker.active = false;
      window.removeEventListener("pointermove", onPointerMove, true);
      window.removeEventListener("click", onClick, true);
      window.removeEventListener("keydown", onKeyDown, true);
      for (const type of SWALLOWED) window.removeEventListener(type, onSwallowed, true);
      if (picker.cursorStyle) picker.cursorStyle.remove();
      picker.cursorStyle = null;
    }
    picker.hovered = null;
    picker.lineage = [];
    if (picker.parts) {
      closeCard();
      picker.parts.hint.style.display = "none";
    }
    return state();
  }

  function openCard(el) {
    const parts = picker.parts;
    // A card opened while the last note hides the picker would be invisible and could not take focus.
    if (picker.revealTimer) reveal();
    picker.selected = el;
    parts.target.textContent = shortName(el);
    parts.card.style.display = "block";
    parts.hint.style.display = "none";
    const up = el.parentElement;
    parts.parent.disabled = !up || up === document.documentElement;
    drawElement(el, true);
    placeCard(el);
    // a card closed before this runs must not leave focus in a hidden field, where Escape no longer stops picking
    setTimeout(() => {
      if (picker.selected === el) parts.text.focus();
    }, 0);
    scheduleFrame();
  }

  function closeCard() {
    const parts = picker.parts;
    picker.selected = null;
    parts.card.style.display = "none";
    parts.text.value = "";
    parts.send.disabled = true;
    parts.text.blur();
    if (picker.active) parts.hint.style.display = "block";
    hideHighlight();
    scheduleFrame();
  }

  function submitNote() {
    const el = picker.selected;
    const comment = picker.parts.text.value.trim();
    if (!el || !comment) return;
    picker.pinCount += 1;
    const n = picker.pinCount;
    const marker = make("div", "pin", picker.parts.pins);
    marker.textContent = String(n);
    picker.pins.push({ n, el, marker });
    const element = describeElement(el);
    const annotation = {
      n,
      comment: comment.slice(0, 4000),
      element,
      page: {
        url: location.href,
        title: document.title || "",
        viewport: { width: window.innerWidth, height: window.innerHeight, dpr: window.devicePixelRatio || 1 },
        scroll: { x: Math.round(window.scrollX), y: Math.round(window.scrollY) },
      },
      time: Date.now(),
    };
    picker.outbox.push(annotation);
    if (!element.source.file) {
      const stack = debugStackOf(el);
      if (stack) {
        annotation.pending = true;
        withTimeout(placeFromStack(stack), 3000).then((place) => {
          if (place) Object.assign(element.source, place);
          annotation.pending = false;
        });
      }
    }
    closeCard();
    setHostsVisibility("hidden");
    clearTimeout(picker.revealTimer);
    picker.revealTimer = setTimeout(reveal, 4000);
  }

  function setHostsVisibility(value) {
    for (const host of [picker.host, design.overlay && design.overlay.host]) if (host) host.style.visibility = value;
  }

  function reveal() {
    clearTimeout(picker.revealTimer);
    picker.revealTimer = 0;
    setHostsVisibility("");
    return state();
  }

  function poll() {
    let ready = 0;
    while (ready < picker.outbox.length && !picker.outbox[ready].pending) ready += 1;
    const annotations = picker.outbox.splice(0, ready).map((a) => {
      const copy = { ...a };
      delete copy.pending;
      return copy;
    });
    return { ...state(), annotations };
  }

  function clearPins() {
    if (picker.parts) picker.parts.pins.replaceChildren();
    picker.pins = [];
    return state();
  }

  // ---------------------------------------------------------------- drawing

  function scheduleFrame() {
    if (!picker.frame) picker.frame = requestAnimationFrame(drawFrame);
  }

  function drawFrame() {
    picker.frame = 0;
    drawOverlay();
    if (!picker.parts) {
      if (design.overlay) scheduleFrame();
      return;
    }
    placePins();
    if (picker.selected) {
      drawElement(picker.selected, true);
      placeCard(picker.selected);
    } else if (picker.active && picker.hovered && picker.hovered.isConnected) {
      drawElement(picker.hovered, false);
    } else {
      hideHighlight();
    }
    if (picker.active || picker.pins.length || design.overlay) scheduleFrame();
  }

  function px(n) {
    return `${n}px`;
  }

  function drawElement(el, selected) {
    const { box, margin, label } = picker.parts;
    const r = el.getBoundingClientRect();
    const cs = getComputedStyle(el);
    const side = (prop) => parseFloat(cs.getPropertyValue(prop)) || 0;
    Object.assign(box.style, { display: "block", left: px(r.left), top: px(r.top), width: px(r.width), height: px(r.height) });
    box.classList.toggle("is-selected", selected);
    for (const s of ["top", "right", "bottom", "left"]) {
      const width = selected ? 0 : side(`padding-${s}`) + side(`border-${s}-width`);
      box.style[`border${s[0].toUpperCase()}${s.slice(1)}Width`] = px(width);
    }
    const m = {};
    for (const s of ["top", "right", "bottom", "left"]) m[s] = Math.max(0, side(`margin-${s}`));
    if (selected || !(m.top || m.right || m.bottom || m.left)) {
      margin.style.display = "none";
    } else {
      Object.assign(margin.style, {
        display: "block",
        left: px(r.left - m.left),
        top: px(r.top - m.top),
        width: px(r.width + m.left + m.right),
        height: px(r.height + m.top + m.bottom),
        borderWidth: `${px(m.top)} ${px(m.right)} ${px(m.bottom)} ${px(m.left)}`,
      });
    }
    label.replaceChildren();
    make("b", "", label).textContent = shortName(el);
    let sizes = `${Math.round(r.width)} × ${Math.round(r.height)}`;
    if (!el.children.length && String(el.textContent || "").trim()) {
      sizes += ` · ${Math.round(parseFloat(cs.fontSize) * 10) / 10}px`;
    }
    make("span", "", label).textContent = sizes;
    let top = r.top - 22 - 4;
    if (top < 0) top = Math.max(0, Math.min(r.bottom + 4, window.innerHeight - 22));
    const left = Math.max(4, Math.min(r.left, window.innerWidth - 200));
    Object.assign(label.style, { display: "block", top: px(top), left: px(left) });
  }

  function hideHighlight() {
    if (!picker.parts) return;
    for (const part of [picker.parts.box, picker.parts.margin, picker.parts.label]) part.style.display = "none";
  }

  function placePins() {
    picker.pins = picker.pins.filter((p) => p.el.isConnected);
    for (const pin of picker.pins) {
      const r = pin.el.getBoundingClientRect();
      pin.marker.style.display = r.width || r.height ? "flex" : "none";
      pin.marker.style.left = px(Math.max(10, r.left));
      pin.marker.style.top = px(Math.max(10, r.top));
    }
  }

  function placeCard(el) {
    const card = picker.parts.card;
    const r = el.getBoundingClientRect();
    const height = card.offsetHeight || 150;
    let top = r.bottom + 8;
    if (top + height > window.innerHeight - 8) top = r.top - height - 8;
    if (top < 8) top = Math.min(Math.max(8, r.top + 8), window.innerHeight - height - 8);
    const left = Math.max(8, Math.min(r.left, window.innerWidth - 308));
    card.style.top = px(top);
    card.style.left = px(left);
  }

  // ---------------------------------------------------------------- design overlay

  const IMAGE_SRC = /^data:image\/(png|jpeg|webp|gif);base64,/;

  function buildOverlay() {
    const host = document.createElement("velquin-design");
    host.setAttribute(
      "style",
      "all: initial; position: fixed; left: 0; top: 0; width: 0; height: 0; overflow: visible; " +
        "pointer-events: none; z-index: 2147483646; display: block;",
    );
    const root = host.attachShadow({ mode: "closed" });
    const image = document.createElement("img");
    image.alt = "";
    image.draggable = false;
    image.setAttribute(
      "style",
      "position: absolute; left: 0; top: 0; max-width: none; max-height: none; transform-origin: 0 0; " +
        "user-select: none; pointer-events: none;",
    );
    image.addEventListener("load", () => scheduleFrame());
    root.appendChild(image);
    (document.body || document.documentElement).appendChild(host);
    const onMove = () => scheduleFrame();
    window.addEventListener("scroll", onMove, true);
    window.addEventListener("resize", onMove);
    design.overlay = { host, image, src: "", onMove };
  }

  function removeOverlay() {
    const overlay = design.overlay;
    if (!overlay) return;
    overlay.host.remove();
    window.removeEventListener("scroll", overlay.onMove, true);
    window.removeEventListener("resize", overlay.onMove);
    design.overlay = null;
  }

  function drawOverlay() {
    const overlay = design.overlay;
    if (!overlay) return;
    const c = design.config;
    const shown = c.visible && !!overlay.src;
    overlay.host.style.display = shown ? "block" : "none";
    overlay.host.style.opacity = String(c.mode === "difference" ? 1 : c.opacity);
    overlay.host.style.mixBlendMode = c.mode === "difference" ? "difference" : "normal";
    const natural = overlay.image.naturalWidth;
    overlay.image.style.width = natural ? px(natural / c.scale) : "auto";
    overlay.image.style.transform = `translate(${c.x - window.scrollX}px, ${c.y - window.scrollY}px)`;
  }

  function designResult() {
    const overlay = design.overlay;
    const shown =
      overlay && overlay.src
        ? { ...design.config, width: overlay.image.naturalWidth, height: overlay.image.naturalHeight }
        : null;
    return { ...state(), design: shown };
  }

  const finite = (v) => typeof v === "number" && Number.isFinite(v);

  function overlay(settings) {
    const config = settings && typeof settings === "object" ? settings : {};
    if (config.clear) {
      removeOverlay();
      return designResult();
    }
    if (typeof config.src === "string" && IMAGE_SRC.test(config.src)) {
      if (!design.overlay || !design.overlay.host.isConnected) {
        removeOverlay();
        buildOverlay();
      }
      if (design.overlay.src !== config.src) {
        design.overlay.src = config.src;
        design.overlay.image.src = config.src;
      }
    }
    const c = design.config;
    for (const key of ["opacity", "scale", "x", "y"]) if (finite(config[key])) c[key] = config[key];
    c.opacity = Math.min(1, Math.max(0, c.opacity));
    c.scale = Math.min(8, Math.max(0.125, c.scale));
    if (config.mode === "normal" || config.mode === "difference") c.mode = config.mode;
    if (typeof config.visible === "boolean") c.visible = config.visible;
    drawOverlay();
    scheduleFrame();
    return designResult();
  }

  // ---------------------------------------------------------------- the global

  window.__velquinInspect = {
    version: VERSION,
    start,
    stop,
    clearPins,
    state,
    poll,
    reveal,
    overlay,
    logs: readLogs,
  };
})();
