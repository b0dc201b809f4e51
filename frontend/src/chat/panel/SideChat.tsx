// The side chat tab: a conversation of its own beside the main chat, with the main chat's model,
// access and tools, and the same controller, composer and renderers.
import { useEffect, useMemo, useRef, useState, useSyncExternalStore, type ComponentType } from "react";
import { member } from "../../bridge/bridge";
import type { AccessMode } from "../approvals/policy";
import { Composer } from "../composer/Composer";
import { hasPausedRun } from "../session/chatActions";
import { readPreferences } from "../session/chatPreferences";
import { limitStoppedAnswer, useLimitResume, type Binding } from "../limits";
import { MessageList, type AnswerBodyProps } from "../messages/MessageList";
import { AnswerContextValue, type AnswerContext } from "../messages/ChatAnswer";
import { failureOf, type OutputLimits } from "../messages/failure";
import { FailureCard } from "../messages/FailureCard";
import { QuestionCard } from "../messages/QuestionCard";
import { agentQuestions } from "../messages/questions";
import { ChatSessionController, controllers, liveAnswerId, type RunControlsPort, type TurnInputs } from "../session/sessionController";
import { sideChatKey, type Tab } from "../../layout/layout";
import { firstUserText, sideChatId, sideChatTitle } from "./sideChat";
import { useWorkingFolder } from "./workingFolder";

/** Who a side chat's turn is for: its id, where its messages are kept and its own limits. */
export interface SideTarget {
  chatId: string;
  storageKey: string | null;
  executionBudget: unknown;
  /** The side chat's own title as it is now, for the approvals its tools ask. */
  title: () => string;
  /** A raised output cap for "Повторить с лимитом". */
  outputCap?: number;
}

export interface SideChatControls extends RunControlsPort {
  snapshot(runId: string): Promise<unknown>;
  /** Any kernel command of the chat's runs, the scope bound in. */
  command?(command: string, fields: Record<string, unknown>): Promise<unknown>;
}

/** What the main chat lends its side chats. */
export interface SideChatOptions {
  memory: boolean;
  /** The main chat's project folder; without one each side chat prepares a folder of its own. */
  projectPath: string | null;
  mode: AccessMode;
  binding: Binding;
  inputsFor: (folder: string | null, side: SideTarget) => TurnInputs | null;
  controlsFor: (chatId: string, storageKey: string | null) => SideChatControls | null;
  AnswerBody: ComponentType<AnswerBodyProps>;
  /** The main chat's output limits, which its side chats share. */
  outputLimits?: OutputLimits | null;
}

export function SideChat({ tabId, account, options, onTitle }: { tabId: string; account: string | null; options: SideChatOptions; onTitle?: (tabId: string, title: string) => void }) {
  const chatId = sideChatId(tabId);
  const key = options.memory && account ? sideChatKey(account, tabId) : null;
  const controller = controllers.get(key, chatId, () => new ChatSessionController(key, chatId));
  const state = useSyncExternalStore(controller.subscribe, controller.getState);
  const folder = useWorkingFolder(account, chatId, options.projectPath);
  const [errors, setErrors] = useState<string[]>([]);
  const first = firstUserText(state.messages);
  const title = first ? sideChatTitle(first) : "Боковой чат";
  const live = useRef({ options, folder: folder.path, title });
  live.current = { options, folder: folder.path, title };
  const inputsWith = useMemo(
    () => (outputCap?: number) =>
      live.current.options.inputsFor(live.current.folder, {
        chatId,
        storageKey: key,
        executionBudget: readPreferences(account, chatId).executionBudget,
        title: () => live.current.title,
        ...(outputCap ? { outputCap } : {}),
      }),
    [account, chatId, key],
  );
  const inputs = useMemo(() => () => inputsWith(), [inputsWith]);
  const controlsFor = options.controlsFor;
  const controls = useMemo(() => controlsFor(chatId, key), [controlsFor, chatId, key]);

  useEffect(() => {
    if (first) onTitle?.(tabId, sideChatTitle(first));
  }, [first, tabId]); // eslint-disable-line react-hooks/exhaustive-deps

  // once per side chat, with its folder known: the kernel's saved runs are laid over its stored messages
  const restored = useRef(false);
  useEffect(() => {
    if (restored.current || state.loading || !key || folder.pending) return;
    const i = inputs();
    // with no model to drive it the stored answer shows what it was saved with
    if (!i) return void controller.restoreRuns(null);
    restored.current = true;
    void controller.restoreRuns(i);
  }, [state.loading, key, controller, inputs, folder.pending]);

  const limits = useLimitResume({
    controller,
    stopped: limitStoppedAnswer(state.messages),
    inputs,
    binding: options.binding,
    snapshot: (runId) => (controls ? controls.snapshot(runId) : Promise.reject(new Error("Агентное ядро недоступно для этого ответа."))),
    onError: (text) => setErrors((e) => [...e, text]),
  });

  const send = async (text: string): Promise<boolean> => {
    setErrors([]);
    if (state.codexQuestionId !== null) {
      const answered = await controller.send(text, null, { answerQuestionId: state.codexQuestionId });
      if (!answered) setErrors([controller.getState().error ?? ""].filter(Boolean));
      return answered;
    }
    if (state.isStreaming && controller.steerable()) return controller.steer(text);
    if (state.isStreaming) return false;
    const handled = await limits.continueAtLimit(text);
    if (handled !== null) return handled;
    if (folder.pending && !options.projectPath && member("chatWorkspaceEnsure")) {
      setErrors(["Подготавливается рабочая папка чата. Повторите отправку через несколько секунд."]);
      return false;
    }
    if (folder.error) {
      setErrors([folder.error]);
      return false;
    }
    const ended = await controller.endBeforeSend(text, controls);
    if (ended === false) return false;
    return controller.submit(text, inputs(), { endedAssistantId: ended ?? undefined });
  };

  const answerContext = useMemo<AnswerContext>(
    () => ({
      account,
      resultAction: (id, command, fields) => controller.resultAction(id, command, fields, controls),
      researchPackage: (id, packageId) => controller.researchPackage(id, packageId, controls),
      phase: controller.phaseSource,
    }),
    [account, controller, controls],
  );

  const last = state.messages[state.messages.length - 1];
  const pending = agentQuestions(last?.agentRun).filter((q) => q.state === "pending");
  const failure = failureOf(state.messages, state.streamingId, state.runError, options.outputLimits ?? null);
  const empty = !state.messages.length && !state.loading;
  // the card already shows the run's error
  const shownErrors = [...errors, ...(state.error && !state.isStreaming && state.error !== failure?.text ? [state.error] : [])];

  return (
    <div className="side-chat" data-testid="side-chat">
      <AnswerContextValue.Provider value={answerContext}>
        {empty ? (
          <div className="side-chat-empty muted">
            <p>Боковой чат — отдельный разговор рядом с основным. Он не видит основной чат.</p>
            <p className="small">Модель, доступ и размышления общие с основным чатом; история отдельная.</p>
          </div>
        ) : (
          <MessageList
            messages={state.messages}
            streamingId={liveAnswerId(state, !!key)}
            loading={state.loading}
            AnswerBody={options.AnswerBody}
            onRetry={(userId) => void controller.retry(userId, inputs(), undefined, controls)}
            onStopTask={() => void controller.stop(controls)}
            dockQuestions
          />
        )}
      </AnswerContextValue.Provider>
      {failure ? (
        <FailureCard failure={failure} onRetry={(userId, answerId, cap) => void controller.retry(userId, inputsWith(cap), answerId ?? undefined, controls)} />
      ) : null}
      {folder.pending && !options.projectPath && member("chatWorkspaceEnsure") ? (
        <div className="muted small" role="status">Подготавливается рабочая папка чата…</div>
      ) : folder.error ? (
        <div className="error-text" role="status">{folder.error}</div>
      ) : null}
      {pending.map((q) => (
        <QuestionCard key={q.id} question={q} onAnswer={state.isStreaming ? undefined : send} onStopTask={() => void controller.stop(controls)} />
      ))}
      <Composer
        compact
        streaming={state.isStreaming}
        canSteer={state.canSteer || state.codexQuestionId !== null}
        steeringBusy={state.steeringBusy}
        canResume={limits.atLimit || hasPausedRun(state.messages)}
        disabledReason={null}
        onSend={send}
        onStop={() => void controller.stop(controls)}
        mode={options.mode}
        onMode={() => undefined}
        picker={null}
        errors={shownErrors}
      />
      {limits.dialog}
    </div>
  );
}
