// What a chat's turn is given: the model's settings, the in-app, plugin and user tool servers, the executor
// that asks the user's approval, and the engine (kernel, own loop or Codex) that carries the turn.
import { member } from "../../bridge/bridge";
import { getSettingPath, type Settings } from "../../settings/settings";
import { LOCAL_KINDS, type Limits } from "../../model/limits";
import { reportToolBudget } from "../../model/useChatLimits";
import type { ModelEntry } from "../../model/modelList";
import { modelProfile, toolsSupported } from "../../model/profiles";
import type { ToolCall } from "../../model/compatible";
import { codexStreamFor } from "../../model/modelClient";
import type { CodexQuestion } from "../../model/codex";
import { chatTurn, type KernelBridge, type ProjectContext } from "../../agent/agent";
import { visionConfirmed } from "../../attachments";
import { desktopNotifications } from "../../notifications/desktopNotifications";
import { accountPlugins, catalogueEntry, userContextFor, workbenchPane, extractDocument, inAppServers, pluginCall, pluginsServer, serverHandlers, withSignInToken, withUserServers, type ToolBridge } from "../../tools/tools";
import { codexToolBridge } from "../../tools/codex/codexToolBridge";
import type { ApprovalQueue } from "../approvals/queue";
import { MailGrants } from "../approvals/mailApproval";
import { createToolExecutor, resultText, type ApprovalPayload } from "../approvals/toolExecutor";
import type { ToolEntry } from "../approvals/policy";
import { readToolRules, saveToolRules } from "../approvals/toolRules";
import { thinkFlag, type Level, type ReasoningControl } from "../composer/reasoning";
import { modelClient } from "../composer/useModels";
import type { SkillChoice } from "../composer/skills";
import type { SideTarget } from "../panel";
import type { readPreferences } from "./chatPreferences";
import type { TurnInputs } from "./sessionTypes";
import { chatToolStates } from "./toolStates";
import { controllers } from "./sessionController";

/** "Разрешить в этом чате" answers for mail, lost on reload. */
const mailGrants = new MailGrants();

/** What each chat's tools remember (files read, verified versions) while the page lives. */
const BUILT_IN_SERVERS = new Set(["velquin-project", "velquin-web", "velquin-memory", "velquin-mail", "velquin-filesystem", "velquin-sources", "velquin-documents", "velquin-notes", "velquin-draw", "velquin-skills", "velquin-design-files", "velquin-browser"]);

const WORKSPACE_NOTE =
  "Рабочая папка выше — отдельная постоянная папка этого чата, подготовленная Velquin. Новые результаты создавай здесь. Это не существующий пользовательский проект: если просят изменить конкретный существующий проект, уточни его через velquin_question. Не ищи другие проекты в домашнем каталоге.";

/** What the open chat is now; read when a tool call or an approval happens, not when the turn starts. */
export interface LiveChat {
  prefs: ReturnType<typeof readPreferences>;
  accountKey: string | null;
  title: string;
  modelId: string | null;
  mailBinding: string;
  /** The chat's working folder now: a command runs only in the folder its permit was given for. */
  folder: string | null;
}

export interface TurnSetup {
  model: ModelEntry | null;
  limits: Limits | null;
  runtimeUrl: string;
  activeChatId: string;
  projectPath: string | null;
  notify: boolean;
  key: string | null;
  accountKey: string | null;
  reasoning: ReasoningControl;
  level: Level;
  refused: boolean;
  settings: Settings;
  memory: boolean;
  projectFiles: ProjectContext;
  skills: SkillChoice[];
  designToken: () => Promise<unknown | null>;
  live: { current: LiveChat };
  /** While the chat talks with Codex, Codex's tool requests are answered with this chat's tools. */
  codexLoan: { current: (() => void) | null };
  queue: ApprovalQueue<ApprovalPayload>;
  onCodexQuestion: (storageKey: string | null, chatId: string) => (q: CodexQuestion) => void;
}

// What was said in the chat, as plain text, for what the agent proposes from it.
function conversationText(storageKey: string | null, chatId: string): string {
  const controller = controllers.all().find((c) => c.chatId === chatId && c.key === storageKey) ?? controllers.all().find((c) => c.chatId === chatId);
  const messages = controller?.getState().messages ?? [];
  return messages
    .filter((m) => m.role === "user" || m.role === "assistant")
    .map((m) => (m.role === "user" ? "Пользователь: " : "Ассистент: ") + (m.userInput ?? m.content))
    .join("\n\n");
}

/** The inputs of one turn in the folder given, for the main chat or a side chat beside it; null without a model. */
export function chatTurnInputs(setup: TurnSetup, signalFolder: string | null, side?: SideTarget, outputCap?: number): TurnInputs | null {
  const {
    model, limits, runtimeUrl, activeChatId, projectPath, notify, key, accountKey, reasoning, level, refused, settings, memory,
    projectFiles, skills, designToken, live, codexLoan, queue, onCodexQuestion,
  } = setup;
  if (!model || !limits) return null;
  // a side chat talks with the same model, access and tools under its own id, history and limits
  const turnChatId = side?.chatId ?? activeChatId;
  const storageKey = side ? side.storageKey : key;
  const local = LOCAL_KINDS.has(model.provider);
  const profile = modelProfile(model.name, model.provider, model.mode);
  const codex = model.provider === "codex";
  // a Codex chat lends the same servers to Codex through the core's MCP endpoint
  const inApp = inAppServers({
    bridge: window.velquinDesktop as ToolBridge | undefined,
    folder: signalFolder,
    chatId: turnChatId,
    account: accountKey,
    state: chatToolStates.for(accountKey, turnChatId),
    memory: {
      generate: getSettingPath(settings, "memory.generate") !== false,
      sensitive: getSettingPath(settings, "memory.sensitive") === true,
      searchChats: getSettingPath(settings, "memory.searchChats") === true,
      chatMemory: memory,
    },
    extract: (input) => extractDocument(input),
    binding: () => ({ account: live.current.accountKey, model: live.current.modelId }),
    skills: { list: skills, projectPath },
    designToken,
    // a side chat shows its pages in the workbench of the chat it sits beside
    browserPane: workbenchPane(accountKey, activeChatId),
    chatText: () => conversationText(storageKey, turnChatId),
  });
  const inAppGroups = inApp.map((s) => ({ serverId: s.serverId, tools: s.tools }));
  const has = (id: string) => inApp.some((s) => s.serverId === id);
  const plugins = pluginsServer({
    connections: accountPlugins,
    account: accountKey,
    projectPath: signalFolder,
    builtIns: { web: has("velquin-web"), browser: has("velquin-browser"), project: has("velquin-project") },
    budgetTokens: Math.floor(limits.window * 0.2),
    builtIn: inAppGroups,
  });
  const servers = plugins ? [...inApp, plugins] : inApp;
  // the user's servers join at the end; the turn refreshes them when it starts streaming
  const toolGroups = [...servers.map((s) => ({ serverId: s.serverId, tools: s.tools })), ...(codex ? [] : accountPlugins.runningTools(accountKey))];
  const tools: ToolEntry[] = servers.flatMap((s) =>
    s.tools.map((t) => ({ serverId: s.serverId, mcpName: t.name, description: t.description, annotations: t.annotations ?? null, inputSchema: t.inputSchema as Record<string, unknown> })),
  );
  const abort = new AbortController();
  const executor = createToolExecutor(
    {
      queue,
      bridge: () => ({
        projectAuthorizeCommand: member("projectAuthorizeCommand"),
        projectAuthorizeJob: member("projectAuthorizeJob"),
        projectRunCommand: member("projectRunCommand"),
        projectCancelCommand: member("projectCancelCommand"),
        projectReadFile: member("projectReadFile"),
        projectListDir: member("projectListDir"),
        requestMail: withSignInToken(member("requestMail"), designToken),
      }),
      mailGrant: {
        has: () => mailGrants.has(JSON.stringify([live.current.accountKey, turnChatId]), live.current.mailBinding),
        grant: () => mailGrants.grant(JSON.stringify([live.current.accountKey, turnChatId]), live.current.mailBinding),
      },
      mode: () => live.current.prefs.permission,
      rules: () => readToolRules(live.current.accountKey),
      saveRules: (r) => saveToolRules(live.current.accountKey, r),
      account: () => live.current.accountKey,
      // a side chat keeps the folder it was opened with
      chatFolder: () => (side ? signalFolder : live.current.folder),
      chatTitle: () => (side ? side.title() : live.current.title),
      handlers: serverHandlers(servers),
      builtInServers: BUILT_IN_SERVERS,
      mcpCall: (entry, args, signal, context) =>
        pluginCall((window.velquinDesktop ?? {}) as Parameters<typeof pluginCall>[0], entry.serverId, entry.mcpName, args, {
          signal,
          chatId: activeChatId,
          runId: typeof context.runId === "string" ? context.runId : undefined,
          operationId: typeof context.operationId === "string" ? context.operationId : undefined,
          connectionBinding: (entry as { connectionBinding?: unknown }).connectionBinding,
        }),
      notifyPermission: (p) =>
        void desktopNotifications()
          .sendWhenAway(notify, { title: "Нужно ваше разрешение", body: p.hostCommand?.command ?? p.entry.mcpName }, "permission")
          .catch(() => false),
    },
    { signal: abort.signal, projectPath: signalFolder, chatId: turnChatId },
  );
  const byName = new Map(tools.map((t) => [t.mcpName, t]));
  if (codex) {
    codexLoan.current?.();
    codexLoan.current = codexToolBridge.lend({
      groups: async () => [...servers.map((s) => ({ serverId: s.serverId, tools: s.tools })), ...(await accountPlugins.prepareTurn(accountKey, signalFolder))],
      call: (entry, args, signal) => executor.callTool(entry as ToolEntry, args, { signal }),
    });
  }
  const client = modelClient(runtimeUrl);
  const turn = {
    model: model.id,
    provider: model.provider,
    baseUrl: model.baseUrl ?? (model.provider === "quorvanta" ? runtimeUrl : null),
    apiKey: model.apiKey ?? null,
    keyBases: [model.catalogBaseUrl, model.baseUrl],
    contextSize: limits.window,
    contextMode: limits.contextMode,
    max_tokens: outputCap ?? limits.outputCap,
    // the client leaves it out for the families that refuse one
    temperature: 0.7,
    think: refused ? undefined : thinkFlag(reasoning, level),
    reasoningEffort: reasoning.kind === "effort" && !refused ? level : undefined,
    modelSourceUrl: model.catalogBaseUrl,
    transport: profile.transport,
    modelMode: model.mode,
    modelParameters: model.supported_parameters,
    toolBudgetTokens: limits.toolBudget,
    onToolBudget: (report: { dropped: string[]; usedTokens: number; budget: number }) => reportToolBudget(turnChatId, report),
    outputField: profile.outputField,
    // Duvod offers tools only to a model whose parameters name them
    supportsTools: tools.length > 0 && toolsSupported(model.provider, undefined, model.supported_parameters),
    supportsVision: visionConfirmed(model),
    tools: tools.map((t) => ({ name: t.mcpName, description: t.description ?? "", parameters: t.inputSchema ?? {} })),
  };
  const engine = chatTurn({
    bridge: window.velquinDesktop as KernelBridge | undefined,
    client,
    accountId: storageKey ? accountKey : null,
    chatId: turnChatId,
    storageKey,
    settings: {
      ...turn,
      agentExecutionBudget: side ? side.executionBudget : live.current.prefs.executionBudget,
      // whether the model reads its earlier reasoning back decides the own loop's memory checkpoints
      modelHistory: profile.history,
      ...(codex ? { codexStream: codexStreamFor(client, model.supportedReasoningEfforts, onCodexQuestion(storageKey, turnChatId)) } : {}),
    },
    cwd: signalFolder,
    lexScope: projectPath ? "project" : "chat",
    project: projectFiles,
    describeServer: catalogueEntry,
    accessMode: live.current.prefs.permission,
    userContext: userContextFor(accountKey, (path) => getSettingPath(settings, path)),
    tools: toolGroups,
    // the whole call context goes on: the run and the kernel's read, write and source callbacks
    execute: (entry, args, options) => executor.callTool(entry as ToolEntry | null, args, options),
    permitAhead: (entry, args) => executor.permitAhead(entry as ToolEntry | null, args),
    backgroundDecision: (entry) => executor.backgroundDecision(entry as ToolEntry),
  });
  const agent = codex ? engine : withUserServers(engine, toolGroups, servers.length, () => accountPlugins.prepareTurn(accountKey, signalFolder));
  return {
    client,
    agent,
    cwd: signalFolder,
    historyCharBudget: limits.historyBudget,
    historyTokenizer: local ? "local" : undefined,
    systemPrompts: signalFolder
      ? ["Рабочая папка: " + signalFolder, ...(projectPath ? [] : [WORKSPACE_NOTE])]
      : [],
    turn,
    // a runtime model not in memory is loaded with the chat's window first
    loadModel:
      model.provider === "quorvanta" && model.status !== "loaded" && limits.contextMode === "manual"
        ? async () => {
            await modelClient(runtimeUrl).loadModel(model.id, { context_size: limits.window, context_mode: "manual" });
          }
        : undefined,
    executeTool: async (call: ToolCall, signal: AbortSignal) => {
      let args: Record<string, unknown> = {};
      try {
        const parsed = call.arguments ? JSON.parse(call.arguments) : {};
        if (parsed && typeof parsed === "object") args = parsed;
      } catch {
        return "ERROR: аргументы вызова — не JSON.";
      }
      signal.addEventListener("abort", () => abort.abort(signal.reason), { once: true });
      const r = await executor.callTool(byName.get(call.name) ?? null, args, { signal });
      return "content" in r ? resultText(r) : "ok";
    },
  };
}
