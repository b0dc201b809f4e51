// The main chat screen: messages, composer, model picker and the approval dialog.
import { countAnswer } from "../context/usage";
import { useCallback, useEffect, useMemo, useRef, useState, type ComponentType } from "react";
import { createPortal, flushSync } from "react-dom";
import { useAuth, useChatListActions, useChatListPick, useNotices, useSettings, useShell, type ChatListView } from "../context/AppContext";
import { newChatId, type ChatSession } from "../chat/session/chatSessions";
import { errorText, member } from "../bridge/bridge";
import { getSettingPath } from "../settings/settings";
import { LOCAL_KINDS } from "../model/limits";
import { useChatLimits } from "../model/useChatLimits";
import { WindowBanner } from "../model/WindowBanner";
import type { ModelEntry } from "../model/modelList";
import { modelProfile } from "../model/profiles";
import { AUTO_COMPACTION_FAILED, ChatSessionController, controllers, STEER_ATTACHMENTS, type SessionState, type TurnInputs } from "../chat/session/sessionController";
import { chatTurnInputs } from "../chat/session/turnSetup";
import { afterFirstWord } from "../chat/session/firstWord";
import { chatStore, messageKey, type ChatMessages } from "../chat/session/chatStore";
import { branchChat, chatMarkdown, exportFileName, isFindShortcut, lastAnswer, movedToProject, saveChatMarkdown } from "../chat/session/chatActions";
import { ChatMenu } from "../chat/ChatMenu";
import { warmMarkdown } from "../chat/messages/markdown";
import { warmMessageList } from "../chat/messages/warmList";
import { agentQuestions, type QuestionPick } from "../chat/messages/questions";
import { NOTHING_TO_COMPACT } from "../chat/session/compaction";
import { firstMessageTitle, plainAnswer, type ChatMessage } from "../chat/session/history";
import { classifyRun } from "../chat/session/runStates";
import { useApprovalWaiting, useOpenChatAttention, useStartClassification } from "../chat/session/useAttention";
import { desktopNotifications } from "../notifications/desktopNotifications";
import { readPreferences, writePreferences } from "../chat/session/chatPreferences";
import { PlainAnswerBody, type AnswerBodyProps } from "../chat/messages/MessageList";
import { Composer, ModelPicker, ReasoningPicker } from "../chat/composer/Composer";
import { dictationPort } from "../chat/composer/dictation";
import { skillPrompt, useSkills, type SkillChoice } from "../chat/composer/skills";
import { useProjectContext } from "../chat/session/useProjectContext";
import { isVisible } from "../chat/composer/modelVisibility";
import { useVisibility } from "../chat/composer/useVisibility";
import { reasoningControl, refusedReasoning, storedLevel, storeLevel, type EffortRefusal, type Level } from "../chat/composer/reasoning";
import { modelClient, useModels } from "../chat/composer/useModels";
import { ApprovalQueue } from "../chat/approvals/queue";
import { ApprovalDialog } from "../chat/approvals/ApprovalDialog";
import { useWaitingNotices } from "../chat/approvals/useWaitingNotices";
import type { ApprovalPayload } from "../chat/approvals/toolExecutor";
import type { AccessMode } from "../chat/approvals/policy";
import { AnswerContextValue, ChatAnswer, type AnswerContext } from "../chat/messages/ChatAnswer";
import type { OutputLimits } from "../chat/messages/failure";
import {
  analyseImages, apiText, AttachmentStrip, DropOverlay, dropHandlers, findLocalVisionModels, ImageDialog, imageChoiceAtSend, sameImageSet,
  draftKey, useAttachments, userContentForModel, visibleText, visionConfirmed, IMAGE_SET_CHANGED, type Attachment, type ImageDescription,
  type LocalVisionModel, pastedText, noErrors,
} from "../chat/composer/attachments";
import { routeKey } from "../model/modelClient";
import type { CodexQuestion } from "../model/codex";
import { LAYOUT_EVENT, readLayout, sourceTarget, Workbench, useWorkingFolder, type SideChatControls, type SideChatOptions, type SideTarget } from "../chat/panel";
import { SummaryEntries, useSummaryPinned, type SummaryMessage } from "../chat/summary";
import { diagnosticsOn, LimitsDialog, normaliseStored, useLimitResume } from "../chat/limits";
import type { CollectedItem } from "../chat/summary";
import { kernelRunClientFor, kernelScope, researchPackage, resultAction, warmTurnRules, whenPageIdle, whenQuiet, type KernelBridge } from "../agent/agent";
import { codexMcpBridgeOf, codexToolBridge } from "../tools/codex/codexToolBridge";
import { approvalView, codexApprovalBridgeOf, codexApprovals } from "../tools/codex/codexApprovals";
import { orbSignal } from "../orb/orbSignal";
import type { OrbMode } from "../orb/sceneRules";
import { CodexApprovalDialog } from "../tools/codex/CodexApprovalDialog";
import { ChatContextRing, ChatFigure, ChatFindBar, chatFacts, chatSourcesPick, ChatSummary, ChatTurns, EmptyChatFailure, sameJson } from "./ChatViewParts";
import { sameFields, useShown } from "../chat/session/useShown";
import "../chat/chat.css";

/** Approvals of every chat wait in one queue; only one dialog is on screen. */
export const approvalQueue = new ApprovalQueue<ApprovalPayload>();



function greetingName(user: Record<string, unknown> | null): string {
  const pick = (v: unknown) => (typeof v === "string" && v.trim() ? v.trim() : null);
  return (
    pick(user?.preferredName) ??
    pick(user?.name)?.split(/\s+/)[0] ??
    pick(user?.email)?.split("@")[0] ??
    "Velquin"
  );
}

/** Where the chat's window size comes from, as far as it is known. */
function windowSource(model: ModelEntry, contextMode: string): string | null {
  if (contextMode === "manual") return "Задано пользователем";
  if (!model.context_size) return null;
  return LOCAL_KINDS.has(model.provider) ? "По спецификации модели" : "Окно по данным провайдера";
}

// work done ahead for the chat's first send, in the page's quiet moments
const quietly = (use: () => void) => whenQuiet(use, (run) => whenPageIdle(run, 2000));

const routeKeyOf = (model: ModelEntry) => routeKey(model.provider, model.id);

const tooLong = (length: number, budget: number) =>
  `Сообщение не помещается в окно модели (${length} символов, помещается около ${budget}): сократите его, приложите текст файлом или выберите модель с окном побольше.`;

const NO_MODEL_CHOSEN = "Модель не выбрана: выберите её кнопкой «Выбрать модель» под полем ввода.";
const NO_MODEL_FOUND = "Моделей не найдено: запустите Ollama или LM Studio с моделью или подключите провайдера в настройках, затем выберите модель кнопкой «Выбрать модель».";

const pickActiveId = (v: ChatListView) => v.activeChatId;
const pickProjects = (v: ChatListView) => v.projects;
const pickChatIds = (v: ChatListView) => v.chatSessions.map((c) => c.id);
// the chats that exist, whatever their order
const sameIds = (a: string[], b: string[]) => {
  if (a.length !== b.length) return false;
  const known = new Set(a);
  return b.every((id) => known.has(id));
};
// the open chat's entry as far as the screen shows it; the list's order and times are not among it
const pickShownChat = (v: ChatListView) => {
  const s = v.activeChatSession;
  return s ? { title: s.title, projectId: s.projectId, worktreePath: s.worktreePath, pinned: s.pinned } : null;
};
const sameShownChat = (a: ReturnType<typeof pickShownChat>, b: ReturnType<typeof pickShownChat>) => (a && b ? sameFields(a, b) : a === b);

/**
 * What the open chat does with the whole list: a first classification of the account's chats, and the
 * open chat's marker that its stored state and time decide. It renders with every change of the list,
 * the chat screen around it does not.
 */
function ChatListWatch(props: { account: string | null; chatId: string; controller: ChatSessionController; ready: boolean; classify: boolean }) {
  const { updateChatSession } = useChatListActions();
  const sessions = useChatListPick(pickSessions);
  const open = useChatListPick(pickOpen);
  useStartClassification(props.account, sessions, props.classify, (id, patch) => updateChatSession(id, patch, { touch: false }));
  useOpenChatAttention(props.account, open, props.chatId, props.controller, props.ready);
  return null;
}
const pickSessions = (v: ChatListView) => v.chatSessions;
const pickOpen = (v: ChatListView): ChatSession | null => v.activeChatSession;

export function ChatView({ AnswerBody = ChatAnswer }: { AnswerBody?: ComponentType<AnswerBodyProps> }) {
  const { accountKey, user, ensureFreshAuthSession } = useAuth();
  const { settings, runtimeUrl } = useSettings();
  const list = useChatListActions();
  const { commitChatSession, updateChatSession } = list;
  // a send moves the chat in the list and touches it: the screen renders again only for what it shows of it
  const activeChatId = useChatListPick(pickActiveId);
  const activeChatSession = useChatListPick(pickShownChat, sameShownChat);
  const projects = useChatListPick(pickProjects);
  const { notify: toast } = useNotices();
  const { setSettingsSection, setActiveView, workShell } = useShell();
  const models = useModels(runtimeUrl, settings);
  const memory = getSettingPath(settings, "capabilities.chatMemory") !== false;
  const key = memory && accountKey ? messageKey(accountKey, activeChatId) : null;
  const controller = controllers.get(key, activeChatId, () => new ChatSessionController(key, activeChatId));
  useEffect(() => {
    warmTurnRules(quietly);
    quietly(warmMarkdown);
    quietly(() => warmMessageList(AnswerBody));
  }, []);

  const [prefs, setPrefs] = useState(() => readPreferences(accountKey, activeChatId));
  useEffect(() => setPrefs(readPreferences(accountKey, activeChatId)), [accountKey, activeChatId]);
  const model: ModelEntry | null = models.models.find((m) => m.id === prefs.modelId) ?? null;
  // until the kernel's runs are laid over the messages an answer whose run was working when the chat
  // was saved is shown live, not stopped; a chat whose model is gone lays nothing over it
  const restoreComing = !!accountKey && !!key && (!!model || models.status === "checking");
  // the screen renders again for what it shows itself; the messages' own parts read them
  const pickFacts = useCallback((s: SessionState) => chatFacts(s, restoreComing), [restoreComing]);
  const state = useShown(controller, pickFacts, sameFields);
  const visibility = useVisibility(accountKey);
  // media generators and service models do not chat; hidden cloud models stay out of the picker
  const pickerModels = useMemo(
    () => models.models.filter((m) => modelProfile(m.name, m.provider, m.mode).agent && isVisible(m, visibility)),
    [models.models, visibility],
  );
  const reasoning = useMemo(() => reasoningControl(model), [model]);
  const [level, setLevel] = useState<Level>(() => storedLevel(model));
  const modelKey = model ? `${model.provider}:${model.id}` : "";
  useEffect(() => setLevel(storedLevel(model)), [modelKey]); // eslint-disable-line react-hooks/exhaustive-deps
  // a provider that refused the level turns the control off for that model until it or the level changes
  const [refusal, setRefusal] = useState<EffortRefusal | null>(null);
  const shown = useMemo(() => refusedReasoning(reasoning, level, modelKey, refusal), [reasoning, level, modelKey, refusal]);
  const chooseLevel = (l: Level) => {
    if (model) storeLevel(model, l);
    setLevel(l);
    setRefusal(null);
  };

  const project = projects.find((p) => p.id === activeChatSession?.projectId) ?? null;
  const projectPath = (activeChatSession?.worktreePath as string | null | undefined) ?? project?.path ?? null;
  const folder = useWorkingFolder(accountKey, activeChatId, projectPath);
  const projectFiles = useProjectContext(folder.path, (m) => toast("Не удалось прочитать AGENTS.md", m, "error"), accountKey);
  const skills = useSkills(projectPath);

  const { limits, banner: windowBanner, increase: increaseWindow } = useChatLimits(model, settings, modelClient(runtimeUrl), activeChatId);

  // a chat that has tabs in its panel is a chat of the list, even before its first message
  useEffect(() => {
    const check = () => {
      const layout = readLayout(accountKey, activeChatId);
      if (!activeChatSession && (layout.sideTabs.length || layout.bottomTabs.length)) commitChatSession(activeChatId, { title: "Новый чат" });
    };
    check();
    window.addEventListener(LAYOUT_EVENT, check);
    return () => window.removeEventListener(LAYOUT_EVENT, check);
  }, [accountKey, activeChatId, activeChatSession, commitChatSession]);

  // the account change or leaving the chat view ends what waits for the user
  useEffect(() => {
    approvalQueue.cancelWhere((p) => p.account !== (accountKey ?? ""));
  }, [accountKey]);
  useEffect(() => () => approvalQueue.cancelAll(), []);
  // while the chat talks with Codex, Codex's tool requests are answered with this chat's tools
  const codexLoan = useRef<(() => void) | null>(null);
  // a chat's Codex turn asks through the chat's own controller; the chat's next message answers it
  const onCodexQuestion = (storageKey: string | null, forChatId: string) => (q: CodexQuestion) => controllers.codexAsked(storageKey, forChatId, q);
  const codexChat = model?.provider === "codex";
  useEffect(() => {
    // Codex asks for tools for any of its threads; with no Codex chat lending them it hears so at once
    codexToolBridge.install(codexMcpBridgeOf(window.velquinDesktop));
    if (!codexChat) return;
    return () => {
      codexLoan.current?.();
      codexLoan.current = null;
    };
  }, [codexChat]);

  const title = activeChatSession?.title ?? "Новый чат";
  const notify = getSettingPath(settings, "notifications.responseComplete") === true;
  const classify = getSettingPath(settings, "code.classifySessions") !== false;
  const chatId = activeChatId;
  const sessionExists = !!activeChatSession;
  controller.onSettled = (messages) => {
    if (classify && sessionExists) updateChatSession(chatId, { state: classifyRun(messages) }, { touch: false });
  };
  const classifyStart = classify && memory;
  const attentionReady = !state.loading && state.hasMessages;
  useApprovalWaiting(approvalQueue);
  useWaitingNotices(approvalQueue, codexApprovals);
  controller.onEffortRefused = (r) => setRefusal({ modelKey: `${r.provider}:${r.model}`, level: (r.level ?? "auto") as Level });
  controller.onAnswer = (m) => {
    if (m.isCancelled) return;
    countAnswer(model?.provider, !!m.isError);
    const question = agentQuestions(m.agentRun).find((q) => q.state === "pending");
    const content = m.isError
      ? { title: "Не удалось получить ответ", body: m.errorMessage }
      : question
        ? { title: "Вопрос агента", body: question.text.slice(0, 160) }
        : { title: "Ответ готов", body: plainAnswer(m.content).slice(0, 160) };
    void desktopNotifications()
      .sendWhenAway(notify, content, m.isError ? "error" : "answer")
      .catch(() => false);
  };
  const live = useRef({ prefs, accountKey, title, modelId: model?.id ?? null, mailBinding: "", folder: folder.path });
  live.current = { prefs, accountKey, title, modelId: model?.id ?? null, mailBinding: JSON.stringify([accountKey, model?.provider, model?.id, model?.baseUrl]), folder: folder.path };
  const notifyLive = useRef(notify);
  notifyLive.current = notify;
  useEffect(() => {
    codexApprovals.install(codexApprovalBridgeOf(window.velquinDesktop), (request) => {
      const view = approvalView(request);
      void desktopNotifications()
        .sendWhenAway(notifyLive.current, { title: "Нужно ваше разрешение", body: view.command ?? view.reason }, "permission")
        .catch(() => false);
    });
  }, []);

  const turnInputs = useCallback(
    (signalFolder: string | null, side?: SideTarget, outputCap?: number): TurnInputs | null =>
      chatTurnInputs(
        {
          model, limits, runtimeUrl, activeChatId, projectPath, notify, key, accountKey, reasoning, level, refused: shown.refused, settings, memory,
          projectFiles, skills, live, codexLoan, queue: approvalQueue, onCodexQuestion,
          designToken: async () => (user ? ((await ensureFreshAuthSession())?.token ?? null) : null),
        },
        signalFolder, side, outputCap,
      ),
    [model, limits, runtimeUrl, activeChatId, projectPath, notify, key, accountKey, reasoning, level, shown.refused, settings, memory, projectFiles, skills, user, ensureFreshAuthSession],
  );

  // the kernel's controls over the runs of a chat (the main one or a side chat), its scope bound in
  const controlsFor = useCallback(
    (forChatId: string, storageKey: string | null): SideChatControls | null => {
      const client = kernelRunClientFor(window.velquinDesktop as KernelBridge | undefined);
      const scope = kernelScope(storageKey ? accountKey : null, forChatId);
      if (!client || !scope) return null;
      return {
        snapshot: (runId) => client.command({ command: "Snapshot", scope, runId }),
        command: (command, fields) => client.command({ ...fields, command, scope }),
        resultAction: (message, command, fields) => resultAction(client, scope, forChatId, message, command, fields),
        researchPackage: (message, packageId) => researchPackage(client, scope, forChatId, { agentRun: message.agentRun }, packageId),
        cancelChat: () => client.cancelChat(scope, forChatId),
      };
    },
    [accountKey],
  );
  const controls = useMemo(() => controlsFor(activeChatId, key), [controlsFor, activeChatId, key]);
  const binding = useMemo(
    () => ({ provider: model?.provider ?? "", model: model?.id, baseUrl: model?.baseUrl, modelSourceUrl: model?.catalogBaseUrl }),
    [model],
  );
  const answerContext = useMemo<AnswerContext>(
    () => ({
      account: accountKey,
      resultAction: (id, command, fields) => controller.resultAction(id, command, fields, controls),
      researchPackage: (id, packageId) => controller.researchPackage(id, packageId, controls),
      snapshot: controls ? (runId) => controls.snapshot(runId) : undefined,
      kernel: controls?.command,
      approvals: { subscribe: (fn) => approvalQueue.subscribe(fn), waiting: () => approvalQueue.current?.payload.chatId === activeChatId },
      phase: controller.phaseSource,
    }),
    [accountKey, controller, controls, activeChatId],
  );
  const outputLimits = useMemo<OutputLimits | null>(
    () => (limits ? { outputCap: limits.outputCap, window: limits.window, modelMax: model?.max_output ?? null } : null),
    [limits, model],
  );
  const sideChat = useMemo<SideChatOptions>(
    () => ({
      memory,
      projectPath,
      mode: prefs.permission,
      binding,
      inputsFor: (sideFolder: string | null, side: SideTarget) => turnInputs(sideFolder, side, side.outputCap),
      controlsFor,
      AnswerBody,
      outputLimits,
    }),
    [memory, projectPath, prefs.permission, binding, turnInputs, controlsFor, AnswerBody, outputLimits],
  );

  const [errors, setErrors] = useState<string[]>([]);
  useEffect(() => setErrors(noErrors), [activeChatId]);
  const [questionPick, setQuestionPick] = useState<QuestionPick | null>(null);
  const limitResume = useLimitResume({
    controller,
    stopped: state.limitStopped,
    inputs: () => turnInputs(folder.path),
    binding,
    snapshot: (runId) => (controls ? controls.snapshot(runId) : Promise.reject(new Error("Агентное ядро недоступно для этого ответа."))),
    onError: (text) => setErrors((e) => [...e, text]),
  });
  // once per opened chat: the kernel's saved runs are laid over the stored messages. A live run goes
  // on only in the folder it started in, so its chat's folder must be known first: a folder still
  // being prepared is not "no folder"
  const restored = useRef(new WeakSet<object>());
  const canRestore = !state.loading && !!model && !!accountKey && !!key && !folder.pending;
  // an answer whose run was working when the chat was saved is live until the kernel's word: the
  // composer offers to refine it and to stop it, as it will once the run streams here again
  const restoring = restoreComing && (state.resumingId !== null || (state.isStreaming && controller.takingBack));
  // the chat's tools are made ready for its first send once its turn can be built: once per chat,
  // model and folder, since warming again would only walk what is ready
  const warmed = useRef<string | null>(null);
  const warmKey = model && model.provider !== "codex" && !folder.pending ? JSON.stringify([activeChatId, model.id, folder.path]) : null;
  useEffect(() => {
    if (warmKey === null || warmed.current === warmKey) return;
    warmed.current = warmKey;
    quietly(() => turnInputs(folder.path)?.agent?.warm?.(quietly));
  }, [warmKey, turnInputs, folder.path]);
  useEffect(() => {
    if (!canRestore || restored.current.has(controller)) return;
    restored.current.add(controller);
    void controller.restoreRuns(turnInputs(folder.path), turnInputs);
  }, [canRestore, controller, turnInputs, folder.path]);
  const draft = useAttachments(accountKey, activeChatId);
  // an accepted send clears the error lists only when they hold something: a setter given the same
  // empty list still runs this whole screen once more, just as the turn's run is told to the chat
  const shownErrors = useRef<[string[], string[]]>([errors, draft.errors]);
  shownErrors.current = [errors, draft.errors];
  const [pendingSkill, setPendingSkill] = useState<SkillChoice | null>(null);
  useEffect(() => setPendingSkill(null), [activeChatId]);
  const [dragOver, setDragOver] = useState(false);
  const [pinned] = useSummaryPinned();
  const [summaryOpen, setSummaryOpen] = useState(pinned);
  const [imageAsk, setImageAsk] = useState<{ text: string; ids: string[] } | null>(null);
  // the local vision models offered while the image dialog is open, each confirmed by its own information
  const [localVision, setLocalVision] = useState<LocalVisionModel[] | null>(null);
  useEffect(() => {
    if (!imageAsk) return;
    const abort = new AbortController();
    setLocalVision(null);
    void findLocalVisionModels(models.models, modelClient(runtimeUrl), runtimeUrl, abort.signal).then((found) => {
      if (!abort.signal.aborted) setLocalVision(found);
    });
    return () => abort.abort();
    // the list is read once per opened dialog
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [imageAsk]);
  const [sentElsewhere, setSentElsewhere] = useState<{ text: string; n: number } | null>(null);
  // a send waiting for the vision model the user switched the answer to
  const [switchSend, setSwitchSend] = useState<{ text: string; ids: string[]; modelId: string; chatId: string } | null>(null);
  const [limitsOpen, setLimitsOpen] = useState(false);
  const openSource = (item: CollectedItem) =>
    window.dispatchEvent(new CustomEvent("velquin:open-side-pane", { detail: sourceTarget(item, projectPath) }));

  // a summary on request or before a send: the list says so while the model writes it
  const compacting = state.compacting ? (state.compactionProgress ?? "one") : null;
  // a sent message brings the chat to the top of the list, and names a new chat
  const commitSent = (text: string, attachments: Attachment[]) => {
    if (!memory) return;
    const current = list.current().activeChatSession?.title;
    const patch: Record<string, unknown> = { permission: live.current.prefs.permission, modelId: model?.id ?? null };
    if (!current || current === "Новый чат") patch.title = firstMessageTitle(text, attachments);
    commitChatSession(activeChatId, patch);
  };
  // the question card's answer goes to its question alone: the draft's files stay for a later message
  const answerQuestion = async (text: string, questionId: string): Promise<boolean> => {
    if (state.isStreaming || compacting) return false;
    commitSent(text, []);
    return controller.submit(text, turnInputs(folder.path), { answerQuestionId: questionId, inputsFor: turnInputs });
  };
  // the list asks every model source again: that waits for the answer, not the other way round
  const refreshModelsAfterFirstWord = () => afterFirstWord(controller, () => void models.refresh());
  const send = async (text: string, description?: ImageDescription, chosenIds?: string[]): Promise<boolean> => {
    const codexQuestion = controller.getState().codexQuestionId;
    if (codexQuestion !== null) {
      const answered = await controller.send(text, null, { answerQuestionId: codexQuestion, attachments: draft.attachments });
      if (!answered) setErrors((e) => [...e, controller.getState().error ?? ""].filter(Boolean));
      return answered;
    }
    // the run a reopened chat takes back streams here again in a moment: the message waits for it
    if (restoring) await controller.takenBack();
    // while the chat's kernel run is live, here or on another page, a message steers it
    const streaming = controller.isLive();
    if (streaming && controller.steerable()) {
      if (draft.attachments.length) {
        setErrors((e) => [...e, STEER_ATTACHMENTS]);
        return false;
      }
      const sent = await controller.steer(text);
      if (!sent) setErrors((e) => [...e, controller.getState().error ?? ""].filter(Boolean));
      return sent;
    }
    if (streaming || compacting || (imageAsk && !description)) return false;
    if (draft.reading.length) {
      setErrors((e) => [...e, "Файлы ещё читаются. Отправьте сообщение, когда они появятся над полем ввода."]);
      return false;
    }
    // a run stopped at its limits continues with raised ones, or after the dialog
    if (!draft.attachments.length) {
      const handled = await limitResume.continueAtLimit(text);
      if (handled !== null) return handled;
    }
    const lastMessage = controller.shownState().messages.at(-1);
    if (draft.attachments.length && agentQuestions(lastMessage?.agentRun).some((q) => q.state === "pending")) {
      setErrors((e) => [...e, "Ответьте на текущий вопрос текстом. Вложения можно отправить отдельным сообщением после продолжения задачи."]);
      return false;
    }
    // the folder is asked for before the image dialog, whose choice a refused send would lose
    if (folder.pending && !projectPath && member("chatWorkspaceEnsure")) {
      setErrors((e) => [...e, "Подготавливается рабочая папка чата. Повторите отправку через несколько секунд."]);
      return false;
    }
    if (folder.error) {
      setErrors((e) => [...e, folder.error!]);
      return false;
    }
    const images = draft.attachments.filter((a) => a.kind === "image");
    let direct = false;
    if (images.length && chosenIds && !sameImageSet(chosenIds, draft.attachments)) {
      setErrors((e) => [...e, IMAGE_SET_CHANGED]);
      return false;
    }
    if (images.length && !description) {
      try {
        const choice = model ? imageChoiceAtSend(draft.attachments, { ...model, routeKey: routeKeyOf(model) }) : { dialog: true as const };
        if (choice.dialog) {
          setImageAsk({ text, ids: images.map((a) => a.id) });
          return false;
        }
        direct = true;
      } catch (error) {
        setErrors((e) => [...e, error instanceof Error ? error.message : String(error)]);
        return false;
      }
    }
    // a message the model's window cannot hold is refused before it goes: it stays in the composer
    if (limits && text.length > limits.historyBudget) {
      setErrors((e) => [...e, tooLong(text.length, limits.historyBudget)]);
      return false;
    }
    // what the turn's first request carries from the folder is asked for first, so that its answers
    // are on their way while the page draws the new turn
    const baseInputs = turnInputs(folder.path);
    baseInputs?.agent?.prepare?.();
    // a new task first ends the run the chat left interrupted
    const ended = await controller.endBeforeSend(text, controls);
    if (ended === false) return false;
    const endedAssistantId = ended ?? undefined;
    // the chat moves up its list as the new turn is shown, and the list is stored before the turn's
    // records are: in a render of its own, whose effects store it at once
    const sentWith = draft.attachments;
    let committed = false;
    const onShown = () => {
      if (committed) return;
      committed = true;
      flushSync(() => commitSent(text, sentWith));
    };
    if (!baseInputs) {
      onShown();
      // the question stays in the chat with the reason as its answer; files wait in the draft
      const reason = pickerModels.length ? NO_MODEL_CHOSEN : NO_MODEL_FOUND;
      return controller.addLocalExchange(text.trim() || "Контекст добавлен", reason, { isError: true });
    }
    // the chosen skill rides on this request only
    const skill = pendingSkill;
    let skillMessage: string | null = null;
    if (skill) {
      try {
        skillMessage = await skillPrompt(skill, projectPath);
      } catch (error) {
        setErrors((e) => [...e, error instanceof Error ? error.message : String(error)]);
        return false;
      }
    }
    const turn = skillMessage ? { ...baseInputs, systemPrompts: [...baseInputs.systemPrompts, skillMessage] } : baseInputs;
    // only a sent skill is dropped: the setter alone, called at the turn's acceptance, runs the screen again
    const skillSent = () => skill && setPendingSkill((now) => (now === skill ? null : now));
    if (draft.attachments.length) {
      const ready = await draft.prepare(folder.path);
      if (!ready) return false;
      const api = apiText(ready, text.trim(), { toolsRegistered: !!turn.turn.supportsTools, description });
      let apiParts: ReturnType<typeof userContentForModel> | undefined;
      let vision: unknown;
      if (direct && model) {
        const routeKey = routeKeyOf(model);
        try {
          apiParts = userContentForModel({ text: api, attachments: ready }, { routeKey, vision: visionConfirmed(model) }, true);
        } catch (error) {
          setErrors((e) => [...e, error instanceof Error ? error.message : String(error)]);
          return false;
        }
        vision = { mode: "direct", modelId: model.id, modelName: model.name, routeKey };
      } else if (description) {
        vision = {
          mode: "description",
          source: description.source,
          modelId: description.modelId ?? model?.id ?? "",
          modelName: description.modelName ?? model?.name ?? "",
          imageIds: images.map((a) => a.id),
          text: description.text,
          ...(description.analysis ? { analysis: description.analysis } : {}),
        };
      }
      // a described image stays in the chat but goes to no model
      const kept: Attachment[] = ready;
      // a refused send keeps the draft: the user's text and files are not lost
      return controller.submit(text, turn, {
        endedAssistantId,
        inputsFor: turnInputs,
        onShown,
        displayText: visibleText(text.trim(), kept),
        apiText: api,
        attachments: kept,
        apiParts,
        vision,
        onAccepted: () => {
          draft.clear();
          skillSent();
          refreshModelsAfterFirstWord();
        },
      });
    }
    return controller.submit(text, turn, {
      endedAssistantId,
      inputsFor: turnInputs,
      onShown,
      onAccepted: () => {
        skillSent();
        refreshModelsAfterFirstWord();
      },
    });
  };

  useEffect(() => {
    if (!switchSend || switchSend.chatId !== activeChatId || model?.id !== switchSend.modelId) return;
    setSwitchSend(null);
    void send(switchSend.text, undefined, switchSend.ids).then((ok) => {
      if (ok) setSentElsewhere((prev) => ({ text: switchSend.text, n: (prev?.n ?? 0) + 1 }));
    });
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [switchSend, model?.id, activeChatId]);

  const summaryEntries = useRef<SummaryEntries | null>(null);
  summaryEntries.current ??= new SummaryEntries();
  const draftEntry = useMemo<SummaryMessage[]>(
    () => (draft.attachments.length ? [{ id: "draft", role: "user", content: "", attachments: draft.attachments, draft: true }] : []),
    [draft.attachments],
  );
  // the same sources keep the same list, so the side panel does not render again on every streamed frame
  const pickSources = useMemo(() => chatSourcesPick(summaryEntries.current!, draftEntry), [draftEntry]);
  const chatSources = useShown(controller, pickSources, sameJson);

  const chatIds = useChatListPick(pickChatIds, sameIds);
  const notice = useCallback((t: string, message: string) => toast(t, message, "error"), [toast]);

  const choose = (id: string) => {
    writePreferences(accountKey, activeChatId, { modelId: id });
    setPrefs((p) => ({ ...p, modelId: id }));
    if (activeChatSession) updateChatSession(activeChatId, { modelId: id }, { touch: false });
  };
  const setMode = (m: AccessMode) => {
    writePreferences(accountKey, activeChatId, { permission: m });
    setPrefs((p) => ({ ...p, permission: m }));
    // a turn started before the next render already runs in the new mode
    live.current = { ...live.current, prefs: { ...live.current.prefs, permission: m } };
  };

  const dictation = useMemo(() => dictationPort(), []);
  const [findOpen, setFindOpen] = useState(false);
  useEffect(() => setFindOpen(false), [activeChatId]);
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (!isFindShortcut(e)) return;
      e.preventDefault();
      setFindOpen(true);
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, []);
  const chatRoot = useRef<HTMLDivElement>(null);

  const canBranch = memory && !!accountKey && !state.isStreaming;
  const branchAt = async (index: number) => {
    if (!canBranch || !accountKey || index < 0) return;
    const { fields, messages } = branchChat(list.current().activeChatSession, controller.shownState().messages, index);
    const id = newChatId();
    if (!(await chatStore.writeChat(messageKey(accountKey, id), messages as ChatMessages))) {
      setErrors((e) => [...e, "Не удалось создать ветку чата."]);
      return;
    }
    commitChatSession(id, fields);
  };
  const branchRef = useRef((_messageId: string) => {});
  branchRef.current = (messageId) => void branchAt(controller.shownState().messages.findIndex((m) => m.id === messageId));
  const onBranch = useCallback((messageId: string) => branchRef.current(messageId), []);
  const retryRef = useRef((userId: string) => void controller.retry(userId, turnInputs(folder.path), undefined, controls));
  retryRef.current = (userId: string) => void controller.retry(userId, turnInputs(folder.path), undefined, controls);
  // one callback for the page's life keeps settled rows from rendering again on every streamed frame
  const onRetry = useCallback((userId: string) => retryRef.current(userId), []);
  const retryFailureRef = useRef((_userId: string, _answerId: string | null, _cap?: number) => {});
  retryFailureRef.current = (userId, answerId, cap) => void controller.retry(userId, turnInputs(folder.path, undefined, cap), answerId ?? undefined, controls);
  const onRetryFailure = useCallback((userId: string, answerId: string | null, cap?: number) => retryFailureRef.current(userId, answerId, cap), []);
  // an answer to a waiting question is an ordinary message; the turn's dispatch routes it to the run
  const sendRef = useRef<(text: string, questionId?: string) => Promise<boolean>>(async () => false);
  const onAnswer = useCallback((text: string, questionId: string) => sendRef.current(text, questionId), []);
  const onStopTask = useCallback(() => controller.stop(controls), [controller, controls]);
  const onFeedback = useCallback((id: string, value: "up" | "down") => controller.setFeedback(id, value), [controller]);
  const undoRef = useRef<(messageId: string) => Promise<boolean>>(async () => false);
  undoRef.current = (messageId) => (state.isStreaming ? Promise.resolve(false) : controller.undoFiles(messageId, turnInputs(folder.path)));
  const onUndo = useCallback((messageId: string) => undoRef.current(messageId), []);

  const exportChat = async () => {
    const name = exportFileName(title);
    const text = chatMarkdown(title, controller.shownState().messages);
    try {
      const save = member("saveDrawExport");
      if (save) {
        toast("Чат сохранён", await saveChatMarkdown(name, text, save));
        return;
      }
      const url = URL.createObjectURL(new Blob([text], { type: "text/markdown" }));
      const a = document.createElement("a");
      a.href = url;
      a.download = name;
      a.click();
      setTimeout(() => URL.revokeObjectURL(url), 1000);
      toast("Чат сохранён", "Загрузки" + " / " + name);
    } catch {
      toast("Не получилось сохранить чат", undefined, "error");
    }
  };
  const compactNow = async () => {
    if (compacting || state.isStreaming) return;
    const inputs = turnInputs(folder.path);
    if (!inputs) return;
    try {
      await controller.compact(null, inputs);
    } catch (error) {
      const message = error instanceof Error ? error.message : String(error);
      setErrors((e) => [...e, message === NOTHING_TO_COMPACT ? message : "Не удалось сжать историю: " + message]);
    }
  };
  const revealFolder = async (path: string) => {
    try {
      await member("projectReveal")!(path);
    } catch (error) {
      toast("Не удалось открыть папку", errorText(error), "error");
    }
  };
  const moveToWorktree = async (path: string) => {
    const made = (await member("projectCreateWorktree")!(path)) as { path?: unknown };
    if (typeof made?.path === "string") updateChatSession(chatId, { worktreePath: made.path }, { touch: false });
  };
  const copy = (text: string | null) => {
    if (text) void navigator.clipboard?.writeText(text).catch(() => undefined);
  };

  sendRef.current = (text: string, questionId?: string) => {
    // a plan approved with «Начать» is carried out in the auto mode
    if (prefs.permission === "plan" && text.trim() === "Начать") setMode("auto");
    return questionId === undefined ? send(text) : answerQuestion(text, questionId);
  };
  const waiting = useMemo(() => agentQuestions(state.waitingRun).find((q) => q.state === "pending") ?? null, [state.waitingRun]);
  const pickOption = (index: number) => waiting && setQuestionPick((p) => ({ questionId: waiting.id, index, n: (p?.n ?? 0) + 1 }));
  const empty = !state.hasMessages && !state.loading;
  const blocked = limits?.guard?.level === "block" ? limits.guard.text : null;
  // nothing answers until a model is chosen: Send waits and the hint points at the picker
  const noModel = models.checked && !model && !state.isStreaming ? (pickerModels.length ? NO_MODEL_CHOSEN : NO_MODEL_FOUND) : null;
  const errorsShown = [...errors, ...(state.error && !state.isStreaming ? [] : [])];
  const chat = (
    <div ref={chatRoot} className={`chat-view${empty ? " empty" : ""}`} data-testid="chat-view" {...dropHandlers((files) => void draft.add(files), setDragOver)}>
      <DropOverlay over={dragOver} />
      <ChatListWatch account={accountKey} chatId={activeChatId} controller={controller} ready={attentionReady} classify={classifyStart} />
      <div className="chat-bar">
        {!summaryOpen ? (
          <button type="button" className="btn small" onClick={() => setSummaryOpen(true)} data-testid="summary-toggle">
            Сводка чата
          </button>
        ) : null}
        {diagnosticsOn() ? (
          <button type="button" className="btn small" onClick={() => setLimitsOpen(true)}>
            Лимиты следующих задач
          </button>
        ) : null}
        <ChatMenu
          pinned={!!activeChatSession?.pinned}
          canBranch={canBranch && state.hasMessages}
          hasMessages={state.hasMessages}
          hasAnswer={state.hasAnswer}
          onRename={() => window.dispatchEvent(new CustomEvent("velquin:chat-action", { detail: { action: "rename" } }))}
          onPin={() => sessionExists && updateChatSession(chatId, { pinned: !activeChatSession?.pinned }, { touch: false })}
          onBranch={() => void branchAt(controller.shownState().messages.length - 1)}
          onExport={() => void exportChat()}
          onCopyChat={() => copy(chatMarkdown(title, controller.shownState().messages))}
          onCopyAnswer={() => copy(lastAnswer(controller.shownState().messages))}
          onArchive={() => sessionExists && updateChatSession(chatId, { archived: true }, { touch: false })}
          onSideChat={() => window.dispatchEvent(new CustomEvent("velquin:open-side-pane", { detail: { kind: "chat", chatId } }))}
          projects={sessionExists ? projects.filter((p) => p.id !== activeChatSession?.projectId).map((p) => ({ id: p.id, name: p.name })) : []}
          onMove={(projectId) => {
            const target = projects.find((p) => p.id === projectId);
            if (target && sessionExists) updateChatSession(chatId, movedToProject(target), { touch: false });
          }}
          onOpenFolder={folder.path && member("projectReveal") ? () => void revealFolder(folder.path!) : undefined}
          onOpenTerminal={folder.path ? () => window.dispatchEvent(new CustomEvent("velquin:open-side-pane", { detail: { kind: "terminal", chatId } })) : undefined}
        />
      </div>
      {findOpen && !empty ? (
        <ChatFindBar controller={controller} root={() => chatRoot.current?.querySelector<HTMLElement>(".chat-messages") ?? null} onClose={() => setFindOpen(false)} />
      ) : null}
      {summaryOpen ? (
        <ChatSummary
          controller={controller}
          entries={summaryEntries.current!}
          draftEntry={draftEntry}
          limits={limits}
          projectPath={projectPath}
          projectName={project?.name ?? null}
          onOpenChanges={() => window.dispatchEvent(new CustomEvent("velquin:open-side-pane", { detail: { kind: "changes" } }))}
          onOpenSources={() => window.dispatchEvent(new CustomEvent("velquin:open-side-pane", { detail: { kind: "sources" } }))}
          onOpenItem={openSource}
          onHide={() => setSummaryOpen(false)}
          onOpenFolder={folder.path && member("projectReveal") ? () => void revealFolder(folder.path!) : undefined}
          onWorktree={project?.path && sessionExists && member("projectCreateWorktree") ? () => moveToWorktree(project.path!) : undefined}
          onAttachFiles={(files) => void draft.add(files)}
        />
      ) : null}
      {limitsOpen ? (
        <LimitsDialog
          open
          budget={normaliseStored(prefs.executionBudget, model?.provider)}
          used={null}
          binding={{ provider: model?.provider ?? "", model: model?.id, baseUrl: model?.baseUrl, modelSourceUrl: model?.catalogBaseUrl }}
          onSave={async (record) => {
            if (!writePreferences(accountKey, activeChatId, { executionBudget: record })) throw new Error("Не удалось сохранить лимиты.");
            setPrefs((p) => ({ ...p, executionBudget: record }));
          }}
          onClose={() => setLimitsOpen(false)}
        />
      ) : null}
      {empty ? <h2 className="chat-greeting">{`${greetingName(user as Record<string, unknown> | null)}, чем займемся?`}</h2> : null}
      {!empty ? (
        <AnswerContextValue.Provider value={answerContext}>
          <ChatTurns
            controller={controller}
            restoreComing={restoreComing}
            outputLimits={outputLimits}
            AnswerBody={AnswerBody}
            onRetry={onRetry}
            onBranch={canBranch ? onBranch : undefined}
            onAnswer={onAnswer}
            onStopTask={onStopTask}
            onUndo={onUndo}
            onFeedback={onFeedback}
            onRetryFailure={onRetryFailure}
            questionPick={questionPick}
          />
        </AnswerContextValue.Provider>
      ) : null}
      {compacting ? (
        <div className="chat-compacting muted" role="status" data-testid="chat-compacting">
          {compacting === "one" ? (
            "Сжимаю историю — модель составляет сводку…"
          ) : (
            <>
              {"Сжимаю историю — часть"} {compacting.part} {"из"} {compacting.total}
            </>
          )}
        </div>
      ) : null}
      {empty ? <EmptyChatFailure controller={controller} restoreComing={restoreComing} outputLimits={outputLimits} onRetryFailure={onRetryFailure} /> : null}
      {state.error && state.error !== state.failureText && (!state.isStreaming || state.error.startsWith(AUTO_COMPACTION_FAILED)) ? (
        <div className="chat-controller-error" role="status">
          {state.error}
        </div>
      ) : null}
      <WindowBanner banner={windowBanner} onIncrease={increaseWindow} />
      {noModel ? (
        <div className="chat-controller-error" role="status" data-testid="no-model-hint">
          {noModel}
        </div>
      ) : null}
      <Composer
        streaming={state.isStreaming || state.followingId !== null || restoring}
        canSteer={restoring || state.codexQuestionId !== null}
        steerChat={controller}
        canResume={state.pausedRun || limitResume.atLimit}
        skills={skills}
        onSkill={(s) => setPendingSkill(s)}
        pendingSkill={pendingSkill}
        onDropSkill={() => setPendingSkill(null)}
        disabledReason={blocked ?? noModel}
        onSend={send}
        onStop={() => {
          orbSignal("cancel");
          void controller.stop(controls);
        }}
        questionOptions={waiting?.options.length ?? 0}
        onQuestionOption={pickOption}
        mode={prefs.permission}
        onMode={setMode}
        errors={[...errorsShown, ...draft.errors]}
        hasAttachments={draft.attachments.length > 0}
        onPasteFiles={(files) => {
          orbSignal("attached", files.length);
          void draft.add(files);
        }}
        onPasteText={(text) => {
          const pasted = pastedText(text);
          if (pasted.kind === "file") void draft.add([pasted.file]);
          if (pasted.kind === "refused") setErrors((e) => [...e, pasted.error]);
          return pasted.kind !== "inline";
        }}
        onChip={draft.addChip}
        dictation={dictation}
        draftKey={draftKey(accountKey, activeChatId)}
        onClearErrors={() => {
          const [own, drafts] = shownErrors.current;
          if (own.length) setErrors(noErrors);
          if (drafts.length) draft.clearErrors();
        }}
        sentElsewhere={sentElsewhere}
        figure={
          <ChatFigure
            controller={controller}
            mode={(getSettingPath(settings, "orb.mode") as OrbMode | undefined) ?? "working"}
            motion={getSettingPath(settings, "orb.motion") === "reduced" ? "reduced" : "system"}
            chatId={activeChatId}
            questionWaiting={!!waiting}
            modelId={prefs.modelId ?? null}
            projectPath={projectPath}
            queue={approvalQueue}
          />
        }
        attachments={
          <AttachmentStrip
            attachments={draft.attachments}
            errors={[]}
            busy={draft.busy}
            reading={draft.reading}
            onAdd={(files) => {
              orbSignal("attached", files.length);
              void draft.add(files);
            }}
            onRemove={draft.remove}
            onClearErrors={draft.clearErrors}
            onChip={draft.addChip}
            skills={skills}
            onSkill={(s) => setPendingSkill(s)}
            onPlugins={() => workShell.setService("plugins")}
          />
        }
        reasoning={<ReasoningPicker control={shown.control} value={shown.value} onChange={chooseLevel} />}
        contextRing={(draftChars) =>
          limits && model && !empty ? (
            <ChatContextRing
              controller={controller}
              window={limits.window}
              draftChars={draftChars}
              source={windowSource(model, limits.contextMode)}
              compacting={!!compacting}
              onCompact={() => void compactNow()}
            />
          ) : null
        }
        picker={
          <ModelPicker
            models={pickerModels}
            value={prefs.modelId}
            status={models.status}
            onChange={choose}
            onRefresh={models.refresh}
            onManage={() => {
              setSettingsSection("providers");
              setActiveView("settings");
            }}
          />
        }
      />
      {/* the chat's column is hidden while its side panel fills the view: the questions show all the same */}
      {createPortal(
        <>
          <ApprovalDialog queue={approvalQueue} activeChatId={activeChatId} />
          <CodexApprovalDialog approvals={codexApprovals} />
        </>,
        document.body,
      )}
      {limitResume.dialog}
      {imageAsk ? (
        <ImageDialog
          modelName={model?.name ?? "—"}
          visionModels={models.models.filter((m) => visionConfirmed(m)).map((m) => ({ id: m.id, name: m.name }))}
          localModels={localVision?.map((m) => ({ id: m.id, name: m.name })) ?? null}
          onCancel={() => setImageAsk(null)}
          onAnalyse={async (id, settings, signal) => {
            const vlm = localVision?.find((m) => m.id === id);
            if (!vlm || !sameImageSet(imageAsk.ids, draft.attachments)) throw new Error(IMAGE_SET_CHANGED);
            return analyseImages({
              model: vlm,
              images: draft.attachments,
              question: imageAsk.text,
              settings,
              client: modelClient(runtimeUrl),
              runtimeBase: runtimeUrl,
              signal,
            });
          }}
          onPassDescription={(d) => {
            const ask = imageAsk;
            setImageAsk(null);
            const description = { source: "local-vlm" as const, modelId: d.modelId, modelName: d.modelName, text: d.text, analysis: { ...d.analysis } };
            void send(ask.text, description, d.imageIds).then((ok) => {
              if (ok) setSentElsewhere((prev) => ({ text: ask.text, n: (prev?.n ?? 0) + 1 }));
            });
          }}
          onSwitch={(id) => {
            setSwitchSend({ text: imageAsk.text, ids: imageAsk.ids, modelId: id, chatId: activeChatId });
            setImageAsk(null);
            choose(id);
          }}
          onDescribe={(description) => {
            const ask = imageAsk;
            setImageAsk(null);
            void send(ask.text, { source: "user", text: description }, ask.ids).then((ok) => {
              if (ok) setSentElsewhere((prev) => ({ text: ask.text, n: (prev?.n ?? 0) + 1 }));
            });
          }}
        />
      ) : null}
    </div>
  );
  return (
    <Workbench account={accountKey} chatId={activeChatId} projectPath={folder.path} visible sources={chatSources} sideChat={sideChat} chatIds={chatIds} onNotice={notice}>
      {chat}
    </Workbench>
  );
}
