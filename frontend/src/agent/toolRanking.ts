import type { ToolEntry } from "./toolRegistry";
import { TOOLS_LOAD } from "./toolRegistry";

// Russian stems the model or the user may use, mapped to the English words tool names are made of.
const EXPANSIONS: Array<{ ru: string[]; en: string[] }> = [
  { ru: ["чтени", "читай", "читать", "прочит"], en: ["read"] },
  { ru: ["запис", "писать", "сохран"], en: ["write"] },
  { ru: ["файл"], en: ["file", "files"] },
  { ru: ["папк", "директори", "каталог"], en: ["directory", "folder", "files"] },
  { ru: ["перечис", "список", "просмотр"], en: ["list"] },
  { ru: ["команд"], en: ["command", "shell", "exec"] },
  { ru: ["терминал"], en: ["terminal", "shell", "process"] },
  { ru: ["запуск", "запуст", "выполн"], en: ["run", "execute", "start"] },
  { ru: ["процесс"], en: ["process"] },
  { ru: ["браузер"], en: ["browser", "page"] },
  { ru: ["интернет", "веб", "онлайн"], en: ["web"] },
  { ru: ["поиск", "искать", "найти", "найди", "поищ"], en: ["search"] },
  { ru: ["источник", "первоисточник", "ссылк", "страниц", "адрес", "url", "urls", "website", "webpage"], en: ["web", "fetch"] },
  { ru: ["ворд", "word", "docx", "pdf", "эксел", "excel", "xlsx", "xls", "документ", "таблиц"], en: ["document", "read", "search"] },
  { ru: ["соседн", "источник", "sources"], en: ["source", "list", "read"] },
  { ru: ["почт", "письм", "emails"], en: ["mail", "email", "message"] },
  { ru: ["отправ", "посла"], en: ["send"] },
  { ru: ["календар", "событи", "встреч"], en: ["calendar", "event", "meeting"] },
  { ru: ["задач", "задани"], en: ["task", "tasks"] },
  { ru: ["проект"], en: ["project", "projects"] },
  { ru: ["пользоват", "участник", "сотрудник"], en: ["user", "member"] },
  { ru: ["уведом", "оповещ"], en: ["notification"] },
  { ru: ["расход", "стоимост", "оплат", "биллинг"], en: ["cost", "billing", "usage"] },
  { ru: ["созда", "добав"], en: ["create", "add"] },
  { ru: ["удал", "убрат"], en: ["delete", "remove"] },
];

export function terms(text: string): string[] {
  return text
    .normalize("NFKC")
    .replace(/([a-z0-9])([A-Z])/g, "$1 $2")
    .toLowerCase()
    .split(/[^\p{L}\p{N}]+/u)
    .filter((word) => word.length > 1);
}

// a Latin stem names a whole word; any other is the start of one
const STEM_MATCHERS = EXPANSIONS.map(({ ru, en }) => {
  const whole = ru.filter((stem) => /^[a-z]+$/.test(stem));
  const starts = ru.filter((stem) => !/^[a-z]+$/.test(stem));
  return { fits: (word: string) => whole.includes(word) || starts.some((stem) => word.startsWith(stem)), en };
});

export function queryTerms(query: string): string[] {
  const own = terms(query.slice(0, 512));
  const found = new Set(own);
  for (const word of own) {
    for (const { fits, en } of STEM_MATCHERS) if (fits(word)) for (const e of en) found.add(e);
  }
  return [...found];
}

interface Indexed {
  entry: ToolEntry;
  names: string[];
  descriptions: readonly string[];
}

const matches = (terms: readonly string[], term: string) => terms.some((t) => t === term || (term.length >= 3 && t.startsWith(term)));

// A step ranks the same tools again: their names and descriptions are split once for the page's life.
const toolTerms = new Map<string, readonly string[]>();
function termsOfTool(text: string): readonly string[] {
  let found = toolTerms.get(text);
  if (found === undefined) {
    if (toolTerms.size > 4000) toolTerms.clear();
    found = terms(text);
    toolTerms.set(text, found);
  }
  return found;
}

/**
 * Splits a tool's texts (its server, name and description) ahead, in a page's quiet moment: the first
 * split compiles the pattern and fills the cache the run's first step would otherwise fill on its way
 * to the model.
 */
export function warmToolTerms(texts: readonly unknown[]): void {
  for (const text of texts) if (typeof text === "string") termsOfTool(text);
}

export function rankTools(entries: ToolEntry[], query: string): ToolEntry[] {
  const tools: Indexed[] = entries
    .filter((entry) => entry.mcpName !== TOOLS_LOAD)
    .map((entry) => ({
      entry,
      names: [...new Set([...termsOfTool(entry.safeName), ...termsOfTool(entry.mcpName), ...termsOfTool(entry.serverId)])],
      descriptions: termsOfTool(entry.description),
    }));
  const asked = queryTerms(query);
  const whole = query.slice(0, 512).trim();
  const total = tools.length;
  // a term's weight is the same for every tool: worked out once, not once per tool
  const weights = asked.map((term) => {
    const having = tools.filter((t) => t.names.includes(term) || t.descriptions.includes(term)).length;
    return Math.log(1 + total / (1 + having));
  });
  const scored = tools.map((tool, order) => {
    let score = 0;
    if (whole === tool.entry.safeName) score += 10000;
    else if (whole === tool.entry.mcpName) score += 5000;
    for (const [i, term] of asked.entries()) {
      const weight = weights[i];
      const factor = (matches(tool.names, term) ? 8 : 0) + (matches(tool.descriptions, term) ? 1 : 0);
      score += weight * factor;
    }
    return { entry: tool.entry, score, order };
  });
  return scored
    .filter((s) => s.score > 0)
    .sort((a, b) => b.score - a.score || a.order - b.order)
    .map((s) => s.entry);
}
