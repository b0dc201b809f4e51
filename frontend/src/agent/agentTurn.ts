// Which engine carries a chat turn, and how the chat decides between a new run, a resume and an answer.
import { AgentError } from "./agentError";
import { applyLiveChunk } from "../model/activityText";
import type { AdapterFactory, EngineStatus, KernelRunClient, KernelTurnMeta, KernelTurnRequest } from "./kernelRunClient";
import type { AgentModelPort } from "./modelPort";
import { ownLoop, type OwnLoopRequest } from "./ownLoop";
import { KERNEL_LOOP_NOTE } from "./prompts";
import { isInterrupted } from "./kernelRunClient";
import type { RunSnapshot } from "./runProjection";
import { isContinueRequest } from "./turnRules";

export type CodexStream = (request: AgentTurnRequest, signal: AbortSignal) => AsyncIterable<string>;

// the chat may hand its Codex stream in with the turn's settings
export type AgentTurnRequest = OwnLoopRequest & KernelTurnRequest & { codexStream?: CodexStream; storageKey?: string | null };

export interface AgentTurnMeta extends Omit<KernelTurnMeta, "scope"> {
  scope: { accountId: string; workspaceId?: string } | null;
}

export interface AgentEngines {
  kernel: KernelRunClient | null;
  model: AgentModelPort;
  adapterFactory?: AdapterFactory;
  // the Codex agent runs its own loop; the model client streams it
  codexStream?: CodexStream;
}

export function kernelScope(accountId: string | null | undefined, chatId: string | null | undefined): { accountId: string; workspaceId: string } | null {
  if (!accountId || !chatId) return null;
  return { accountId, workspaceId: "desktop" };
}

export async function engineStatus(engines: AgentEngines, scope: unknown, provider: string | undefined): Promise<EngineStatus> {
  if (!scope || !engines.kernel) return { engine: "legacy", available: true, reason: "Этот чат использует прежний движок" };
  if (provider === "codex") return { engine: "legacy", available: true, reason: "Внешний агент Codex" };
  return engines.kernel.status(provider);
}

// There is no fall-back from the kernel to the own loop: a kernel that fails fails the turn.
export async function* streamAgentTurn(request: AgentTurnRequest, signal: AbortSignal, meta: AgentTurnMeta, engines: AgentEngines): AsyncGenerator<string> {
  if (request.provider === "codex") {
    const codex = engines.codexStream ?? request.codexStream;
    if (!codex) throw new AgentError("not_built", "not_built: Codex agent stream");
    yield* codex({ ...request, storageKey: meta.storageKey ?? null }, signal);
    return;
  }
  if (!meta.scope || !engines.kernel) {
    yield* ownLoop(request, engines.model, signal);
    return;
  }
  const prepared = await engines.model.prepareModelTurn(request);
  const kernelRequest: KernelTurnRequest = {
    ...request,
    baseUrl: prepared.baseUrl,
    contextSize: prepared.contextSize,
    max_tokens: prepared.maxTokens,
    messages: [{ role: "system", content: KERNEL_LOOP_NOTE }, ...request.messages],
    adapterFactory: request.adapterFactory ?? engines.adapterFactory,
  };
  yield* engines.kernel.stream(kernelRequest, signal, { ...meta, scope: meta.scope });
}

// The message's content while a turn streams; a final projection, once in, owns the content.
export class TurnContent {
  private finalArrived = false;

  constructor(public content = "") {}

  chunk(chunk: string): string {
    if (!this.finalArrived) this.content = applyLiveChunk(this.content, chunk);
    return this.content;
  }

  final(content: string): string {
    this.finalArrived = true;
    this.content = content;
    return content;
  }
}

export type SendDecision =
  | { kind: "new" }
  | { kind: "resume"; runId: string; interruptionId: string; executionBudget?: unknown }
  | { kind: "answer"; runId: string; questionId: string; answer: string }
  | { kind: "refuse"; message: string };

export interface SendInput {
  text: string;
  lastRun: RunSnapshot | null;
  attachments: number;
  questionId?: string;
  executionBudget?: unknown;
  limitReached?: boolean;
}

export const REFUSALS = {
  otherQuestion: "Вопрос уже закрыт или относится к другой задаче. Обновите чат.",
  writeContinue: "Напишите «Продолжай», чтобы продолжить сохранённую работу. Для новой задачи сначала завершите остановленную.",
  limit: "Достигнут лимит задачи. Перед продолжением измените лимит кнопкой «Продолжить задачу».",
  attachments: "Продолжите текущую задачу текстом. Вложения можно отправить отдельным сообщением после её завершения.",
};

/**
 * A text that starts a new task over the chat's interrupted run, or over a run whose last action's
 * outcome is unknown, ends that run first; a continue request is left to the send to decide.
 */
export function endsRunFirst(run: RunSnapshot, text: string): boolean {
  const unknownOutcome = ["queued", "running", "blocked"].includes(run.state) && run.error?.code === "outcome_unknown";
  return unknownOutcome || (isInterrupted(run) && !isContinueRequest(text));
}

export function decideSend(input: SendInput): SendDecision {
  const run = input.lastRun;
  if (!run) return { kind: "new" };
  const refuse = (message: string): SendDecision => ({ kind: "refuse", message });
  const interruption = run.interruption as { id?: string; status?: string } | null | undefined;
  if (isInterrupted(run)) {
    if (!isContinueRequest(input.text) || interruption?.status !== "paused") return refuse(REFUSALS.writeContinue);
    if (input.attachments > 0) return refuse(REFUSALS.attachments);
    if (input.limitReached && input.executionBudget === undefined) return refuse(REFUSALS.limit);
    return {
      kind: "resume",
      runId: run.id,
      interruptionId: String(interruption?.id ?? ""),
      ...(input.executionBudget !== undefined ? { executionBudget: input.executionBudget } : {}),
    };
  }
  const interaction = run.interaction as { questionId?: string; status?: string } | null | undefined;
  if (run.state === "blocked" && interaction?.status === "pending") {
    if (input.questionId !== undefined && input.questionId !== interaction.questionId) return refuse(REFUSALS.otherQuestion);
    if (input.attachments > 0) return refuse(REFUSALS.attachments);
    return { kind: "answer", runId: run.id, questionId: String(interaction.questionId), answer: input.text };
  }
  return { kind: "new" };
}
