// A tool call of a kernel run, carried out here: approved by the person, or claimed, run through the
// chat's tools (or the client's own, or the service's helpers), and completed with a bounded receipt.
import { abortError, AgentError, isAbortError } from "./agentError";
import { execSegment, shownInput, toolTarget } from "../model/activityText";
import { isResearchConfig } from "./runProjection";
import { toolLine } from "./toolLine";
import { shapeReceipt, type ResultPart, type ToolReceipt } from "./toolResults";
import { kernelToolsLoad } from "./toolsLoad";
import { isServiceTool, serviceToolReceipt } from "./kernelToolSet";
import { isBuiltInServer, type ToolEntry } from "./toolRegistry";
import { KERNEL_ERROR_TEXTS } from "./turnRules";
import { deepCopy, sleep } from "./runState";
import { completing, controllerFor, performing } from "./activeRun";
import type { ActiveRun, RunHost } from "./kernelRunTypes";

type Operation = { id: string; toolId: string; arguments?: Record<string, unknown> };

const STILL_RUNNING = Symbol("still running");
const STORED_TEXTS = 4;
const textKey = (runId: string | undefined, operationId: string) => JSON.stringify([runId ?? "", operationId]);

/** Carries out a tool call, or asks the person to approve it; whether the run went on from its completion by itself. */
export async function toolCall(host: RunHost, active: ActiveRun, item: Record<string, any>): Promise<boolean> {
  const workId = item.id as string;
  const operation = item.operation as Operation;
  const route = active.routes.get(operation.toolId);
  if (!route) {
    const error = new AgentError("tool_unavailable", "Инструмент не входит в сохранённый набор задачи.");
    // a call handed over claimed is ended here, or it would wait on this executor for good
    if (item.claimed === true) await host.kernel.own(active.scope, "Complete", { workId, result: { status: "failed", error: { code: error.code, message: error.message } } }, active.epoch).catch(() => undefined);
    throw error;
  }
  const controller = controllerFor(active, workId);
  if (item.needsApproval) return permitCall(host, active, item, route, controller);
  // a completion's reply may hand the call over already claimed
  const claimed = item.claimed === true || (await host.kernel.own(active.scope, "Claim", { workId }, active.epoch)).claimed;
  if (!claimed) return false;
  performing(active);
  const args = operation.arguments ?? {};
  const line = { id: operation.id, kind: "tool", command: route.mcpName, cwd: route.serverId, target: toolTarget(args), input: shownInput(args) };
  active.output.push(execSegment({ ...line, status: "inProgress" }));
  let receipt: ToolReceipt | typeof STILL_RUNNING;
  try {
    receipt = await receiptOf(host, active, item, route, controller.signal);
  } catch (error) {
    receipt = failedReceipt(route, error);
  } finally {
    active.controllers.delete(workId);
  }
  // stopped while the helper still works: the service records its receipt when it ends
  if (receipt === STILL_RUNNING) return false;
  const held = active.snapshot?.request;
  const done = receipt;
  return completing(active, async () => {
    const reply = await host.kernel.own(active.scope, "Complete", { workId, result: done, ...host.askNext(active, held) }, active.epoch);
    active.output.push(execSegment(toolLine(operation.id, operation.toolId, args, done.status === "succeeded" ? "succeeded" : "failed", { serverId: route.serverId, name: route.mcpName }, done)));
    return host.carryOn(active, reply, held);
  });
}

/**
 * The calls a model step made, told to the chat's tool executor while the step's completion is on
 * its way to the kernel: a command's permit is then asked for beside it instead of after it. Nothing
 * runs here; a call the kernel does not hand over leaves its permit unused.
 */
export function permitCallsAhead(active: ActiveRun, outcome: unknown): void {
  const ahead = active.meta.permitAhead;
  if (!ahead || active.driven !== true) return;
  const parts = (outcome as { parts?: unknown } | null)?.parts;
  for (const part of Array.isArray(parts) ? (parts as Array<{ type?: unknown; call?: { toolId?: unknown; arguments?: unknown } }>) : []) {
    const call = part?.type === "toolCall" ? part.call : undefined;
    const route = typeof call?.toolId === "string" ? active.routes.get(call.toolId) : undefined;
    if (!route || isServiceTool(route) || helperCommand(route)) continue;
    const args = call?.arguments && typeof call.arguments === "object" ? (call.arguments as Record<string, unknown>) : {};
    try {
      ahead(route.serverId, route.mcpName, deepCopy(args));
    } catch {
      // the call asks for its own when it runs
    }
  }
}

function callContext(active: ActiveRun, operation: Operation, signal: AbortSignal) {
  return { signal, projectPath: active.request.cwd ?? null, chatId: active.chatId, scope: active.scope, runId: active.runId, operationId: operation.id };
}

async function permitCall(host: RunHost, active: ActiveRun, item: Record<string, any>, route: ToolEntry, controller: AbortController): Promise<boolean> {
  const workId = item.id as string;
  const operation = item.operation as Operation;
  // the client's own tools read or change nothing the person guards: there is nobody to ask
  if (isServiceTool(route)) {
    active.controllers.delete(workId);
    await host.kernel.own(active.scope, "PermitWork", { workId, allowed: true }, active.epoch);
    return false;
  }
  let answer: { approved?: boolean; permit?: string } | undefined;
  try {
    const context = { ...callContext(active, operation, controller.signal), approvalOnly: true };
    answer = (await active.callTool?.(route.serverId, route.mcpName, deepCopy(operation.arguments ?? {}), context)) as typeof answer;
  } catch (error) {
    // a stopping run withdrew the question with its work: nothing is left to answer
    if (controller.signal.aborted) return false;
    throw error;
  } finally {
    active.controllers.delete(workId);
  }
  if (controller.signal.aborted) return false;
  await host.kernel.own(active.scope, "PermitWork", { workId, allowed: answer?.approved === true, ...(answer?.permit ? { permit: answer.permit } : {}) }, active.epoch);
  return false;
}

async function receiptOf(host: RunHost, active: ActiveRun, item: Record<string, any>, route: ToolEntry, signal: AbortSignal): Promise<ToolReceipt | typeof STILL_RUNNING> {
  const { kernel } = host;
  const workId = item.id as string;
  const operation = item.operation as Operation;
  const args = operation.arguments ?? {};
  // stopped between the poll and the claim: the call never ran
  if (signal.aborted) throw Object.assign(abortError(), { noEffect: true });
  if (active.forbidsWeb && route.serverId === "velquin-web") {
    return { status: "failed", data: "В исходном запросе пользователь запретил интернет. Веб-инструмент не выполнен." };
  }
  if (isBuiltInServer(route.serverId) && route.mcpName === "tools_load" && active.snapshot) {
    const answer = kernelToolsLoad(args, { run: active.snapshot, tools: active.tools, routes: active.routes, contextSize: active.request.contextSize, outputReserve: active.request.max_tokens });
    return { status: "succeeded", data: JSON.stringify(answer) };
  }
  if (isServiceTool(route)) {
    const journal = active.snapshot && {
      run: active.snapshot,
      contextSize: active.request.contextSize,
      fullText: (id: string) => host.storedTexts.get(textKey(active.runId, id)),
      readStored: (reference: string, offset: number, limit: number) => kernel.command({ command: "ReadToolResultPart", scope: active.scope, runId: active.runId, reference, offset, limit }),
    };
    return serviceToolReceipt(route, args, signal, journal);
  }
  const helper = helperCommand(route);
  if (helper) {
    const reply = await helperAnswer(host, active, helper, workId, signal);
    return reply === STILL_RUNNING ? reply : { status: "succeeded", data: JSON.stringify(reply) };
  }
  if (!active.callTool) throw Object.assign(new AgentError("tool_unavailable", "Инструменты недоступны."), { noEffect: true });
  const own = (command: string) => () => kernel.own(active.scope, command, { workId }, active.epoch);
  const result = await active.callTool(route.serverId, route.mcpName, args, {
    ...callContext(active, operation, signal),
    ...(item.approved === true ? { approved: true, ...(typeof item.permit === "string" ? { permit: item.permit } : {}) } : {}),
    sourceScope: (active.snapshot?.request as { sources?: unknown } | undefined)?.sources ?? null,
    readFile: own("ReadFile"),
    writeFile: own("WriteFile"),
    readSource: own("ReadSource"),
    ...(isResearchConfig(active.snapshot?.config?.research) ? { readResearchFile: own("ReadResearchFile") } : {}),
  });
  return shapeReceipt(result, {
    operationId: operation.id,
    trusted: trustedResult(route, result),
    storePart: (part: ResultPart) => {
      if (part.kind === "text") keepStoredText(host.storedTexts, textKey(active.runId, operation.id), part.text);
      return kernel.own(active.scope, "StoreToolResultPart", { workId, part }, active.epoch);
    },
  });
}

// The full texts of the latest large results this client stored, so the journal tools page through
// them without asking the kernel; older ones are read back from the kernel's store.
function keepStoredText(texts: Map<string, string>, key: string, text: string): void {
  texts.delete(key);
  texts.set(key, text);
  for (const old of texts.keys()) if (texts.size > STORED_TEXTS) texts.delete(old);
}

// The two tools the service runs itself with a helper model, and the commands that carry them.
function helperCommand(route: ToolEntry): string | null {
  if (route.serverId === "velquin-project" && route.mcpName === "project_explore") return "ExploreProject";
  if (route.serverId === "velquin-web" && route.mcpName === "web_research") return "ResearchWeb";
  return null;
}

/**
 * The answer of a call the service carries out with a helper model. A long helper outlasts one
 * command: its `helper_running` answer means "ask again", never a failure of the call.
 */
async function helperAnswer(host: RunHost, active: ActiveRun, command: string, workId: string, signal: AbortSignal): Promise<unknown> {
  for (;;) {
    if (signal.aborted) return STILL_RUNNING;
    try {
      return await host.kernel.own(active.scope, command, { workId }, active.epoch);
    } catch (error) {
      if ((error as AgentError).code !== "helper_running") throw error;
    }
    await sleep(host.pollMs, signal).catch(() => undefined);
  }
}

const TRUSTED_PROJECT = new Set(["project_run_command", "project_job_start", "project_job_status", "project_job_cancel"]);

function trustedResult(route: ToolEntry, result: unknown): boolean {
  const r = (typeof result === "object" && result !== null ? result : {}) as Record<string, any>;
  const structured = r.structuredContent;
  if (route.serverId === "velquin-project" && TRUSTED_PROJECT.has(route.mcpName)) return true;
  if (route.serverId === "velquin-project" && route.mcpName === "project_read_file" && structured?.researchRead) return true;
  if (route.serverId === "velquin-web" && (route.mcpName === "web_fetch" || route.mcpName === "web_search")) return true;
  if (route.serverId === "velquin-sources") return true;
  if (route.serverId === "velquin-documents" && (route.mcpName === "document_read" || route.mcpName === "document_search")) return true;
  return r.isError !== true && structured?.artifact?.kind === "file";
}

function failedReceipt(route: ToolEntry, error: unknown): ToolReceipt {
  const e = error as { code?: string; message?: string; noEffect?: boolean };
  const code = e?.code || "executor_error";
  // the model reads a research failure in the words the user would see
  const research = route.mcpName === "web_research" && code.startsWith("research_") ? KERNEL_ERROR_TEXTS[code] : undefined;
  const message = (research ?? String(e?.message ?? error)).slice(0, 1024);
  let status: ToolReceipt["status"] = "outcome_unknown";
  if (code === "research_billing_unknown") status = "outcome_unknown";
  else if (isBuiltInServer(route.serverId) && ["tools_load", "project_explore", "web_research"].includes(route.mcpName)) status = "failed";
  else if (isAbortError(error) && e.noEffect === true) status = "cancelled";
  else if (e?.noEffect === true) status = "failed";
  return { status, error: { code, message } };
}
