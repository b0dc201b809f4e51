// A model port for tests that answers each step from a script and keeps a copy of every request.
import type { AgentModelPort, ModelStepRequest, ModelStreamEvent, PreparedTurn } from "./modelPort";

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
