// The chat's side of a background run: the watcher gets the chat's tools, and the chat's key only
// for a run started with the same provider, model and address.
import { describe, expect, it } from "vitest";
import { chatTurn } from "./chatTurn";
import { answeringClient } from "./scriptedPortForTests";
import type { BackgroundHandlers, KernelRunClient } from "./kernelRunClient";

function watched(settings: Record<string, unknown>) {
  let handlers: BackgroundHandlers | null = null;
  const kernel = {
    observeBackground: (_scope: unknown, _chatId: string, h: BackgroundHandlers) => {
      handlers = h;
      return () => undefined;
    },
  } as unknown as KernelRunClient;
  const turn = chatTurn(
    {
      bridge: {},
      client: { prepareModelTurn: async () => ({ baseUrl: "" }), round: async function* () { return { finishReason: "stop", toolCalls: [] }; } },
      accountId: "acc-1",
      chatId: "chat-1",
      storageKey: "store",
      settings: { model: "api:gpt-x", provider: "api", baseUrl: "https://api.example.test/v1/", apiKey: "sk-chat-key-1234", ...settings },
      cwd: "/p",
      accessMode: "manual",
      tools: [],
      execute: async () => ({}),
    },
    () => kernel,
  );
  turn.observeBackground?.({ onProjection: () => undefined, onError: () => undefined });
  return handlers as unknown as BackgroundHandlers;
}

describe("a watched background run", () => {
  const binding = { model: "api:gpt-x", provider: "api", baseUrl: "https://api.example.test/v1" };
  it.each([
    ["the chat's own model", binding, "sk-chat-key-1234"],
    ["another model", { ...binding, model: "api:gpt-y" }, null],
    ["another provider", { ...binding, provider: "timeweb" }, null],
    ["another address", { ...binding, baseUrl: "https://elsewhere.example.test/v1" }, null],
  ])("started with %s gets the key: %s", (_, b, expected) => {
    expect(watched({}).apiKeyFor?.(b)).toBe(expected);
  });

  it("a chat without a key gives none", () => {
    expect(watched({ apiKey: null }).apiKeyFor?.(binding)).toBeNull();
  });
});

describe("plugin tools of a turn", () => {
  const groups = [
    { serverId: "velquin-plugins", tools: [{ name: "plugins_list" }] },
    { serverId: "github", tools: [{ name: "create_issue", connectionBinding: { generation: 1, configDigest: "d" } }] },
  ];

  async function offered(accountId: string | null) {
    const sent: string[][] = [];
    let kernelTools: string[] | null = null;
    const kernel = {
      stream: async function* (request: { toolRegistry: { list(): Array<{ mcpName: string }> } }) {
        kernelTools = request.toolRegistry.list().map((e) => e.mcpName);
        yield "";
      },
      status: async () => ({ engine: "velquin-kernel-v1", available: true }),
    } as unknown as KernelRunClient;
    const turn = chatTurn(
      {
        bridge: {},
        client: {
          prepareModelTurn: async () => ({ baseUrl: "http://127.0.0.1:1", contextSize: 32768 }),
          round: async function* (_o, _m, tools) {
            sent.push((tools ?? []).map((t) => t.name));
            yield { type: "text", text: "ok" };
            return { finishReason: "stop", toolCalls: [], text: "ok" };
          },
        },
        accountId,
        chatId: "chat-1",
        storageKey: accountId ? "store" : null,
        settings: { model: "api:gpt-x", provider: "api" },
        cwd: null,
        accessMode: "manual",
        tools: groups,
        execute: async () => ({}),
      },
      () => kernel,
    );
    for await (const _ of turn.stream([{ role: "user", content: "hi" }], new AbortController().signal, { assistantId: "a", text: "hi" })) void _;
    return { sent, kernelTools };
  }

  it("the own loop offers the plugins loader instead of the plugin's schemas", async () => {
    const { sent } = await offered(null);
    expect(sent[0]).toContain("tools_load");
    expect(sent[0].some((n) => n.includes("create_issue"))).toBe(false);
  });

  it("the own loop names each plugin with what is known of it, in its prompt and in the loader", async () => {
    let system = "";
    let loader = "";
    const turn = chatTurn({
      bridge: {},
      client: answeringClient((m, tools) => {
        system = m.filter((x) => x.role === "system").map((x) => String(x.content)).join("\n\n");
        loader = tools?.find((t) => t.name === "tools_load")?.description ?? "";
      }),
      accountId: null,
      chatId: "chat-1",
      storageKey: null,
      settings: { model: "api:gpt-x", provider: "api" },
      cwd: null,
      accessMode: "manual",
      tools: groups,
      execute: async () => ({}),
      describeServer: (id) => (id === "github" ? { description: "Репозитории и задачи GitHub.", start: "Начни с list_pulls." } : undefined),
    });
    for await (const _ of turn.stream([{ role: "user", content: "hi" }], new AbortController().signal, { assistantId: "a", text: "hi" })) void _;
    expect(system).toContain("Подключены плагины: github (Репозитории и задачи GitHub.).");
    expect(loader).toContain("- github — Репозитории и задачи GitHub. (1): create_issue");
  });

  it("a kernel turn gets the chat's tools as they are", async () => {
    const { kernelTools } = await offered("acc-1");
    expect(kernelTools).toEqual(["plugins_list", "create_issue"]);
  });
});

describe("the system messages a turn sends", () => {
  const firstLines = (messages: Array<{ role: string; content: unknown }>) =>
    messages.map((m) => m.role + ": " + String(m.content).split("\n")[0]);

  async function sent(opts: { accountId: string | null; provider: string; text?: string; supportsTools?: boolean; noTools?: boolean }) {
    let messages: Array<{ role: string; content: unknown }> = [];
    const kernel = {
      stream: async function* (request: { messages: typeof messages }) {
        messages = request.messages;
        yield "";
      },
    } as unknown as KernelRunClient;
    const text = opts.text ?? "сделай страницу";
    const turn = chatTurn(
      {
        bridge: {},
        client: answeringClient((m) => (messages = m)),
        accountId: opts.accountId,
        chatId: "chat-1",
        storageKey: opts.accountId ? "store" : null,
        settings: {
          model: "ollama:qwen3:8b",
          provider: opts.provider,
          ...(opts.supportsTools === undefined ? {} : { supportsTools: opts.supportsTools }),
          codexStream: async function* (request: { messages: typeof messages }) {
            messages = request.messages;
            yield "";
          },
        },
        cwd: "/home/u/site",
        accessMode: "manual",
        tools: opts.noTools ? [] : [{ serverId: "velquin-project", tools: [{ name: "project_list_files" }] }],
        execute: async () => ({}),
        userContext: "Пользователя зовут Аня.",
        agentsMd: "Пиши тесты.",
        osName: "Linux",
        now: () => new Date(2026, 11, 16),
      },
      () => kernel,
    );
    const history = [
      { role: "system", content: "Рабочая папка: /home/u/site" },
      { role: "user", content: text },
    ];
    for await (const _ of turn.stream(history, new AbortController().signal, { assistantId: "a", text })) void _;
    return { lines: firstLines(messages), messages };
  }

  const base = "system: Ты — AI-ассистент Velquin Desktop. Отвечай на русском языке, если вопрос задан на русском. Используй Markdown для форматирования. Служебные этапы и размышления передавай через предусмотренные API поля, а не XML-теги в тексте ответа. Сейчас отвечает модель qwen3:8b (Ollama, на этом компьютере). Если спросят, какая ты модель, называй её. Velquin Desktop — приложение, в котором ты работаешь, а не твоя модель; не придумывай разработчиков и факты о себе, которых не знаешь.";
  const tail = ["system: Инструкции этого проекта (файл AGENTS.md). Следуй им:", "system: Рабочая папка: /home/u/site", "user: сделай страницу"];

  it("a kernel turn: the loop note, then the agent's prompts, then the chat's own", async () => {
    expect((await sent({ accountId: "acc-1", provider: "ollama" })).lines).toEqual([
      expect.stringMatching(/^system: Циклом и журналом управляет ядро Velquin\./),
      base,
      "system: Пользователя зовут Аня.",
      "system: Сегодня среда, 16 декабря 2026.",
      ...tail,
    ]);
  });

  it("a kernel turn whose model has no tool calls says so instead of the capabilities", async () => {
    const { lines } = await sent({ accountId: "acc-1", provider: "ollama", supportsTools: false });
    expect(lines[3]).toMatch(/^system: Эта модель не поддерживает вызов инструментов\./);
  });

  it("a kernel turn of a chat without tools has no tool text", async () => {
    const { lines } = await sent({ accountId: "acc-1", provider: "ollama", supportsTools: false, noTools: true });
    expect(lines.slice(2)).toEqual(["system: Пользователя зовут Аня.", ...tail]);
  });

  it("a new kernel run names the paths the user gave for reading", async () => {
    const { lines } = await sent({ accountId: "acc-1", provider: "ollama", text: "прочитай ./docs/plan.md" });
    expect(lines.at(-3)).toMatch(/^system: Пользователь явно указал дополнительные источники чтения .*"path":"\/home\/u\/site\/docs\/plan\.md"/);
  });

  // the own loop folds the system messages into one, paragraph by paragraph
  it("an own-loop turn: the agent's prompts with the own loop's rules, then the chat's own", async () => {
    const { messages } = await sent({ accountId: null, provider: "ollama" });
    expect(messages.map((m) => m.role)).toEqual(["system", "user"]);
    const firsts = String(messages[0].content).split("\n\n").map((p) => "system: " + p.split("\n")[0]);
    expect(firsts).toEqual([
      base,
      "system: Пользователя зовут Аня.",
      "system: Сегодня среда, 16 декабря 2026. Компьютер пользователя: Linux. Папка проекта: /home/u/site. Вся работа с файлами — только в ней, пути указывай относительно неё.",
      "system: Как работать с инструментами:",
      tail[0],
      "system: Пиши тесты.",
      tail[1],
    ]);
  });

  it("a Codex turn sends only the chat's messages", async () => {
    expect((await sent({ accountId: "acc-1", provider: "codex" })).lines).toEqual(tail.slice(1));
  });
});

describe("whether a chat's turns go to the kernel", () => {
  it.each([
    ["a chat with an account", "acc-1", "api", true, true],
    ["a chat without one", null, "api", true, false],
    ["a Codex chat", "acc-1", "codex", true, false],
    ["the page outside the application", "acc-1", "api", false, false],
  ])("%s: %s", (_, accountId, provider, kernelThere, expected) => {
    const turn = chatTurn(
      {
        bridge: {},
        client: { prepareModelTurn: async () => ({ baseUrl: "" }), round: async function* () { return { finishReason: "stop", toolCalls: [] }; } },
        accountId,
        chatId: "chat-1",
        storageKey: accountId ? "store" : null,
        settings: { model: "m", provider },
        cwd: null,
        accessMode: "manual",
        tools: [],
        execute: async () => ({}),
      },
      () => (kernelThere ? ({} as KernelRunClient) : null),
    );
    expect(turn.usesKernel?.()).toBe(expected);
  });
});
