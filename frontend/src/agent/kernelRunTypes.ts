// What the kernel client's parts share: a turn's request and metadata, a run driven here, and the
// client as its work sees it.
import type { CallTool, ModelTurnSettings, PermitAhead } from "./modelPort";
import type { ToolEntry, ToolRegistry } from "./toolRegistry";
import type { TurnReports } from "./turnReports";
import type { AdapterFactory, KernelTool } from "./stepTypes";
import type { Projection, RunSnapshot } from "./runProjection";
import type { ModelAdjustmentStore } from "./modelAdjustments";
import type { RunOutputQueue } from "./runOutputQueue";
import type { StepOutput } from "./stepOutput";
import type { ChannelOptions, KernelChannel, Scope } from "./kernelChannel";
import type { HistoryJournal } from "./runJournal";
import type { KeptSteps } from "./runHandover";

// The model settings the kernel's Start carries: those of a model turn, less the own loop's
// mode and parameter fields.
export interface KernelTurnRequest extends Omit<ModelTurnSettings, "modelMode" | "modelParameters" | "modelSourceUrl">, TurnReports {
  cwd?: string | null;
  accessMode?: string;
  messages: unknown[];
  toolRegistry?: ToolRegistry;
  agentMaxSteps?: number | null;
  agentExecutionBudget?: unknown;
  completionRequirements?: unknown;
  adapterFactory?: AdapterFactory;
}

export type BackgroundDecision = (entry: ToolEntry) => "allow" | "ask" | "deny";

export interface KernelTurnMeta {
  scope: { accountId: string; workspaceId?: string };
  chatId: string;
  assistantId?: string;
  storageKey?: string | null;
  text?: string;
  userInput?: unknown;
  // the paths the user named for reading, {id, path} each
  sourcePaths?: Array<{ id: string; path: string }>;
  callTool?: CallTool;
  permitAhead?: PermitAhead;
  // a background run asks the kernel for approval only where the chat's rules would ask
  backgroundDecision?: BackgroundDecision;
  // continue an interrupted run, or answer its pending question, instead of starting one
  resume?: { runId: string; interruptionId?: string; executionBudget?: unknown; questionId?: string; answer?: string };
  onRun?: (run: Readonly<Record<string, unknown>>) => void;
  // the Start of a new run has gone to the core, its answer not yet come
  onStartSent?: () => void;
  onCheckpointProjection?: (projection: Projection) => void;
  onFinalProjection?: (projection: Projection) => void;
}

/**
 * `takenOver`: a live run this client took from an executor that is gone; nothing here drives it yet.
 * `keptWords`: what its step that was cut had shown, as the message showed it after `content`; the
 * step asked again shows them until its new answer has come as far.
 */
export type SavedProjection = Projection & { assistantId: string; recoveredAt: number; takenOver?: boolean; keptWords?: string; question?: { text: string; userInput?: string } };

export interface BackgroundHandlers {
  callTool?: CallTool;
  adapterFactory?: AdapterFactory;
  // the chat's key, only for a run bound to the chat's own provider, model and address
  apiKeyFor?: (binding: Record<string, unknown>) => string | null;
  onProjection(projection: SavedProjection): void;
  onError(error: unknown): void;
  /** The run's executor went quiet and this client took the run over: watching ends, driving may begin. */
  onTakenOver?(projection: SavedProjection): void;
  /** Watching ended: no run of the chat is live any more. */
  onEnd?(): void;
  /** While true, no live run yet is no end: the chat shows an answer whose run another page is starting. */
  pending?(): boolean;
}

export interface ClientOptions extends ChannelOptions {
  defaultBaseUrl?: string;
  pollMs?: number;
  observeMs?: number;
  adjustments?: ModelAdjustmentStore;
  retryBaseMs?: number;
  /** How long an attempt's "started" report waits to be overtaken by its closing one. */
  attemptReportDelayMs?: number;
}

export interface ActiveRun {
  key: string;
  scope: Scope;
  chatId: string;
  meta: KernelTurnMeta;
  request: KernelTurnRequest;
  tools: KernelTool[];
  routes: Map<string, ToolEntry>;
  callTool?: CallTool;
  output: RunOutputQueue;
  controllers: Map<string, AbortController>;
  started: Set<string>;
  modelWork: Map<string, number>;
  signal: AbortSignal;
  runId?: string;
  /** The epoch this page holds the run in: its work is refused once another page attached. */
  epoch?: number;
  snapshot?: RunSnapshot;
  acceptance: Promise<void>;
  forbidsWeb: boolean;
  steeringInFlight: number;
  /** Set once the run is seen stopping: work still in flight is aborted, work claimed later starts aborted. */
  stopping: boolean;
  /** The Cancel the chat's stop sent, while it is on its way. */
  cancelling?: Promise<unknown>;
  /** What the chat is to hear of the run once the run's first model request has left. */
  heldRuns?: Array<Readonly<Record<string, unknown>>>;
  /** The model steps running now. */
  modelJobs?: Set<Promise<unknown>>;
  /** How many model steps have ended: one that ended after a snapshot was asked for may have changed the run since. */
  stepsEnded?: number;
  /**
   * The turn's own driver runs the work a completion's reply carries; a single item carried out for
   * a watched background run leaves the next to its watcher.
   */
  driven?: boolean;
  /** A completion went on to the next work by itself since the loop last looked. */
  carriedOn?: boolean;
  /** Completions on their way to the kernel: each reply carries the run as it stands, and what comes next. */
  completing?: number;
  /** Ends the loop's current wait early: set while it waits, or remembered until it waits. */
  wake: (() => void) | null;
  woken: boolean;
  /** The older part of the run's journal read so far, so each snapshot fetches only what is new. */
  journal: HistoryJournal;
  /** The model steps streaming into the chat now, by work id, with what they have shown. */
  shownSteps?: Map<string, StepOutput>;
  /** The driver failed under its steps (the page's requests cut off as it goes away, or the bridge's). */
  broken?: boolean;
  /** A work item that failed: the driver ends the run's turn with it after the current pass. */
  fatal?: unknown;
}

export type NextWork = { work?: Array<Record<string, any>> } | undefined;

/** The client as a run's work items see it. */
export interface RunHost {
  readonly kernel: KernelChannel;
  readonly cuts: KeptSteps;
  readonly options: ClientOptions;
  /** The full texts of the latest large results this client stored, by run and operation. */
  readonly storedTexts: Map<string, string>;
  readonly pollMs: number;
  accept(active: ActiveRun, run: RunSnapshot): Promise<void>;
  /** What a completion asks to go on with. */
  askNext(active: ActiveRun, held: RunSnapshot["request"]): Record<string, unknown>;
  /** Goes on with the work a completion's reply carries; whether it went on. */
  carryOn(active: ActiveRun, reply: NextWork, held: RunSnapshot["request"]): Promise<boolean>;
}
