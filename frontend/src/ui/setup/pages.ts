// Pages of the first-setup wizard, their texts and buttons.

export const PAGES = ["theme", "profile", "work", "uses", "model", "shortcut", "memory", "source", "done"] as const;
export type Page = (typeof PAGES)[number];

export const PAGE_TEXT: Readonly<Record<Page, { title: string; lead: string | null }>> = {
  theme: { title: "Выберите оформление", lead: "Его можно сменить в любой момент в настройках." },
  profile: { title: "Как к вам обращаться?", lead: "Так Velquin будет называть вас в чатах." },
  work: { title: "Чем вы занимаетесь?", lead: "Выберите ближе всего к вашей работе — Velquin учтёт это в ответах." },
  uses: { title: "Для чего вам Velquin?", lead: "Подберём модели под ваши задачи. Можно выбрать несколько." },
  model: { title: "Первая модель", lead: null },
  shortcut: { title: "Velquin всегда под рукой", lead: "Задайте вопрос из любого приложения, не переключая окна." },
  memory: { title: "Память", lead: "Что Velquin запоминает о вас. Всё хранится на этом устройстве." },
  source: { title: "Откуда вы узнали о Velquin?", lead: "Так мы поймём, где о нас рассказывать." },
  done: { title: "Всё готово", lead: "Начните с вопроса. Модели, Notes и Draw — в боковой панели." },
};

const SKIPPABLE: ReadonlySet<Page> = new Set(["profile", "work", "uses", "model", "source"]);

export const offersSkip = (page: Page): boolean => SKIPPABLE.has(page);
export const offersBack = (index: number): boolean => index > 0;

export type ModelChoice =
  | { kind: "local"; provider: string }
  | { kind: "catalog"; id: string; sizeBytes: number | null }
  | { kind: "later" };

export interface Label {
  text: string;
  values?: Record<string, string>;
}

/** Sizes as the models area shows them: steps of 1024, one decimal from MB up. */
export function formatSize(bytes: number): string {
  if (bytes < 1024) return `${bytes} B`;
  if (bytes < 1024 ** 2) return `${Math.round(bytes / 1024)} KB`;
  if (bytes < 1024 ** 3) return `${(bytes / 1024 ** 2).toFixed(1)} MB`;
  return `${(bytes / 1024 ** 3).toFixed(1)} GB`;
}

export function primaryLabel(page: Page, choice: ModelChoice): Label {
  if (page === "done") return { text: "Открыть Velquin" };
  if (page === "model" && choice.kind === "catalog") {
    return choice.sizeBytes && choice.sizeBytes > 0
      ? { text: "Скачать · {size}", values: { size: formatSize(choice.sizeBytes) } }
      : { text: "Скачать" };
  }
  return { text: "Продолжить" };
}

export interface KeyPress {
  key: string;
  composing: boolean;
  ctrl: boolean;
  meta: boolean;
  /** tag name of the focused element, upper case */
  targetTag: string;
  targetEditable: boolean;
}

/** Enter presses the primary button, except where Enter already means something. */
export function pressesPrimary(k: KeyPress): boolean {
  if (k.key !== "Enter" || k.composing || k.ctrl || k.meta) return false;
  if (k.targetEditable) return false;
  return !["BUTTON", "TEXTAREA", "A"].includes(k.targetTag);
}

export const WORK_OPTIONS: ReadonlyArray<{ value: string; label: string }> = [
  { value: "Разработка программного обеспечения", label: "Разработка" },
  { value: "Дизайн", label: "Дизайн" },
  { value: "Управление продуктом", label: "Продукт" },
  { value: "Маркетинг", label: "Маркетинг" },
  { value: "Аналитика данных", label: "Аналитика" },
  { value: "Наука и исследования", label: "Наука" },
  { value: "Образование", label: "Образование" },
  { value: "Учёба", label: "Учёба" },
  { value: "Финансы", label: "Финансы" },
  { value: "Юриспруденция", label: "Право" },
  { value: "Медицина", label: "Медицина" },
  { value: "Писательство и редактура", label: "Тексты" },
  { value: "Предпринимательство", label: "Свой бизнес" },
  { value: "Другое", label: "Другое" },
];

export { USE_OPTIONS, type Purpose } from "../../settings/uses";
import type { Purpose } from "../../settings/uses";

export const PURPOSE_REASON: Readonly<Record<Purpose, string>> = {
  code: "Для кода",
  general: "Для текстов",
  reasoning: "Для анализа",
  vision: "Для картинок",
};

export const SOURCE_OPTIONS: ReadonlyArray<{ id: string; label: string }> = [
  { id: "search", label: "Поиск" },
  { id: "telegram", label: "Telegram" },
  { id: "youtube", label: "YouTube" },
  { id: "vk", label: "ВКонтакте" },
  { id: "habr", label: "Хабр или статья" },
  { id: "friends", label: "Друзья или коллеги" },
  { id: "work", label: "На работе или учёбе" },
  { id: "ads", label: "Реклама" },
  { id: "other", label: "Другое" },
];

/** Choosing the selected option again clears it. */
export const toggleSingle = (current: string, value: string): string => (current === value ? "" : value);

export function toggleMany(list: readonly string[], id: string): string[] {
  return list.includes(id) ? list.filter((x) => x !== id) : [...list, id];
}

/** The name field's first value: the preferred name, else the first word of the name. */
export function prefillName(user: { preferredName?: string; name?: string } | null): string {
  const preferred = (user?.preferredName ?? "").trim();
  if (preferred) return preferred.slice(0, 60);
  return ((user?.name ?? "").trim().split(/\s+/)[0] ?? "").slice(0, 60);
}

/** The preferred name to send, or null when nothing would change. */
export function nameToSend(typed: string, stored: string | undefined): string | null {
  const name = typed.trim();
  return name && name !== (stored ?? "").trim() ? name : null;
}
