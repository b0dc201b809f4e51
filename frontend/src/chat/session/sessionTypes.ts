// What one chat's session holds, what a turn is given, and the texts the session answers with.
import type { ToolCall } from "../../model/compatible";
import type { ModelClient, ModelMessage, TurnOptions } from "../../model/modelClient";
import type { Phase } from "../../model/phases";
import type { ChatTurn, Projection, ResearchPackage, Tokenizer } from "../../agent/agent";
import type { EngineStatus } from "../../agent/kernelRunClient";
import type { ChatMessage } from "./history";

export const SAVE_DELAY_MS = 1500;
export const PUBLISH_INTERVAL_MS = 40;
export const AUTO_COMPACTION_FAILED = "Не удалось сжать историю, старые сообщения обрезаны: ";
export const SAVE_ERROR =
  "Не удалось сохранить чат и вложения: хранилище недоступно. Они остаются только в памяти до закрытия приложения.";

export interface SessionState {
  messages: ChatMessage[];
  isStreaming: boolean;
  streamingId: string | null;
  /** The message of a live run the chat follows while another executor carries it on. */
  followingId: string | null;
  /**
   * The stored answer whose run was still working when the chat was saved, until the kernel's runs
   * are laid over the messages: it is shown live, not as stopped, while the chat asks where it stands.
   */
  resumingId: string | null;
  error: string | null;
  loading: boolean;
  compacting: boolean;
  /** Set while a summary is made in several parts. */
  compactionProgress: { part: number; total: number } | null;
  /** A message sent now goes to the live kernel run as steering. */
  canSteer: boolean;
  /** A steer of this chat is on its way to the kernel. */
  steeringBusy: boolean;
  /** The error the last run ended with; the failure card shows it when no failed answer does. */
  runError: string | null;
  /** The question the streaming Codex turn waits on; the next message answers it. */
  codexQuestionId: string | null;
  /** What the streaming turn is doing between its words: a model's load or prompt reading, or the engine's status. */
  phase: SessionPhase | null;
  /** Which engine carries this chat's turns; null until a turn or the chat's runs asked. */
  agentRuntime: EngineStatus | null;
}

export type SessionPhase = Phase | { stage: string; [key: string]: unknown };

/** The turn's model, for the reports its record keeps, and the level a refusal of reasoning concerns. */
export interface RefusedEffort {
  model: string;
  provider: string | undefined;
  level: unknown;
}

export const STEER_ATTACHMENTS = "Уточните текущую задачу текстом. Новые вложения и доступ добавляются отдельной задачей.";

export interface TurnInputs {
  client: ModelClient;
  turn: Omit<TurnOptions, "messages" | "executeTool" | "onStreamStart">;
  systemPrompts: string[];
  historyCharBudget: number;
  /** Whose count of tokens the history budget must hold under: a local model's (cloud windows leave room enough). */
  historyTokenizer?: Tokenizer;
  executeTool?: (call: ToolCall, signal: AbortSignal) => Promise<string>;
  /** Loads a local model that is not in memory yet, before the turn. */
  loadModel?: (signal: AbortSignal) => Promise<void>;
  /** The agent engine carries the turn (its kernel or its own loop) instead of the plain model stream. */
  agent?: ChatTurn;
  /** The turn's working folder: relative paths the user names are read against it. */
  cwd?: string | null;
  /** What the memory recalls for the question; none when it has nothing or fails. */
  recall?: (text: string, signal: AbortSignal) => Promise<string | null | undefined>;
}

export interface SendOptions {
  displayText?: string;
  apiText?: string;
  userInput?: string;
  attachments?: unknown[];
  /** The new message's content for the model when it carries images. */
  apiParts?: ModelMessage["content"];
  vision?: unknown;
  /** false for a retry: the history is only cut, never summarised, on the way. */
  autoCompact?: boolean;
  /** A retry: this user record stays where it is and only its answer is written again. */
  retryOf?: { userId: string; assistantId?: string };
  /** Called once the records are in the chat: from here on the send has happened. */
  onAccepted?: () => void;
  /**
   * Called as the screen is told of the new turn, and before its records are first saved: what
   * the view changes beside the turn (the chat list) is drawn and stored with it.
   */
  onShown?: () => void;
  /** The turn's kernel run is live here (a message sent now steers it), or the turn ended without it. */
  onRunLive?: () => void;
  /** Drive on the live kernel run of this message (taken over when the chat opened); no user message. */
  /**
   * `base`: what the run's message holds; `shown`: the more the chat shows (the words of a step that
   * was cut), which stays until the run has written as much again.
   */
  attach?: { messageId: string; runId: string; base?: string; shown?: string };
  /** The answer whose run this message continues ("Продолжить задачу"), instead of the newest one. */
  resumeMessageId?: string;
  /** New limits for a run that stopped at its old ones. */
  executionBudget?: unknown;
  /** The question this text answers: a waiting Codex question, or the kernel run's. */
  answerQuestionId?: string;
  /** The answer whose run the user just ended: the text starts a new task instead of continuing it. */
  endedAssistantId?: string;
  /** The inputs of a run of the chat in another folder, for a send that lays the chat's saved runs over it first. */
  inputsFor?: (projectPath: string | null) => TurnInputs | null;
}

export const CONTINUE_WORD = "Продолжить";
export const END_FAILED = "Не удалось завершить прежнюю задачу. Повторите отправку.";
export const RETRY_WAITS = "Сначала ответьте на вопрос агента или остановите задачу.";
export const ATTACH_ENDED = "Прерванная задача завершена: новое сообщение начнёт новую.";

/** The kernel's controls over the runs of one chat (its scope and id are bound in). */
export interface RunControlsPort {
  resultAction(message: ChatMessage, command: string, fields: Record<string, unknown>): Promise<{ reply: unknown; projection: Projection | null }>;
  researchPackage(message: ChatMessage, packageId?: string): Promise<ResearchPackage>;
  /** Cancels every unfinished run of the chat; the last run cancelled, or null when there was none. */
  cancelChat(): Promise<unknown>;
}

export type ControlResult<T> = { ok: true; value: T } | { ok: false; error: string };

export interface Scheduler {
  frame(fn: () => void): void;
  timeout(fn: () => void, ms: number): ReturnType<typeof setTimeout>;
  clear(t: ReturnType<typeof setTimeout>): void;
  now(): number;
}
