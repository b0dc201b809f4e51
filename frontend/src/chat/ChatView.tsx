// The main chat screen: messages, composer, model picker and the approval dialog.
import { useCallback, useEffect, useMemo, useRef, useState, useSyncExternalStore, type ComponentType } from "react";
import { useAuth, useChatList, useSettings } from "../context/AppContext";
import { member } from "../bridge/bridge";
import { getSettingPath } from "../settings/settings";
import { chatLimits, LOCAL_KINDS } from "../model/limits";
import type { ModelEntry } from "../model/modelList";
import { modelProfile } from "../model/profiles";
import type { ToolCall } from "../model/compatible";
import { ChatSessionController, controllers, type TurnInputs } from "./sessionController";
import { messageKey } from "./chatStore";
import { plainAnswer, runState, titleFrom } from "./history";
import { desktopNotifications } from "../notifications/desktopNotifications";
import { readPreferences, writePreferences } from "./chatPreferences";
import { MessageList, PlainAnswerBody, type AnswerBodyProps } from "./MessageList";
import { Composer, ModelPicker } from "./Composer";
import { modelClient, useModels } from "./useModels";
import { ApprovalQueue } from "./approvals/queue";
import { ApprovalDialog } from "./approvals/ApprovalDialog";
import { createToolExecutor, resultText, type ApprovalPayload } from "./approvals/toolExecutor";
import { PROJECT_SERVER, type AccessMode, type ToolEntry } from "./approvals/policy";
import { readToolRules, saveToolRules } from "./toolRules";
import "./chat.css";

/** Approvals of every chat wait in one queue; only one dialog is on screen. */
export const approvalQueue = new ApprovalQueue<ApprovalPayload>();

const RUN_COMMAND: ToolEntry = {
  serverId: PROJECT_SERVER,
  mcpName: "project_run_command",
  description: "Запускает команду оболочки в рабочей папке чата, в изоляции без сети.",
  annotations: { destructiveHint: true },
  inputSchema: {
    type: "object",
    properties: {
      command: { type: "string", description: "Команда для /bin/sh -c" },
      timeout_seconds: { type: "integer", description: "Время на выполнение, 5..900 с" },
    },
    required: ["command"],
  },
};

const WORKSPACE_NOTE =
  "Рабочая папка выше — отдельная постоянная папка этого чата, подготовленная Velquin. Новые результаты создавай здесь. Это не существующий пользовательский проект: если просят изменить конкретный существующий проект, уточни его через velquin_question. Не ищи другие проекты в домашнем каталоге.";

function greetingName(user: Record<string, unknown> | null): string {
  const pick = (v: unknown) => (typeof v === "string" && v.trim() ? v.trim() : null);
  return (
    pick(user?.preferredName) ??
    pick(user?.name)?.split(/\s+/)[0] ??
    pick(user?.email)?.split("@")[0] ??
    "Velquin"
  );
}

function useWorkingFolder(account: string | null, chatId: string, projectPath: string | null) {
  const [state, setState] = useState<{ chatId: string; path: string | null; error: string | null; pending: boolean }>({
    chatId,
    path: null,
    error: null,
    pending: false,
  });
  useEffect(() => {
    if (projectPath) {
      setState({ chatId, path: projectPath, error: null, pending: false });
      return;
    }
    const ensure = member("chatWorkspaceEnsure");
    if (!account || !ensure) {
      setState({ chatId, path: null, error: null, pending: false });
      return;
    }
    let live = true;
    setState({ chatId, path: null, error: null, pending: true });
    Promise.resolve(ensure(account, chatId))
      .then((r: unknown) => {
        const path = typeof r === "string" ? r : typeof (r as { path?: unknown })?.path === "string" ? (r as { path: string }).path : null;
        if (live) setState({ chatId, path, error: null, pending: false });
      })
      .catch(() => {
        if (live)
          setState({
            chatId,
            path: null,
            error: "Не удалось подготовить папку чата. Выберите папку проекта или повторите открытие чата.",
            pending: false,
          });
      });
    return () => {
      live = false;
    };
  }, [account, chatId, projectPath]);
  return state.chatId === chatId ? state : { chatId, path: null, error: null, pending: true };
}

export function ChatView({ AnswerBody = PlainAnswerBody }: { AnswerBody?: ComponentType<AnswerBodyProps> }) {
  const { accountKey, user } = useAuth();
  const { settings, runtimeUrl } = useSettings();
  const { activeChatId, activeChatSession, commitChatSession, updateChatSession, projects } = useChatList();
  const models = useModels(runtimeUrl, settings);
  const memory = getSettingPath(settings, "capabilities.chatMemory") !== false;
  const key = memory && accountKey ? messageKey(accountKey, activeChatId) : null;
  const controller = controllers.get(key, activeChatId, () => new ChatSessionController(key, activeChatId));
  const state = useSyncExternalStore(controller.subscribe, controller.getState);

  const [prefs, setPrefs] = useState(() => readPreferences(accountKey, activeChatId));
  useEffect(() => setPrefs(readPreferences(accountKey, activeChatId)), [accountKey, activeChatId]);
  const model: ModelEntry | null = models.models.find((m) => m.id === prefs.modelId) ?? null;
  // media generators and service models do not chat
  const pickerModels = useMemo(
    () => models.models.filter((m) => modelProfile(m.name, m.provider, m.mode).agent),
    [models.models],
  );

  const project = projects.find((p) => p.id === activeChatSession?.projectId) ?? null;
  const projectPath = (activeChatSession?.worktreePath as string | null | undefined) ?? project?.path ?? null;
  const folder = useWorkingFolder(accountKey, activeChatId, projectPath);

  const limits = useMemo(
    () =>
      model
        ? chatLimits(
            {
              provider: model.provider,
              nativeWindow: model.context_size,
              modelContextSize: model.context_size,
              settingContextLength: getSettingPath(settings, "runtime.contextLength") as number | null,
              declaredMaxOutput: model.max_output,
            },
            model.name,
          )
        : null,
    [model, settings],
  );

  // the account change or leaving the chat view ends what waits for the user
  useEffect(() => {
    approvalQueue.cancelWhere((p) => p.account !== (accountKey ?? ""));
  }, [accountKey]);
  useEffect(() => () => approvalQueue.cancelAll(), []);

  const title = activeChatSession?.title ?? "Новый чат";
  const notify = getSettingPath(settings, "notifications.responseComplete") === true;
  const classify = getSettingPath(settings, "code.classifySessions") !== false;
  const chatId = activeChatId;
  const sessionExists = !!activeChatSession;
  controller.onSettled = (messages) => {
    if (classify && sessionExists) updateChatSession(chatId, { state: runState(messages) }, { touch: false });
  };
  controller.onAnswer = (m) => {
    if (m.isCancelled) return;
    const content = m.isError
      ? { title: "Не удалось получить ответ", body: m.errorMessage }
      : { title: "Ответ готов", body: plainAnswer(m.content).slice(0, 160) };
    void desktopNotifications()
      .sendWhenAway(notify, content, m.isError ? "error" : "answer")
      .catch(() => false);
  };
  const live = useRef({ prefs, accountKey, title });
  live.current = { prefs, accountKey, title };

  const turnInputs = useCallback(
    (signalFolder: string | null): TurnInputs | null => {
      if (!model || !limits) return null;
      const local = LOCAL_KINDS.has(model.provider);
      const profile = modelProfile(model.name, model.provider, model.mode);
      const tools = signalFolder && model.provider !== "codex" ? [RUN_COMMAND] : [];
      const abort = new AbortController();
      const executor = createToolExecutor(
        {
          queue: approvalQueue,
          bridge: () => ({
            projectAuthorizeCommand: member("projectAuthorizeCommand"),
            projectAuthorizeJob: member("projectAuthorizeJob"),
            projectRunCommand: member("projectRunCommand"),
            projectReadFile: member("projectReadFile"),
          }),
          mode: () => live.current.prefs.permission,
          rules: () => readToolRules(live.current.accountKey),
          saveRules: (r) => saveToolRules(live.current.accountKey, r),
          account: () => live.current.accountKey,
          chatTitle: () => live.current.title,
          handlers: new Map(),
          builtInServers: new Set(["velquin-project", "velquin-web", "velquin-memory", "velquin-mail"]),
          notifyPermission: (p) =>
            void desktopNotifications()
              .sendWhenAway(notify, { title: "Нужно ваше разрешение", body: p.hostCommand?.command ?? p.entry.mcpName }, "permission")
              .catch(() => false),
        },
        { signal: abort.signal, projectPath: signalFolder, chatId: activeChatId },
      );
      const byName = new Map(tools.map((t) => [t.mcpName, t]));
      return {
        client: modelClient(runtimeUrl),
        historyCharBudget: limits.historyBudget,
        systemPrompts: signalFolder
          ? ["Рабочая папка: " + signalFolder, ...(projectPath ? [] : [WORKSPACE_NOTE])]
          : [],
        turn: {
          model: model.id,
          provider: model.provider,
          baseUrl: model.baseUrl ?? (model.provider === "quorvanta" ? runtimeUrl : null),
          apiKey: model.apiKey ?? null,
          keyBases: [model.catalogBaseUrl, model.baseUrl],
          contextSize: limits.window,
          contextMode: limits.contextMode,
          max_tokens: limits.outputCap,
          temperature: local || profile.temperature === "supported" ? 0.7 : undefined,
          transport: profile.transport,
          outputField: profile.outputField,
          supportsTools: tools.length > 0,
          tools: tools.map((t) => ({ name: t.mcpName, description: t.description ?? "", parameters: t.inputSchema ?? {} })),
        },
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
    },
    [model, limits, runtimeUrl, activeChatId, projectPath, notify],
  );

  const [errors, setErrors] = useState<string[]>([]);
  useEffect(() => setErrors([]), [activeChatId]);

  const send = (text: string): boolean => {
    if (state.isStreaming) return false;
    if (folder.pending && !projectPath && member("chatWorkspaceEnsure")) {
      setErrors((e) => [...e, "Подготавливается рабочая папка чата. Повторите отправку через несколько секунд."]);
      return false;
    }
    if (folder.error) {
      setErrors((e) => [...e, folder.error!]);
      return false;
    }
    const inputs = turnInputs(folder.path);
    if (!inputs) {
      setErrors((e) => [
        ...e,
        models.error
          ? `Модель не выбрана. Runtime сообщает: ${models.error}`
          : "Модель не выбрана. Проверьте Runtime, Ollama, LM Studio или подключите провайдера в настройках.",
      ]);
      return false;
    }
    if (memory) {
      const current = activeChatSession?.title;
      const patch: Record<string, unknown> = { permission: prefs.permission, modelId: model?.id ?? null };
      if (!current || current === "Новый чат") patch.title = titleFrom(text) || "Новый чат";
      commitChatSession(activeChatId, patch);
    }
    void controller.send(text, inputs);
    return true;
  };

  const choose = (id: string) => {
    writePreferences(accountKey, activeChatId, { modelId: id });
    setPrefs((p) => ({ ...p, modelId: id }));
    if (activeChatSession) updateChatSession(activeChatId, { modelId: id }, { touch: false });
  };
  const setMode = (m: AccessMode) => {
    writePreferences(accountKey, activeChatId, { permission: m });
    setPrefs((p) => ({ ...p, permission: m }));
  };

  const empty = !state.messages.length && !state.loading;
  const blocked = limits?.guard?.level === "block" ? limits.guard.text : null;
  const errorsShown = [...errors, ...(state.error && !state.isStreaming ? [] : [])];
  return (
    <div className={`chat-view${empty ? " empty" : ""}`} data-testid="chat-view">
      {empty ? <h2 className="chat-greeting">{`${greetingName(user as Record<string, unknown> | null)}, чем займемся?`}</h2> : null}
      {!empty ? (
        <MessageList
          messages={state.messages}
          streamingId={state.streamingId}
          loading={state.loading}
          AnswerBody={AnswerBody}
          onRetry={(userId) => void controller.retry(userId, turnInputs(folder.path))}
        />
      ) : null}
      {state.error && !state.isStreaming ? (
        <div className="chat-controller-error" role="status">
          {state.error}
        </div>
      ) : null}
      {limits?.guard ? <div className={`chat-guard ${limits.guard.level}`}>{limits.guard.text}</div> : null}
      <Composer
        streaming={state.isStreaming}
        disabledReason={blocked}
        onSend={send}
        onStop={() => controller.stop()}
        mode={prefs.permission}
        onMode={setMode}
        errors={errorsShown}
        picker={<ModelPicker models={pickerModels} value={prefs.modelId} status={models.status} onChange={choose} onRefresh={models.refresh} />}
      />
      <ApprovalDialog queue={approvalQueue} activeChatId={activeChatId} />
    </div>
  );
}
