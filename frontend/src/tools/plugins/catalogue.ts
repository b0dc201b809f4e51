// Known MCP servers a chat can connect. Each one runs a published package through npx.
export interface CatalogueInput {
  key: string;
  label: string;
  hint?: string;
  target: "env" | "arg";
  env?: string;
  secret?: boolean;
}

export interface CatalogueEntry {
  id: string;
  name: string;
  description: string;
  tools: number;
  transport: "stdio" | "http";
  command?: string;
  args?: string[];
  url?: string;
  parameters: CatalogueInput[];
  start?: string;
}

const npx = (pkg: string, ...rest: string[]) => ({ transport: "stdio" as const, command: "npx", args: ["-y", pkg, ...rest] });
const token = (env: string, label: string, hint: string): CatalogueInput => ({ key: env, label, hint, target: "env", env, secret: true });

export const CATALOGUE: CatalogueEntry[] = [
  { id: "filesystem", name: "Файловая система", description: "Чтение и запись файлов в выбранной папке.", tools: 14, ...npx("@modelcontextprotocol/server-filesystem", "{{folder}}"), parameters: [{ key: "folder", label: "Папка", hint: "папка, к которой плагин получит доступ", target: "arg" }] },
  { id: "memory", name: "Память", description: "Граф знаний для долговременной памяти агента.", tools: 9, ...npx("@modelcontextprotocol/server-memory"), parameters: [] },
  { id: "sequential-thinking", name: "Последовательное мышление", description: "Пошаговое рассуждение над сложной задачей.", tools: 1, ...npx("@modelcontextprotocol/server-sequential-thinking"), parameters: [] },
  { id: "playwright", name: "Playwright", description: "Управление браузером: страницы, клики, формы, снимки.", tools: 21, ...npx("@playwright/mcp"), parameters: [] },
  { id: "context7", name: "Context7", description: "Актуальная документация библиотек и фреймворков.", tools: 2, ...npx("@upstash/context7-mcp"), parameters: [] },
  { id: "github", name: "GitHub", description: "Репозитории, задачи и пул-реквесты GitHub.", tools: 26, ...npx("@modelcontextprotocol/server-github"), parameters: [token("GITHUB_PERSONAL_ACCESS_TOKEN", "Токен доступа GitHub", "Settings → Developer settings → Personal access tokens")] },
  { id: "tavily", name: "Tavily", description: "Веб-поиск и извлечение страниц через Tavily.", tools: 4, ...npx("tavily-mcp"), parameters: [token("TAVILY_API_KEY", "API-ключ Tavily", "в личном кабинете Tavily")] },
  { id: "firecrawl", name: "Firecrawl", description: "Обход сайтов и извлечение содержимого.", tools: 8, ...npx("firecrawl-mcp"), parameters: [token("FIRECRAWL_API_KEY", "API-ключ Firecrawl", "в личном кабинете Firecrawl")] },
  { id: "brave", name: "Brave Search", description: "Веб-поиск через Brave Search API.", tools: 2, ...npx("@modelcontextprotocol/server-brave-search"), parameters: [token("BRAVE_API_KEY", "API-ключ Brave Search", "в кабинете Brave Search API")] },
  { id: "everything", name: "Everything", description: "Пробный сервер со всеми возможностями протокола.", tools: 10, ...npx("@modelcontextprotocol/server-everything"), parameters: [] },
];
