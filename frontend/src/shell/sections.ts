export interface SettingsSection {
  id: string;
  label: string;
  aliases: string;
}

export interface SectionGroup {
  label: string;
  sections: SettingsSection[];
}

export const SETTINGS_GROUPS: readonly SectionGroup[] = [
  {
    label: "Аккаунт",
    sections: [
      { id: "profile", label: "Аккаунт", aliases: "профиль аккаунт velquin id вход выход email имя" },
      { id: "billing", label: "Использование и оплата", aliases: "оплата тариф кредиты billing usage" },
    ],
  },
  {
    label: "Настройки",
    sections: [
      { id: "general", label: "Основные", aliases: "язык тема внешний вид значок иконка dock orb уведомления language theme" },
      { id: "personalization", label: "Персонализация и память", aliases: "память инструкции профиль работа memory" },
      { id: "mail", label: "Почта", aliases: "почта mail email ящик" },
      { id: "capabilities", label: "Возможности", aliases: "приватность история облачные модели экспорт данные синхронизация privacy" },
      { id: "archive", label: "Архив", aliases: "архив archive" },
      { id: "trash", label: "Корзина", aliases: "корзина удалённые trash" },
    ],
  },
  {
    label: "Это устройство",
    sections: [
      { id: "desktop", label: "Приложение", aliases: "desktop автозапуск горячие клавиши меню трей сон" },
      { id: "providers", label: "Модели", aliases: "провайдеры ollama lm studio api giga codex ключи" },
      { id: "code", label: "Код", aliases: "код шрифт theme подсветка code pull requests" },
      { id: "connectors", label: "Интеграции", aliases: "интеграции github токен mcp connectors" },
      { id: "developer", label: "Разработчик", aliases: "разработчик логи версии mcp developer" },
    ],
  },
  {
    label: "Локальные модели",
    sections: [
      { id: "local-models", label: "Мои модели", aliases: "модели gguf загрузка local models" },
      { id: "loaded-models", label: "Загруженные модели", aliases: "загруженные память loaded" },
      { id: "local-api", label: "API локальной модели", aliases: "api адрес порт сеть" },
      { id: "model-defaults", label: "Настройка модели", aliases: "контекст параметры модели context" },
      { id: "hardware", label: "Оборудование", aliases: "оборудование gpu cpu память hardware" },
      { id: "runtime", label: "Runtime", aliases: "runtime рантайм обновления канал" },
    ],
  },
];

export const ALL_SECTIONS: readonly SettingsSection[] = SETTINGS_GROUPS.flatMap((g) => g.sections);

const ALIASES: Record<string, string> = {
  memory: "personalization",
  "profile-sign-in": "profile",
  privacy: "capabilities",
};

export function resolveSection(name: string | null | undefined): string {
  if (!name) return "general";
  if (ALIASES[name]) return ALIASES[name];
  return ALL_SECTIONS.some((s) => s.id === name) ? name : "general";
}

// --- search -----------------------------------------------------------------------------

const REPLACEMENTS: ReadonlyArray<readonly [string, string]> = [
  ["орб", "orb"],
  ["док", "dock"],
  ["оллама", "ollama"],
  ["кодекс", "codex"],
  ["гитхаб", "github"],
  ["рантайм", "runtime"],
  ["апи", "api"],
  ["мсп", "mcp"],
  ["лм студио", "lm studio"],
  ["гигачат", "giga"],
  ["иконк", "значок"],
  ["тем", "theme"],
];

export function normaliseSearchText(text: string): string {
  return text.toLowerCase().replace(/ё/g, "е").replace(/\s+/g, " ").trim();
}

export function queryVariants(query: string): string[] {
  const q = normaliseSearchText(query);
  if (!q) return [];
  const variants = [q];
  for (const [ru, latin] of REPLACEMENTS) {
    if (q.includes(ru)) variants.push(q.split(ru).join(latin));
  }
  return variants;
}

export function textMatches(text: string, variants: string[]): boolean {
  if (!variants.length) return true;
  const t = normaliseSearchText(text);
  return variants.some((v) => t.includes(v));
}

export function sectionMatches(section: SettingsSection, variants: string[]): boolean {
  return textMatches(`${section.label} ${section.id} ${section.aliases}`, variants);
}

/** Sections drawn while searching: everything except the two model lists unless they match. */
export function drawnWhileSearching(section: SettingsSection, variants: string[]): boolean {
  if (section.id === "local-models" || section.id === "loaded-models") return sectionMatches(section, variants);
  return true;
}

export interface RowDef {
  id: string;
  text: string;
}

export interface GroupDef {
  heading: string;
  rows: RowDef[];
}

export interface VisibleSection {
  id: string;
  groups: Array<{ heading: string; rows: string[] }>;
}

/** What a search leaves of the sections: whole matching sections, else matching groups and rows. */
export function searchSections(
  sections: readonly SettingsSection[],
  content: (id: string) => GroupDef[],
  query: string,
): VisibleSection[] {
  const variants = queryVariants(query);
  const out: VisibleSection[] = [];
  for (const section of sections) {
    const groups = content(section.id);
    if (!variants.length) {
      out.push({ id: section.id, groups: groups.map((g) => ({ heading: g.heading, rows: g.rows.map((r) => r.id) })) });
      continue;
    }
    if (!drawnWhileSearching(section, variants)) continue;
    const whole = sectionMatches(section, variants);
    const visible = groups
      .map((g) => {
        const headingMatches = whole || textMatches(g.heading, variants);
        return { heading: g.heading, rows: g.rows.filter((r) => headingMatches || textMatches(r.text, variants)).map((r) => r.id) };
      })
      .filter((g) => g.rows.length > 0);
    if (visible.length) out.push({ id: section.id, groups: visible });
  }
  return out;
}
