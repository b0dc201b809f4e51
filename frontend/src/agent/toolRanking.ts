import type { ToolEntry } from "./toolRegistry";
import { TOOLS_LOAD } from "./toolRegistry";

// Russian stems the model or the user may use, mapped to the English words tool names are made of.
const EXPANSIONS: Array<[string[], string[]]> = [
  [["чтени", "читай", "читать", "прочит"], ["read"]],
  [["запис", "писать", "сохран"], ["write"]],
  [["файл"], ["file", "files"]],
  [["папк", "директори", "каталог"], ["directory", "folder", "files"]],
  [["перечис", "список", "просмотр"], ["list"]],
  [["команд"], ["command", "shell", "exec"]],
  [["терминал"], ["terminal", "shell", "process"]],
  [["запуск", "запуст", "выполн"], ["run", "execute", "start"]],
  [["процесс"], ["process"]],
  [["браузер"], ["browser", "page"]],
  [["интернет", "веб", "онлайн"], ["web"]],
  [["поиск", "искать", "найти", "найди", "поищ"], ["search"]],
  [["источник", "первоисточник", "ссылк", "страниц", "адрес", "url", "urls", "website", "webpage"], ["web", "fetch"]],
  [["ворд", "word", "docx", "pdf", "эксел", "excel", "xlsx", "xls", "документ", "таблиц"], ["document", "read", "search"]],
  [["соседн", "источник", "sources"], ["source", "list", "read"]],
  [["почт", "письм", "emails"], ["mail", "email", "message"]],
  [["отправ", "посла"], ["send"]],
  [["календар", "событи", "встреч"], ["calendar", "event", "meeting"]],
  [["задач", "задани"], ["task", "tasks"]],
  [["проект"], ["project", "projects"]],
  [["пользоват", "участник", "сотрудник"], ["user", "member"]],
  [["уведом", "оповещ"], ["notification"]],
  [["расход", "стоимост", "оплат", "биллинг"], ["cost", "billing", "usage"]],
  [["созда", "добав"], ["create", "add"]],
  [["удал", "убрат"], ["delete", "remove"]],
];

export function terms(text: string): string[] {
  return text
    .normalize("NFKC")
    .replace(/([a-z0-9])([A-Z])/g, "$1 $2")
    .toLowerCase()
    .split(/[^\p{L}\p{N}]+/u)
    .filter((word) => word.length > 1);
}

export function queryTerms(query: string): string[] {
  const own = terms(query.slice(0, 512));
  const found = new Set(own);
  for (const word of own) {
    for (const [stems, english] of EXPANSIONS) {
      const latinStem = (stem: string) => /^[a-z]+$/.test(stem);
      if (stems.some((stem) => (latinStem(stem) ? word === stem : word.startsWith(stem)))) {
        for (const e of english) found.add(e);
      }
    }
  }
  return [...found];
}

interface Indexed {
  entry: ToolEntry;
  names: string[];
  descriptions: string[];
}

const matches = (terms: string[], term: string) => terms.some((t) => t === term || (term.length >= 3 && t.startsWith(term)));

export function rankTools(entries: ToolEntry[], query: string): ToolEntry[] {
  const tools: Indexed[] = entries
    .filter((entry) => entry.mcpName !== TOOLS_LOAD)
    .map((entry) => ({
      entry,
      names: [...new Set([...terms(entry.safeName), ...terms(entry.mcpName), ...terms(entry.serverId)])],
      descriptions: terms(entry.description),
    }));
  const asked = queryTerms(query);
  const whole = query.slice(0, 512).trim();
  const total = tools.length;
  const having = (term: string) => tools.filter((t) => t.names.includes(term) || t.descriptions.includes(term)).length;
  const scored = tools.map((tool, order) => {
    let score = 0;
    if (whole === tool.entry.safeName) score += 10000;
    else if (whole === tool.entry.mcpName) score += 5000;
    for (const term of asked) {
      const weight = Math.log(1 + total / (1 + having(term)));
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
