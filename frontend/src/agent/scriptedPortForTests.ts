// Model fakes for tests: a port that answers each step from a script and keeps a copy of every request,
// and a chat client that answers every round at once.
import type { AgentModelPort, ModelStepRequest, ModelStreamEvent, PreparedTurn } from "./modelPort";
import type { RoundModelClient, RoundToolSpec } from "./modelClientPort";
import type { StepCallbacks } from "./stepTypes";

export type Script = (request: ModelStepRequest, step: number) => ModelStreamEvent[];

export function scriptedPort(script: Script, prepared: Partial<PreparedTurn> = {}) {
  const requests: ModelStepRequest[] = [];
  const port: AgentModelPort = {
    prepareModelTurn: async () => ({ baseUrl: "http://127.0.0.1:1", contextSize: 32768, maxTokens: 2048, ...prepared }),
    async *streamStep(request) {
      requests.push(JSON.parse(JSON.stringify(request)));
      for (const event of script(request, requests.length)) yield event;
    },
  };
  return { port, requests };
}

/** A chat model client that answers every round with "ok" and hands what it was sent to `seen`. */
export function answeringClient(seen: (messages: Array<{ role: string; content: unknown }>, tools: RoundToolSpec[] | undefined) => void): RoundModelClient {
  return {
    prepareModelTurn: async () => ({ baseUrl: "http://127.0.0.1:1", contextSize: 32768 }),
    round: async function* (_o, messages, tools) {
      seen(messages, tools);
      yield { type: "text", text: "ok" };
      return { finishReason: "stop", toolCalls: [] };
    },
  };
}

/** A step's callbacks that admit every attempt and note nothing, offering the given tools. */
export function quietStepCallbacks(toolIds: string[]): StepCallbacks {
  return {
    onDelta: () => undefined,
    onToolPreparation: () => undefined,
    onUsage: () => undefined,
    onAttemptStart: async () => ({ accepted: true }),
    onAttemptReport: async () => ({}),
    onRetry: () => undefined,
    onDiagnostics: () => undefined,
    selectToolIds: () => toolIds,
  };
}
