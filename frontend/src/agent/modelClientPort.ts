// Fits a model client that streams one round as text pieces with inline markup (think and usage
// tags) and returns the round's tool calls, to the engine's event interface.
import type { AgentModelPort, ModelStepRequest, ModelStreamEvent, ModelTurnSettings, PreparedTurn } from "./modelPort";

export interface RoundToolCall {
  id: string;
  name: string;
  arguments: string;
}

export interface RoundOutcome {
  finishReason: string | null;
  toolCalls: RoundToolCall[];
}

export interface RoundToolSpec {
  name: string;
  description: string;
  parameters: Record<string, unknown>;
}

// The option and message shapes are the model client's own; the engine passes them through.
/* eslint-disable @typescript-eslint/no-explicit-any */
export interface RoundModelClient {
  prepareModelTurn(options: any): Promise<{ baseUrl: string; contextSize?: number; max_tokens?: number }>;
  streamRound(options: any, messages: any[], tools: RoundToolSpec[] | undefined, signal: AbortSignal): AsyncGenerator<string, RoundOutcome>;
}
/* eslint-enable @typescript-eslint/no-explicit-any */

const USAGE = /^<velquin-usage>([\s\S]*)<\/velquin-usage>$/;
const FALLBACK_CONTEXT = 4096;

export function modelClientPort(client: RoundModelClient): AgentModelPort {
  return {
    async prepareModelTurn(settings: ModelTurnSettings): Promise<PreparedTurn> {
      const prepared = await client.prepareModelTurn({ ...settings, messages: [] });
      return {
        baseUrl: prepared.baseUrl,
        contextSize: prepared.contextSize && prepared.contextSize > 0 ? prepared.contextSize : settings.contextSize || FALLBACK_CONTEXT,
        maxTokens: prepared.max_tokens && prepared.max_tokens > 0 ? prepared.max_tokens : 0,
      };
    },
    async *streamStep(request: ModelStepRequest, signal: AbortSignal): AsyncIterable<ModelStreamEvent> {
      const tools = request.tools.length
        ? request.tools.map((t) => ({ name: t.function.name, description: t.function.description, parameters: t.function.parameters as Record<string, unknown> }))
        : undefined;
      const prepared = await client.prepareModelTurn({ ...request.settings, messages: request.messages });
      const options = { ...request.settings, ...prepared, messages: request.messages, max_tokens: request.maxTokens, contextSize: request.numCtx ?? prepared.contextSize };
      const round = client.streamRound(options, request.messages, tools, signal);
      let thinking = false;
      let next = await round.next();
      while (!next.done) {
        const piece = next.value;
        const usage = USAGE.exec(piece);
        if (piece === "<think>") thinking = true;
        else if (piece === "</think>") thinking = false;
        else if (usage) {
          try {
            yield { type: "usage", ...JSON.parse(usage[1]) };
          } catch {
            // a usage record that does not parse is only bookkeeping
          }
        } else if (piece !== "") yield { type: thinking ? "reasoning" : "text", text: piece };
        next = await round.next();
      }
      for (let index = 0; index < next.value.toolCalls.length; index += 1) {
        const call = next.value.toolCalls[index];
        yield { type: "toolCall", index, id: call.id, name: call.name, arguments: call.arguments };
      }
      yield { type: "finish", reason: next.value.finishReason ?? "stop" };
    },
  };
}
