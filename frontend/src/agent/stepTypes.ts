// What a kernel run asks of the model step that serves it, apart from the run's client so that the step's code needs none of it.
import type { Phase } from "../model/phases";
import type { RunSnapshot } from "./runProjection";

// One model step of a kernel run, performed by the model client (it owns the wire).
export interface StepAdapter {
  generate(input: { run: RunSnapshot; signal: AbortSignal }): AsyncIterable<{ type: string; [key: string]: unknown }>;
}

export interface StepCallbacks {
  onDelta(delta: { kind: "text" | "reasoning" | "reset"; text?: string }): void;
  onToolPreparation(): void;
  onUsage(usage: { inputTokens?: number; outputTokens?: number; [key: string]: unknown }): void;
  onAttemptStart(attempt: AttemptStart): Promise<unknown>;
  onAttemptReport(attempt: { attemptId: string; report: unknown }): Promise<unknown>;
  onRetry(): void;
  onDiagnostics(record: unknown): void;
  // a step's own start and end, for the kernel's execution record
  onModelProgress?(record: Record<string, unknown>): void;
  onContextBudget?(report: Record<string, unknown>): void;
  // a local model's load and prompt reading before the step's first piece
  onPhase?(phase: Phase | null): void;
  selectToolIds(): string[];
}

export interface AttemptStart {
  attemptId: string;
  estimatedInputTokens: number;
  contextEstimateScale?: number;
  maxOutputTokens: number;
}

/** An attempt's admission as its carried request asks it. */
export interface CarriedAdmission {
  /** What BeginAttempt carries; from then on the attempt's admission is the carrier's to ask. */
  ask(): AttemptStart;
  /** The kernel's final reply: throws the step's error when it refuses the attempt. */
  admitted(answer: unknown): void;
}

export interface StepAdapterOptions extends StepCallbacks {
  format: "ollama" | "compatible" | "responses";
  baseUrl: string;
  modelId: string;
  tools: KernelTool[];
  settings: Record<string, unknown>;
  headers: Record<string, string>;
  firstResponseTimeoutMs: number;
  timeoutMs: number;
  retryBaseMs?: number;
  /**
   * Carries an attempt's model request through the core; none: the page sends it itself. With
   * `admission`, the attempt's first request asks the kernel's admission too, and the step asks none
   * before it (onAttemptStart is left for a step whose request fails before it could ask).
   */
  carrier?: (attempt: { attemptId: string; attempt: number; admission?: CarriedAdmission }) => typeof fetch | undefined;
  /** The carrier takes each attempt's admission with its request. */
  carriesAdmission?: boolean;
}

export type AdapterFactory = (options: StepAdapterOptions) => StepAdapter;

export interface KernelTool {
  id: string;
  name: string;
  description: string;
  parameters: unknown;
}
