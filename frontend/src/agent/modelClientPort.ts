// Fits the chat's model client, which streams one round as events and returns the round's tool
// calls, to the engine's event interface.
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

export type RoundStreamEvent =
  | { type: "reasoning" | "text"; text: string }
  | { type: "usage"; usage: { inputTokens?: number; outputTokens?: number; totalMs?: number; promptChars?: number; cachedInputTokens?: number; reasoningTokens?: number } };

// The option and message shapes are the model client's own; the engine passes them through.
/* eslint-disable @typescript-eslint/no-explicit-any */
export interface RoundModelClient {
  prepareModelTurn(options: any): Promise<{ baseUrl: string; contextSize?: number; max_tokens?: number }>;
  round(
    options: any,
    messages: any[],
    tools: RoundToolSpec[] | undefined,
    signal: AbortSignal,
    hooks?: { onResponse?: (headers: Headers) => void },
  ): AsyncGenerator<RoundStreamEvent, RoundOutcome>;
}
/* eslint-enable @typescript-eslint/no-explicit-any */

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
      const options = {
        ...request.settings,
        messages: request.messages,
        max_tokens: request.maxTokens > 0 ? request.maxTokens : undefined,
        contextSize: request.numCtx ?? request.settings.contextSize,
        ...(request.responseFormat ? { responseFormat: request.responseFormat } : {}),
        ...(request.headers && Object.keys(request.headers).length ? { extraHeaders: request.headers } : {}),
        ...(request.toolChoice ? { toolChoice: request.toolChoice } : {}),
        ...(request.omitReasoning ? { omitReasoning: true } : {}),
        ...(request.fetch ? { stepFetch: request.fetch } : {}),
      };
      const headers: Headers[] = [];
      const round = client.round(options, request.messages, tools, signal, { onResponse: (h) => headers.push(h) });
      let next = await round.next();
      while (!next.done) {
        const event = next.value;
        while (headers.length) yield responseEvent(headers.shift() as Headers);
        if (event.type === "usage") yield { type: "usage", ...event.usage };
        else if (event.text !== "") yield { type: event.type, text: event.text };
        next = await round.next();
      }
      while (headers.length) yield responseEvent(headers.shift() as Headers);
      for (let index = 0; index < next.value.toolCalls.length; index += 1) {
        const call = next.value.toolCalls[index];
        yield { type: "toolCall", index, id: call.id, name: call.name, arguments: call.arguments };
      }
      yield { type: "finish", reason: next.value.finishReason ?? "" };
    },
  };
}

function responseEvent(headers: Headers): ModelStreamEvent {
  const requestId = headers.get("x-request-id") ?? headers.get("request-id") ?? undefined;
  return { type: "response", ...(requestId ? { requestId } : {}) };
}
