// Known MCP servers a chat can connect: stdio ones run a published package through npx, http ones
// are the providers' own public endpoints.
export interface CatalogueInput {
  key: string;
  label: string;
  placeholder?: string;
  hint?: string;
  target: "env" | "arg";
  env?: string;
  secret?: boolean;
}

export interface CatalogueEntry {
  id: string;
  name: string;
  description: string;
  example: string;
  category: string;
  marketCategory: string;
  tools: number;
  requires: string | null;
  publisher: string;
  oauth: boolean;
  transport: "stdio" | "http";
  command?: string;
  args?: string[];
  url?: string;
  parameters: CatalogueInput[];
  start?: string;
  managed?: "design";
}

type Launch = Pick<CatalogueEntry, "transport" | "command" | "args" | "url" | "requires">;

const npx = (pkg: string, ...rest: string[]): Launch => ({ transport: "stdio", command: "npx", args: ["-y", pkg, ...rest], requires: "Node.js" });
const http = (url: string): Launch => ({ transport: "http", url, requires: null });

const secret = (env: string, label: string, hint: string, placeholder = ""): CatalogueInput => ({
  key: env,
  label,
  hint,
  target: "env",
  env,
  secret: true,
  ...(placeholder ? { placeholder } : {}),
});
const plain = (env: string, label: string, hint: string): CatalogueInput => ({ key: env, label, hint, target: "env", env });

type Info = Omit<CatalogueEntry, "id" | keyof Launch | "parameters" | "oauth"> & { parameters?: CatalogueInput[]; oauth?: boolean };

const entry = (id: string, launch: Launch, info: Info): CatalogueEntry => ({ id, ...launch, ...info, parameters: info.parameters ?? [], oauth: info.oauth ?? false });

const DEV = ["Разработка", "development"] as const;
const DOCS = ["Документация", "docs"] as const;
const SEARCH = ["Поиск и веб", "search"] as const;
const DATA = ["Данные", "data"] as const;
const WORK = ["Работа и команды", "productivity"] as const;
const CLOUD = ["Облако и DevOps", "cloud"] as const;
const BROWSER = ["Браузер", "browser"] as const;
const THINK = ["Мышление и память", "thinking"] as const;
const TRAVEL = ["Путешествия и сервисы", "services"] as const;
const DESIGN = ["Дизайн", "design"] as const;

const cat = (c: readonly [string, string]) => ({ category: c[0], marketCategory: c[1] });

export const DESIGN_MCP_URL = "http://127.0.0.1:7600/mcp";

export const CATALOGUE: CatalogueEntry[] = [
  entry("design", { ...http(DESIGN_MCP_URL), requires: "Редактор Design" }, {
    name: "Design", description: "Управление документом, открытым в разделе Design: страницы, узлы, стили, экспорт.",
    example: "Сделай в открытом макете карточку товара с кнопкой", ...cat(DESIGN), tools: 60, publisher: "Velquin", managed: "design",
    start: "Начни с get_selection или get_page_tree, чтобы увидеть открытый документ.",
  }),
  entry("filesystem", npx("@modelcontextprotocol/server-filesystem", "{{folder}}"), {
    name: "Файловая система", description: "Чтение, запись и поиск файлов в выбранной папке.", example: "Найди в папке все заметки о релизе",
    ...cat(DEV), tools: 14, publisher: "Model Context Protocol",
    parameters: [{ key: "folder", label: "Папка", placeholder: "/home/user/projects", hint: "папка, к которой плагин получит доступ", target: "arg" }],
    start: "Начни с list_allowed_directories.",
  }),
  entry("memory", npx("@modelcontextprotocol/server-memory"), {
    name: "Память", description: "Граф знаний для долговременной памяти агента.", example: "Запомни, что проект сдаём в пятницу",
    ...cat(THINK), tools: 9, publisher: "Model Context Protocol", start: "Начни с read_graph.",
  }),
  entry("sequential-thinking", npx("@modelcontextprotocol/server-sequential-thinking"), {
    name: "Последовательное мышление", description: "Пошаговое рассуждение над сложной задачей с пересмотром шагов.",
    example: "Разбери по шагам, почему падает сборка", ...cat(THINK), tools: 1, publisher: "Model Context Protocol",
    start: "Вызывай sequentialthinking для каждого шага рассуждения.",
  }),
  entry("playwright", npx("@playwright/mcp"), {
    name: "Playwright", description: "Управление браузером: страницы, клики, формы, снимки доступности.", example: "Открой сайт и проверь, что форма входа работает",
    ...cat(BROWSER), tools: 21, publisher: "Microsoft", start: "Начни с browser_navigate, затем browser_snapshot.",
  }),
  entry("chrome-devtools", npx("chrome-devtools-mcp"), {
    name: "Chrome DevTools", description: "Отладка страницы в Chrome: консоль, сеть, производительность.", example: "Почему страница грузится медленно?",
    ...cat(BROWSER), tools: 26, publisher: "Google", start: "Начни с new_page или list_pages.",
  }),
  entry("context7", npx("@upstash/context7-mcp"), {
    name: "Context7", description: "Актуальная документация библиотек и фреймворков.", example: "Как в React 19 работает use()?",
    ...cat(DOCS), tools: 2, publisher: "Upstash", start: "Сначала resolve-library-id, затем get-library-docs.",
  }),
  entry("github", npx("@modelcontextprotocol/server-github"), {
    name: "GitHub", description: "Репозитории, задачи и пул-реквесты GitHub.", example: "Покажи открытые задачи в моём репозитории",
    ...cat(DEV), tools: 26, publisher: "GitHub",
    parameters: [secret("GITHUB_PERSONAL_ACCESS_TOKEN", "Токен доступа GitHub", "github.com → Settings → Developer settings → Personal access tokens", "ghp_…")],
    start: "Начни с search_repositories или get_file_contents.",
  }),
  entry("notion", npx("@notionhq/notion-mcp-server"), {
    name: "Notion", description: "Страницы и базы данных Notion.", example: "Найди в Notion заметки о встрече",
    ...cat(WORK), tools: 19, publisher: "Notion",
    parameters: [secret("NOTION_TOKEN", "Токен интеграции Notion", "notion.so/profile/integrations → новая внутренняя интеграция", "ntn_…")],
    start: "Начни с поиска через API-post-search.",
  }),
  entry("tavily", npx("tavily-mcp"), {
    name: "Tavily", description: "Веб-поиск и извлечение страниц через Tavily.", example: "Найди свежие новости о выходе TypeScript",
    ...cat(SEARCH), tools: 4, publisher: "Tavily", parameters: [secret("TAVILY_API_KEY", "API-ключ Tavily", "app.tavily.com → API Keys", "tvly-…")],
    start: "Начни с tavily-search.",
  }),
  entry("firecrawl", npx("firecrawl-mcp"), {
    name: "Firecrawl", description: "Обход сайтов и извлечение содержимого.", example: "Собери текст всех страниц документации сайта",
    ...cat(SEARCH), tools: 8, publisher: "Firecrawl", parameters: [secret("FIRECRAWL_API_KEY", "API-ключ Firecrawl", "firecrawl.dev → Dashboard → API Keys", "fc-…")],
    start: "Начни с firecrawl_scrape для одной страницы.",
  }),
  entry("kubernetes", npx("mcp-server-kubernetes"), {
    name: "Kubernetes", description: "Поды, развёртывания и журналы кластера Kubernetes из текущего kubeconfig.", example: "Какие поды падают в кластере?",
    ...cat(CLOUD), tools: 20, publisher: "Flux159", start: "Начни с kubectl_get для подов.",
  }),
  entry("desktop-commander", npx("@wonderwhy-er/desktop-commander"), {
    name: "Desktop Commander", description: "Терминал и файлы компьютера: команды, процессы, правка файлов.", example: "Запусти тесты и покажи вывод",
    ...cat(DEV), tools: 18, publisher: "Desktop Commander", start: "Начни с get_config.",
  }),
  entry("figma", npx("figma-developer-mcp", "--stdio"), {
    name: "Figma", description: "Макеты Figma: структура, стили и изображения.", example: "Опиши структуру макета по ссылке",
    ...cat(DESIGN), tools: 2, publisher: "Framelink", parameters: [secret("FIGMA_API_KEY", "Токен доступа Figma", "figma.com → Settings → Security → Personal access tokens", "figd_…")],
    start: "Начни с get_figma_data по ссылке на файл.",
  }),
  entry("gitlab", npx("@modelcontextprotocol/server-gitlab"), {
    name: "GitLab", description: "Проекты, задачи и merge requests GitLab.", example: "Создай задачу в проекте GitLab",
    ...cat(DEV), tools: 9, publisher: "GitLab", parameters: [secret("GITLAB_PERSONAL_ACCESS_TOKEN", "Токен доступа GitLab", "gitlab.com → Preferences → Access tokens", "glpat-…")],
    start: "Начни с search_repositories.",
  }),
  entry("sentry", npx("@sentry/mcp-server"), {
    name: "Sentry", description: "Ошибки и события приложений в Sentry.", example: "Какие ошибки чаще всего были за неделю?",
    ...cat(DEV), tools: 16, publisher: "Sentry", parameters: [secret("SENTRY_ACCESS_TOKEN", "Токен доступа Sentry", "sentry.io → Settings → Auth Tokens")],
    start: "Начни с find_organizations.",
  }),
  entry("supabase", npx("@supabase/mcp-server-supabase"), {
    name: "Supabase", description: "Проекты Supabase: таблицы, SQL, миграции, функции.", example: "Покажи схему таблиц моего проекта",
    ...cat(DATA), tools: 20, publisher: "Supabase", parameters: [secret("SUPABASE_ACCESS_TOKEN", "Токен доступа Supabase", "supabase.com → Account → Access Tokens", "sbp_…")],
    start: "Начни с list_projects.",
  }),
  entry("mongodb", npx("mongodb-mcp-server"), {
    name: "MongoDB", description: "Коллекции и запросы MongoDB.", example: "Сколько документов в коллекции orders?",
    ...cat(DATA), tools: 22, publisher: "MongoDB",
    parameters: [secret("MDB_MCP_CONNECTION_STRING", "Строка подключения MongoDB", "MongoDB Atlas → Connect → Drivers", "mongodb+srv://…")],
    start: "Начни с list-databases.",
  }),
  entry("hubspot", npx("@hubspot/mcp-server"), {
    name: "HubSpot", description: "Контакты, сделки и компании HubSpot CRM.", example: "Найди контакты из компании Acme",
    ...cat(WORK), tools: 20, publisher: "HubSpot", parameters: [secret("PRIVATE_APP_ACCESS_TOKEN", "Токен частного приложения HubSpot", "HubSpot → Settings → Integrations → Private Apps", "pat-…")],
    start: "Начни с hubspot-get-user-details.",
  }),
  entry("shopify", npx("@shopify/dev-mcp"), {
    name: "Shopify Dev", description: "Документация и схемы API Shopify для разработчиков.", example: "Как получить заказы через Admin GraphQL API?",
    ...cat(DOCS), tools: 5, publisher: "Shopify", start: "Начни с learn_shopify_api.",
  }),
  entry("perplexity", npx("@perplexity-ai/mcp-server"), {
    name: "Perplexity", description: "Поиск и ответы с источниками через Perplexity.", example: "Что нового в Rust 1.80?",
    ...cat(SEARCH), tools: 4, publisher: "Perplexity", parameters: [secret("PERPLEXITY_API_KEY", "API-ключ Perplexity", "perplexity.ai → Settings → API", "pplx-…")],
    start: "Начни с perplexity_search.",
  }),
  entry("brave", npx("@modelcontextprotocol/server-brave-search"), {
    name: "Brave Search", description: "Веб-поиск и поиск мест через Brave Search API.", example: "Найди кофейни рядом с Тверской",
    ...cat(SEARCH), tools: 2, publisher: "Brave", parameters: [secret("BRAVE_API_KEY", "API-ключ Brave Search", "api-dashboard.search.brave.com → API Keys")],
    start: "Начни с brave_web_search.",
  }),
  entry("exa", npx("exa-mcp-server"), {
    name: "Exa", description: "Нейропоиск по вебу, статьям и коду.", example: "Найди статьи о векторных базах данных",
    ...cat(SEARCH), tools: 8, publisher: "Exa", parameters: [secret("EXA_API_KEY", "API-ключ Exa", "dashboard.exa.ai → API Keys")],
    start: "Начни с web_search_exa.",
  }),
  entry("apify", npx("@apify/actors-mcp-server"), {
    name: "Apify", description: "Готовые скрейперы и акторы Apify.", example: "Собери отзывы о ресторане с карт",
    ...cat(SEARCH), tools: 10, publisher: "Apify", parameters: [secret("APIFY_TOKEN", "API-токен Apify", "console.apify.com → Settings → Integrations", "apify_api_…")],
    start: "Начни с search-actors.",
  }),
  entry("deepwiki", http("https://mcp.deepwiki.com/mcp"), {
    name: "DeepWiki", description: "Ответы по публичным репозиториям GitHub на основе их вики.", example: "Как устроен роутинг в vercel/next.js?",
    ...cat(DOCS), tools: 3, publisher: "Cognition", start: "Начни с ask_question с именем репозитория owner/repo.",
  }),
  entry("microsoft-learn", http("https://learn.microsoft.com/api/mcp"), {
    name: "Microsoft Learn", description: "Официальная документация Microsoft и Azure.", example: "Как настроить managed identity в Azure Functions?",
    ...cat(DOCS), tools: 3, publisher: "Microsoft", start: "Начни с microsoft_docs_search.",
  }),
  entry("cloudflare-docs", http("https://docs.mcp.cloudflare.com/mcp"), {
    name: "Cloudflare Docs", description: "Документация Cloudflare: Workers, R2, D1 и другие.", example: "Как привязать D1 к Worker?",
    ...cat(DOCS), tools: 2, publisher: "Cloudflare", start: "Начни с search_cloudflare_documentation.",
  }),
  entry("aws-docs", http("https://knowledge-mcp.global.api.aws"), {
    name: "AWS Docs", description: "Документация и рекомендации AWS.", example: "Какие лимиты у AWS Lambda?",
    ...cat(DOCS), tools: 3, publisher: "Amazon Web Services", start: "Начни с aws___search_documentation.",
  }),
  entry("huggingface", http("https://huggingface.co/mcp"), {
    name: "Hugging Face", description: "Модели, датасеты, спейсы и статьи Hugging Face.", example: "Найди небольшую модель для распознавания речи",
    ...cat(DATA), tools: 9, publisher: "Hugging Face", start: "Начни с model_search.",
  }),
  entry("linear", http("https://mcp.linear.app/mcp"), {
    name: "Linear", description: "Задачи, проекты и циклы Linear.", example: "Какие задачи назначены на меня?",
    ...cat(WORK), tools: 22, publisher: "Linear", oauth: true, start: "Начни с list_issues.",
  }),
  entry("atlassian", http("https://mcp.atlassian.com/v1/mcp"), {
    name: "Atlassian", description: "Jira и Confluence: задачи и страницы.", example: "Найди в Confluence страницу о релизах",
    ...cat(WORK), tools: 25, publisher: "Atlassian", oauth: true, start: "Начни с getAccessibleAtlassianResources.",
  }),
  entry("stripe", http("https://mcp.stripe.com"), {
    name: "Stripe", description: "Платежи, клиенты и счета Stripe.", example: "Покажи последние платежи",
    ...cat(WORK), tools: 20, publisher: "Stripe", oauth: true, start: "Начни с get_stripe_account_info.",
  }),
  entry("gitmcp", http("https://gitmcp.io/docs"), {
    name: "GitMCP", description: "Документация любого публичного репозитория GitHub.", example: "Как пользоваться библиотекой zod?",
    ...cat(DOCS), tools: 4, publisher: "GitMCP", start: "Начни с match_common_libs_owner_repo_mapping.",
  }),
  entry("jina", http("https://mcp.jina.ai/v1"), {
    name: "Jina AI", description: "Чтение страниц, поиск и ранжирование через Jina AI.", example: "Прочитай эту статью и перескажи",
    ...cat(SEARCH), tools: 15, publisher: "Jina AI", start: "Начни с read_url или search_web.",
  }),
  entry("grep-app", http("https://mcp.grep.app"), {
    name: "grep.app", description: "Поиск по коду публичных репозиториев GitHub.", example: "Найди примеры использования useSyncExternalStore",
    ...cat(DEV), tools: 1, publisher: "Vercel", start: "Вызывай searchGitHub с фрагментом кода.",
  }),
  entry("opentargets", http("https://mcp.platform.opentargets.org/mcp"), {
    name: "Open Targets", description: "Связи генов, болезней и лекарств из платформы Open Targets.", example: "Какие мишени связаны с болезнью Альцгеймера?",
    ...cat(DATA), tools: 4, publisher: "Open Targets", start: "Начни с search_entities.",
  }),
  entry("svelte-docs", http("https://mcp.svelte.dev/mcp"), {
    name: "Svelte Docs", description: "Документация Svelte и SvelteKit.", example: "Как в Svelte 5 работают руны?",
    ...cat(DOCS), tools: 4, publisher: "Svelte", start: "Начни с list-sections.",
  }),
  entry("astro-docs", http("https://mcp.docs.astro.build/mcp"), {
    name: "Astro Docs", description: "Документация фреймворка Astro.", example: "Как сделать content collections в Astro?",
    ...cat(DOCS), tools: 1, publisher: "Astro", start: "Вызывай search_astro_docs.",
  }),
  entry("openzeppelin", http("https://mcp.openzeppelin.com/contracts/solidity/mcp"), {
    name: "OpenZeppelin", description: "Генерация проверенных смарт-контрактов Solidity.", example: "Сделай токен ERC-20 с паузой",
    ...cat(DEV), tools: 6, publisher: "OpenZeppelin", start: "Начни с solidity-erc20.",
  }),
  entry("coingecko", http("https://mcp.api.coingecko.com/mcp"), {
    name: "CoinGecko", description: "Курсы и рыночные данные криптовалют.", example: "Сколько сейчас стоит биткоин?",
    ...cat(DATA), tools: 15, publisher: "CoinGecko", start: "Начни с get_simple_price.",
  }),
  entry("kiwi", http("https://mcp.kiwi.com"), {
    name: "Kiwi.com", description: "Поиск авиабилетов.", example: "Найди билеты из Москвы в Стамбул на выходные",
    ...cat(TRAVEL), tools: 1, publisher: "Kiwi.com", start: "Вызывай search-flight.",
  }),
  entry("ferryhopper", http("https://mcp.ferryhopper.com/mcp"), {
    name: "Ferryhopper", description: "Паромы и морские маршруты.", example: "Как доплыть из Пирея до Санторини?",
    ...cat(TRAVEL), tools: 3, publisher: "Ferryhopper", start: "Начни с get_ports.",
  }),
  entry("find-a-domain", http("https://api.findadomain.dev/mcp"), {
    name: "Find a Domain", description: "Проверка свободных доменных имён.", example: "Свободен ли домен velquin.dev?",
    ...cat(TRAVEL), tools: 3, publisher: "Find a Domain", start: "Начни с check_domain.",
  }),
  entry("manifold", http("https://api.manifold.markets/v0/mcp"), {
    name: "Manifold Markets", description: "Рынки прогнозов Manifold.", example: "Какие вероятности дают рынки на выборы?",
    ...cat(DATA), tools: 6, publisher: "Manifold", start: "Начни с search_markets.",
  }),
  entry("antv-chart", npx("@antv/mcp-server-chart"), {
    name: "AntV Chart", description: "Графики и диаграммы из данных.", example: "Построй столбчатую диаграмму продаж по месяцам",
    ...cat(DATA), tools: 25, publisher: "AntV", start: "Выбери подходящий generate_*_chart.",
  }),
  entry("sqlite", npx("mcp-server-sqlite-npx", "{{database}}"), {
    name: "SQLite", description: "Запросы к файлу базы данных SQLite.", example: "Какие таблицы есть в базе?",
    ...cat(DATA), tools: 6, publisher: "Model Context Protocol",
    parameters: [{ key: "database", label: "Файл базы данных", placeholder: "/home/user/data.db", hint: "путь к файлу .db или .sqlite", target: "arg" }],
    start: "Начни с list_tables.",
  }),
  entry("airtable", npx("airtable-mcp-server"), {
    name: "Airtable", description: "Базы и таблицы Airtable.", example: "Добавь запись в таблицу задач",
    ...cat(WORK), tools: 13, publisher: "Airtable", parameters: [secret("AIRTABLE_API_KEY", "Токен доступа Airtable", "airtable.com/create/tokens", "pat…")],
    start: "Начни с list_bases.",
  }),
  entry("pinecone", npx("@pinecone-database/mcp"), {
    name: "Pinecone", description: "Векторные индексы Pinecone и документация.", example: "Создай индекс и загрузи документы",
    ...cat(DATA), tools: 9, publisher: "Pinecone", parameters: [secret("PINECONE_API_KEY", "API-ключ Pinecone", "app.pinecone.io → API Keys", "pcsk_…")],
    start: "Начни с list-indexes.",
  }),
  entry("heroku", npx("@heroku/mcp-server"), {
    name: "Heroku", description: "Приложения, дино и аддоны Heroku.", example: "Перезапусти моё приложение на Heroku",
    ...cat(CLOUD), tools: 30, publisher: "Heroku", parameters: [secret("HEROKU_API_KEY", "API-ключ Heroku", "heroku authorizations:create или dashboard → Account settings")],
    start: "Начни с list_apps.",
  }),
  entry("netlify", npx("@netlify/mcp"), {
    name: "Netlify", description: "Сайты, развёртывания и формы Netlify.", example: "Задеплой папку dist на Netlify",
    ...cat(CLOUD), tools: 10, publisher: "Netlify", parameters: [secret("NETLIFY_PERSONAL_ACCESS_TOKEN", "Токен доступа Netlify", "app.netlify.com → User settings → Applications", "nfp_…")],
    start: "Начни с get-user.",
  }),
  entry("mailgun", npx("@mailgun/mcp-server"), {
    name: "Mailgun", description: "Отправка писем и статистика Mailgun.", example: "Сколько писем доставлено за сутки?",
    ...cat(WORK), tools: 10, publisher: "Mailgun", parameters: [secret("MAILGUN_API_KEY", "API-ключ Mailgun", "app.mailgun.com → API Security")],
    start: "Начни с get-domains.",
  }),
  entry("contentful", npx("@contentful/mcp-server"), {
    name: "Contentful", description: "Записи, модели и ассеты Contentful.", example: "Опубликуй черновик статьи",
    ...cat(WORK), tools: 30, publisher: "Contentful",
    parameters: [
      secret("CONTENTFUL_MANAGEMENT_ACCESS_TOKEN", "Токен управления Contentful", "app.contentful.com → Settings → CMA tokens", "CFPAT-…"),
      plain("SPACE_ID", "ID пространства Contentful", "app.contentful.com → Settings → General settings"),
    ],
    start: "Начни с list_content_types.",
  }),
  entry("circleci", npx("@circleci/mcp-server-circleci"), {
    name: "CircleCI", description: "Сборки, журналы и тесты CircleCI.", example: "Почему упала последняя сборка?",
    ...cat(CLOUD), tools: 12, publisher: "CircleCI", parameters: [secret("CIRCLECI_TOKEN", "Токен CircleCI", "app.circleci.com → User Settings → Personal API Tokens")],
    start: "Начни с get_build_failure_logs.",
  }),
  entry("azure", npx("@azure/mcp", "server", "start"), {
    name: "Azure", description: "Ресурсы Azure через вход Azure CLI.", example: "Какие группы ресурсов есть в подписке?",
    ...cat(CLOUD), tools: 40, publisher: "Microsoft", start: "Начни с subscription_list.",
  }),
  entry("everything", npx("@modelcontextprotocol/server-everything"), {
    name: "Everything", description: "Пробный сервер со всеми возможностями протокола.", example: "Сложи 2 и 3 через add",
    ...cat(DEV), tools: 10, publisher: "Model Context Protocol", start: "Начни с echo.",
  }),
];

export function catalogueEntry(id: string): CatalogueEntry | undefined {
  return CATALOGUE.find((e) => e.id === id);
}
