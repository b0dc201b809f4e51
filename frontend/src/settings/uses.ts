// What the user said at setup they use the assistant for; the memory profile names them, setup picks a model per purpose.
export type Purpose = "code" | "general" | "reasoning" | "vision";

export const USE_OPTIONS: ReadonlyArray<{ id: string; label: string; hint: string; purpose: Purpose }> = [
  { id: "code", label: "Программирование", hint: "Код, ошибки, проекты", purpose: "code" },
  { id: "texts", label: "Тексты и переписка", hint: "Письма, статьи, перевод", purpose: "general" },
  { id: "documents", label: "Документы и файлы", hint: "Пересказ, поиск, таблицы", purpose: "general" },
  { id: "research", label: "Анализ и исследования", hint: "Рассуждения и расчёты", purpose: "reasoning" },
  { id: "images", label: "Картинки и скриншоты", hint: "Распознать и описать", purpose: "vision" },
  { id: "study", label: "Учёба", hint: "Объяснения и задачи", purpose: "general" },
];
