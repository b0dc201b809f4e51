// The agent engine's public face: what the chat wires to.
export { streamAgentTurn, engineStatus, kernelScope, decideSend, TurnContent, REFUSALS, type AgentEngines, type AgentTurnRequest, type AgentTurnMeta, type SendDecision } from "./agentTurn";
export { KernelRunClient, kernelRunClientFor, type AdapterFactory, type StepAdapter, type StepAdapterOptions, type KernelBridge } from "./kernelRunClient";
export { ownLoop, type OwnLoopRequest } from "./ownLoop";
export type { AgentModelPort, CallTool, ToolCallContext, ModelStreamEvent, ModelStepRequest } from "./modelPort";
export { modelClientPort, type RoundModelClient } from "./modelClientPort";
export { stepAdapterFactory, createStepAdapter } from "./stepAdapter";
export { chatTurn, type ChatTurn, type ChatTurnSetup, type ChatTurnTools } from "./chatTurn";
export { callToolThrough, type EntryExecutor } from "./executorPort";
export { ToolRegistry, safeToolName, externalToolName, type ToolEntry, type ToolDefinition } from "./toolRegistry";
export { systemPromptMessages, capabilitiesOf, explicitReadSources, readSourcesMessage, workspaceSnapshot } from "./prompts";
export { fitMessages, estimateTokens, type BudgetReport } from "./contextBudget";
export { projectRun, type Projection, type RunSnapshot } from "./runProjection";
export { activityLines, historyText, lastProgress, usageSummary, applyLiveChunk } from "./activityText";
export { kernelErrorText, isContinueRequest } from "./turnRules";
export { TagSafeWriter, escapeEngineTags } from "./tagSafeWriter";
export { AgentError } from "./agentError";
export { buildJobRequest, buildCommandRequest } from "./jobRequest";
export { ModelAdjustmentStore } from "./modelAdjustments";
