import dictionary from "./dictionary.json";
import { networkFailureText } from "./networkErrors";
import { ENGLISH_RULES, RULES } from "./rules";

export type Language = "ru" | "en";
export type Translate = (text: string, values?: Record<string, unknown>) => string;

const RU_EN: ReadonlyMap<string, string> = new Map(
  Object.entries({ ...dictionary.general, ...dictionary.desktop, ...dictionary.chat } as Record<string, string>),
);

const EN_RU: ReadonlyMap<string, string> = new Map([
  ["Pin", "Закрепить"],
  ["Unpin", "Открепить"],
  ["Rename", "Переименовать"],
  ["Add to project", "Добавить в проект"],
  ["Search projects", "Поиск проектов"],
  ["No projects available", "Проекты не найдены"],
  ["Create project", "Создать проект"],
  ["New project", "Новый проект"],
  ["Project name", "Название проекта"],
  ["No project", "Без проекта"],
  ["Remove from project", "Убрать из проекта"],
  ["Delete", "Удалить"],
  ["English", "Английский"],
  ["LOCAL", "ЛОКАЛЬНЫЕ"],
  ["CLOUD", "ОБЛАЧНЫЕ"],
]);

export const normaliseLanguage = (value: unknown): Language => (value === "en" ? "en" : "ru");

export function fill(text: string, values?: Record<string, unknown>): string {
  if (!values) return text;
  return text.replace(/\{(\w+)\}/g, (whole, name: string) =>
    Object.prototype.hasOwnProperty.call(values, name) ? String(values[name]) : whole,
  );
}

export function makeTranslator(language: string): Translate {
  const table = normaliseLanguage(language) === "en" ? RU_EN : EN_RU;
  return (text, values) => fill(table.get(text) ?? text, values);
}

const CYRILLIC = /[А-Яа-яЁё]/;

// Entries with {name} slots stand for every text of their form: "Работал {v1}" for "Работал 5 с".
// A slot's Russian words must translate too, or the entry is no match.
type Template = { re: RegExp; names: string[]; en: string };
const TEMPLATES: readonly Template[] = [...RU_EN]
  .filter(([ru]) => /\{\w+\}/.test(ru) && CYRILLIC.test(ru.replace(/\{\w+\}/g, "")))
  .map(([ru, en]) => {
    const names: string[] = [];
    const source = ru
      .split(/(\{\w+\})/)
      .map((part) => {
        const slot = /^\{(\w+)\}$/.exec(part);
        if (!slot) return part.replace(/[.*+?^${}()|[\]\\]/g, "\\$&");
        names.push(slot[1]);
        return "([\\s\\S]*?)";
      })
      .join("");
    return { re: new RegExp("^" + source + "$"), names, en };
  });

function byTemplate(text: string): string | null {
  for (const t of TEMPLATES) {
    const m = t.re.exec(text);
    if (!m) continue;
    const values: Record<string, string> = {};
    let ok = true;
    t.names.forEach((name, i) => {
      const value = m[i + 1];
      const inner = CYRILLIC.test(value) ? translateText(value, "en") : value;
      if (CYRILLIC.test(value) && inner === value) ok = false;
      values[name] = inner;
    });
    if (ok) return fill(t.en, values);
  }
  return null;
}

export function lookup(text: string): string | null {
  const exact = RU_EN.get(text);
  if (exact !== undefined) return exact;
  for (const [re, build] of RULES) {
    const m = re.exec(text);
    if (!m) continue;
    const out = build(m, lookup);
    if (out != null) return out;
  }
  return byTemplate(text);
}
const HINT = /^(.*?)(\s+(?:[⌘⌃⌥⇧]\S*|\([^()]*\)))$/s;
const QUOTED_TAIL = /^([\s\S]*?)(:? «[\s\S]*»)$/;
const LABELLED = /^([^:«»\n]{1,40}): ([\s\S]+)$/;
const ENDINGS = [".", ":", "!", "?", "…"];

function translateSentence(sentence: string): string | null {
  if (!CYRILLIC.test(sentence)) return sentence;
  const found = lookup(sentence);
  if (found) return found;
  const mark = ENDINGS.find((e) => sentence.endsWith(e));
  if (!mark) return null;
  const bare = sentence.slice(0, -mark.length);
  const viaBare = lookup(bare);
  if (viaBare) return viaBare + mark;
  if (mark !== ".") {
    const dotted = lookup(bare + ".");
    if (dotted) return dotted.replace(/\.$/, "") + mark;
  }
  return null;
}

function translateCore(rest: string): string | null {
  const whole = lookup(rest);
  if (whole) return whole;

  if (/\s·\s/.test(rest)) {
    const parts = rest.split(/(\s·\s)/);
    let any = false;
    const out = parts.map((p, i) => {
      if (i % 2 === 1) return p;
      const found = lookup(p.trim());
      if (found) any = true;
      return found ?? p;
    });
    if (any) return out.join("");
  }

  // what a provider or a program said, in quotes, stays as it was said
  const quoted = QUOTED_TAIL.exec(rest);
  if (quoted && CYRILLIC.test(quoted[1])) {
    const head = translateCore(quoted[1]);
    if (head) return head + quoted[2];
  }

  // "Ошибка: <a text of its own>"
  const labelled = LABELLED.exec(rest);
  if (labelled) {
    const label = lookup(labelled[1] + ":");
    const body = label && (CYRILLIC.test(labelled[2]) ? translateCore(labelled[2]) : labelled[2]);
    if (label && body) return label + " " + body;
  }

  const hint = HINT.exec(rest);
  if (hint && CYRILLIC.test(hint[1])) {
    const found = lookup(hint[1]);
    if (found) return found + hint[2];
  }

  const sentences = rest.split(/(?<=[.:!?])\s+/);
  if (sentences.length > 1) {
    const out: string[] = [];
    for (const s of sentences) {
      const t = translateSentence(s);
      if (t == null) {
        out.length = 0;
        break;
      }
      out.push(t);
    }
    if (out.length === sentences.length) return out.join(" ");
  }

  for (const ending of [":", "…", "..."]) {
    if (rest.endsWith(ending)) {
      const found = lookup(rest.slice(0, -ending.length));
      if (found) return found + ending;
    }
  }
  return null;
}

let active: Language = "ru";

export function setActiveLanguage(language: string): void {
  active = normaliseLanguage(language);
}

export const activeLanguage = (): Language => active;

/** One string for display in the active language (or the one given). */
export function translateText(text: string, language: Language = active): string {
  if (language !== "en" || !CYRILLIC.test(text)) return text;
  const m = /^(\s*)([\s\S]*?)(\s*)$/.exec(text);
  if (!m) return text;
  const result = translateCore(m[2]);
  return result == null ? text : m[1] + result + m[3];
}

// English texts compare without case: the account service writes "User inactive" and "user inactive".
const ENGLISH_RU: ReadonlyMap<string, string> = new Map(
  Object.entries(dictionary.english as Record<string, string>).map(([en, ru]) => [en.toLowerCase(), ru]),
);

/** The Russian text of an English message of the core or the account service; null when unknown. */
export function russianText(text: string): string | null {
  const key = text.trim();
  const exact = ENGLISH_RU.get(key.toLowerCase());
  if (exact !== undefined) return exact;
  for (const [re, build] of ENGLISH_RULES) {
    const m = re.exec(key);
    if (!m) continue;
    const out = build(m, russianText);
    if (out != null) return out;
  }
  return null;
}

const CODED = /^([a-z_]+):(\s*)([\s\S]+)$/;

/**
 * An error text as the interface shows it: a failed network request is worded in the interface's
 * language; in Russian, a known English message gets its Russian text, keeping a leading code
 * ("auth:") that screens read; anything else is left as it came.
 */
export function localiseError(text: string, language: Language = active): string {
  const network = networkFailureText(text, language);
  if (network !== null) return network;
  if (language !== "ru" || CYRILLIC.test(text)) return text;
  const whole = russianText(text);
  if (whole != null) return whole;
  const coded = CODED.exec(text);
  const rest = coded ? russianText(coded[3]) : null;
  return coded && rest != null ? `${coded[1]}:${coded[2]}${rest}` : text;
}

export const displayLocale = () => (active === "en" ? "en-US" : "ru-RU");

export const editMenuLabels = (language: string) =>
  normaliseLanguage(language) === "en"
    ? { undo: "Undo", redo: "Redo", cut: "Cut", copy: "Copy", paste: "Paste", select_all: "Select All" }
    : { undo: "Отменить", redo: "Повторить", cut: "Вырезать", copy: "Скопировать", paste: "Вставить", select_all: "Выбрать всё" };

export const __testing = { RU_EN };
