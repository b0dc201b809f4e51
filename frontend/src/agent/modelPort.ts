// What the engine needs of the chat's model client: one request, one streamed answer.
// The model client owns the wire (dialects, proxies, stream parsing, provider error texts).
import type { BudgetMessage } from "./contextBudget";
import type { ProviderTool } from "./toolRegistry";

export interface ModelTurnSettings {
  model: string;
  provider?: string;
  baseUrl?: string;
  apiKey?: string;
  contextSize?: number;
  contextMode?: string;
  max_tokens?: number;
  temperature?: number;
  think?: unknown;
  reasoningEffort?: string | null;
  modelMode?: string;
  modelParameters?: unknown;
  modelSourceUrl?: string;
  supportsTools?: boolean | null;
  supportsVision?: boolean | null;
}

export interface PreparedTurn {
  baseUrl: string;
  contextSize: number;
  maxTokens: number;
}

export interface ModelStepRequest {
  settings: ModelTurnSettings;
  messages: BudgetMessage[];
  tools: ProviderTool[];
  maxTokens: number;
  numCtx?: number;
  /** A JSON schema the answer must follow, where the provider can hold it to one. */
  responseFormat?: Record<string, unknown>;
  /** Headers for the application's own relay: which run and attempt the request is for. */
  headers?: Record<string, string>;
  /** The one tool the model must call in this step. */
  toolChoice?: string;
  /** The model refused reasoning fields before: none are sent. */
  omitReasoning?: boolean;
  /** Carries the request through the core, which holds the answer for a page that takes the step back. */
  fetch?: typeof fetch;
}

export type ModelStreamEvent =
  | { type: "reasoning"; text: string }
  | { type: "text"; text: string }
  | { type: "toolCall"; index: number; id?: string; name?: string; arguments?: string }
  | { type: "usage"; inputTokens?: number; outputTokens?: number; totalMs?: number; promptChars?: number }
  | { type: "response"; requestId?: string }
  | { type: "finish"; reason: string };

export interface AgentModelPort {
  prepareModelTurn(settings: ModelTurnSettings): Promise<PreparedTurn>;
  // Throws the model client's coded errors; an aborted signal throws an AbortError.
  streamStep(request: ModelStepRequest, signal: AbortSignal): AsyncIterable<ModelStreamEvent>;
}

export interface ToolCallContext {
  signal: AbortSignal;
  chatId?: string;
  runId?: string;
  operationId?: string;
  approvalOnly?: boolean;
  // the kernel holds the user's answer for this call (and the command's permit)
  approved?: boolean;
  permit?: string;
  projectPath?: string | null;
  [key: string]: unknown;
}

// The chat's tool executor: approval policy first, then the server's handler.
export type CallTool = (serverId: string, name: string, args: Record<string, unknown>, context: ToolCallContext) => Promise<unknown>;
// Tells the chat's tool executor of a call about to come, so that what it must ask for first (a
// command's permit) is asked for now, beside the work before the call; nothing runs.
export type PermitAhead = (serverId: string, name: string, args: Record<string, unknown>) => void;
