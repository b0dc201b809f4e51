// What the chat hands the engine for one turn: its model client, bridge, tools and approval gate.
// The engine picks the kernel (a chat with an account scope, in the desktop application) or its own
// loop, and streams the assistant message back.
import { engineStatus, kernelScope, streamAgentTurn, type AgentEngines, type AgentTurnRequest } from "./agentTurn";
import { callToolThrough, permitAheadThrough, type EntryExecutor } from "./executorPort";
import type { BackgroundDecision, KernelTurnRequest } from "./kernelRunClient";
import { kernelRunClientFor, type KernelBridge, type KernelRunClient } from "./kernelRunClient";
import { modelClientPort, type RoundModelClient } from "./modelClientPort";
import { projectRun, type Projection } from "./runProjection";
import { ChatSteering, undoFiles, type SteerResult } from "./runControls";
import type { EngineStatus, SavedProjection } from "./kernelRunClient";
import { turnReportsOf, type TurnReports } from "./turnReports";
import { stepAdapterFactory } from "./stepAdapter";
import { LoadedToolSets, PLUGINS_SERVER_ID, TOOLS_LOAD_DEFINITION } from "./lazyTools";
import { isBuiltInServer, ToolRegistry, TOOLS_LOAD, type ToolDefinition } from "./toolRegistry";
import type { ProjectContext } from "./projectContext";
import type { ReadSource } from "./prompts";
import { sendAccessMode } from "./runConfig";
import { turnPrompts } from "./turnPrompts";
import { inIdleSlices } from "./idleSlices";
import { admitSchema } from "./toolSchemas";
import { warmToolTerms } from "./toolRanking";
import { hostOsName } from "./turnRules";
import { MADE_UP_QUESTION } from "./stepWarming";

export interface ChatTurnTools {
  serverId: string;
  tools: ToolDefinition[];
}

export interface ChatTurnSetup {
  bridge: KernelBridge | null | undefined;
  client: RoundModelClient;
  accountId: string | null;
  chatId: string;
  storageKey: string | null;
  // the model settings of the turn, passed through to the model client as they are
  settings: { model: string; provider?: string; [key: string]: unknown };
  cwd: string | null;
  accessMode: string;
  tools: ChatTurnTools[];
  execute: EntryExecutor;
  // asks ahead for what a call about to come must have before it runs (a command's permit)
  permitAhead?: (entry: unknown, args: Record<string, unknown>) => boolean;
  // what the chat's approvals allow a kernel's background run to do with a tool without asking
  backgroundDecision?: BackgroundDecision;
  // the chats' loaded plugin tools, kept across turns
  loadedTools?: LoadedToolSets;
  // the user's memory profile and preferences, and the project's AGENTS.md, when there are any
  userContext?: string;
  agentsMd?: string;
  // reads the folder's AGENTS.md and lists its root for the prompts
  project?: ProjectContext;
  // what is known of a plugin server: its description and how to start with it
  describeServer?: (serverId: string) => { description?: string; start?: string } | undefined;
  osName?: string;
  now?: () => Date;
  // the chat's project map belongs to its project, or to the chat's own folder
  lexScope?: "project" | "chat";
}

const loadedToolSets = new LoadedToolSets();
const PROJECT_SERVER = "velquin-project";

// The own loop sends plugin schemas only once loaded: the plugins server gains its loader then.
function withLoader(groups: ChatTurnTools[]): ChatTurnTools[] | null {
  const plugins = groups.some((g) => g.serverId === PLUGINS_SERVER_ID);
  if (!plugins || !groups.some((g) => !isBuiltInServer(g.serverId) && g.tools.length > 0)) return null;
  return groups.map((g) =>
    g.serverId === PLUGINS_SERVER_ID ? { ...g, tools: [...g.tools.filter((t) => t.name !== TOOLS_LOAD), TOOLS_LOAD_DEFINITION] } : g,
  );
}

// what the turn reports besides its text (phases, statuses, budgets, usage) goes to the chat
export interface ChatTurnMeta extends TurnReports {
  assistantId: string;
  text: string;
  userInput?: unknown;
  // the user message's attachments: their paths are sources the user named
  attachments?: unknown[];
  // the sources the user named; by default taken from the text and the attachments
  sourcePaths?: ReadSource[];
  // without an interruption or a question: drive on a live run taken over when the chat opened
  resume?: { runId: string; interruptionId?: string; executionBudget?: unknown; questionId?: string; answer?: string };
  onRun?: (run: Readonly<Record<string, unknown>>) => void;
  // the Start of a new kernel run has gone to the core, its answer not yet come
  onStartSent?: () => void;
  onCheckpointProjection?: (projection: Projection) => void;
  onFinalProjection?: (projection: Projection) => void;
}

export interface ChatTurn {
  stream(messages: unknown[], signal: AbortSignal, meta: ChatTurnMeta): AsyncIterable<string>;
  // the send has begun: what its first request will carry is read from now on, beside the rest
  prepare?(): void;
  // the chat's tool schemas are checked and compiled, and its tools' names and descriptions split for
  // the ranking of a step's tools, in the page's quiet moments (`later`), so that its first send does
  // not do it on the way to the model; then, once for the page, a new run's first steps are run ahead
  warm?(later: (fn: () => void) => void): void;
  // which engine carries this chat's turns, and whether it is there
  engineStatus?(): Promise<EngineStatus>;
  // the kernel pauses a run it has for the chat, or (`elsewhere`) the chat's run another page carries
  // out; false when there is none (the caller cancels)
  pause(elsewhere?: boolean): Promise<boolean>;
  // the chat's turns go to the kernel: a stop cancels its runs there
  usesKernel?(): boolean;
  // a message sent while the turn's run is live steers it; the agentRun is the streaming message's, or
  // (`elsewhere`) the followed one's that another page carries out
  canSteer?(agentRun: unknown, elsewhere?: boolean): boolean;
  steer?(agentRun: unknown, text: string, elsewhere?: boolean): Promise<SteerResult>;
  // restores the files of a finished run's message; its new projection, or null when the reply was for another
  undoFiles?(message: { id: string; agentRun?: unknown }): Promise<Projection | null>;
  // the chat's saved kernel runs, read when it opens; a live one left by a restart is taken over
  savedRuns?(): Promise<SavedProjection[]>;
  // ends one run of the chat; its projection, or null when the reply was for another run
  cancelRun?(runId: string): Promise<Projection | null>;
  // carries out the chat's live background run with this turn's tools while the chat is open
  observeBackground?(handlers: { onProjection(projection: SavedProjection): void; onError(error: unknown): void; onTakenOver?(projection: SavedProjection): void; onEnd?(): void; pending?(): boolean }): () => void;
}

export function chatTurn(setup: ChatTurnSetup, kernelFor: (bridge: KernelBridge | null | undefined) => KernelRunClient | null = kernelRunClientFor): ChatTurn {
  const scope = kernelScope(setup.accountId, setup.chatId);
  const kernel = kernelFor(setup.bridge);
  const steering = new ChatSteering();
  const kernelChat = () => (scope && kernel && setup.settings.provider !== "codex" ? kernel : null);
  const chatTools = (lazy = false) => {
    const registry = new ToolRegistry();
    const loader = lazy ? withLoader(setup.tools) : null;
    for (const group of loader ?? setup.tools) registry.register(group.serverId, group.tools);
    const about = setup.describeServer;
    if (about) registry.setServerDescriber((id) => about(id)?.description, (id) => about(id)?.start);
    const permitAhead = setup.permitAhead && permitAheadThrough(registry, setup.permitAhead);
    return { registry, callTool: callToolThrough(registry, setup.execute), permitAhead, lazy: loader !== null };
  };
  // a new kernel run's first request carries the project's state: taken from the send's start
  let early: { folder: string; snapshot: Promise<string | undefined> } | null = null;
  const project: ProjectContext | undefined = setup.project && {
    ...setup.project,
    snapshot: (folder) => {
      const taken = early?.folder === folder ? early.snapshot : null;
      early = null;
      return taken ?? setup.project!.snapshot(folder);
    },
  };
  return {
    prepare() {
      const folder = setup.cwd;
      if (!folder || !setup.project || !kernelChat() || setup.settings.supportsTools === false) return;
      if (setup.tools.some((g) => g.serverId === PROJECT_SERVER && g.tools.length > 0)) early = { folder, snapshot: setup.project.snapshot(folder) };
    },
    warm(later) {
      const schemas = setup.tools.flatMap((g) => g.tools.map((t) => t.inputSchema ?? t.input_schema));
      const texts = setup.tools.flatMap((g) => g.tools.map((t) => [g.serverId, t.name, t.description]));
      // then a new run's first steps, on a made-up question that fits any window
      const steps = () => {
        const k = kernelChat();
        if (!k || !scope) return;
        const request = (): KernelTurnRequest => ({
          ...setup.settings,
          contextSize: Math.max(Number(setup.settings.contextSize) || 0, 32_768),
          messages: [{ role: "user", content: MADE_UP_QUESTION }],
          toolRegistry: chatTools().registry,
          cwd: setup.cwd,
          accessMode: setup.accessMode,
          adapterFactory: stepAdapterFactory(modelClientPort(setup.client)),
        });
        void k.warm(request, { scope, chatId: setup.chatId, assistantId: "warm", text: MADE_UP_QUESTION }, later);
      };
      inIdleSlices([...schemas.map((schema) => () => admitSchema(schema)), ...texts.map((tool) => () => warmToolTerms(tool)), steps], later);
    },
    async *stream(messages, signal, meta) {
      const ownLoop = !kernelChat() && setup.settings.provider !== "codex";
      const { registry, callTool, permitAhead, lazy } = chatTools(ownLoop);
      // the Codex agent brings its own instructions
      let sourcePaths = meta.sourcePaths;
      if (setup.settings.provider !== "codex") {
        const prompts = await turnPrompts({ ...setup, project, osName: setup.osName ?? hostOsName() }, registry, !ownLoop, meta);
        messages = [...prompts.messages, ...messages];
        sourcePaths ??= prompts.sourcePaths;
      }
      const port = modelClientPort(setup.client);
      const engines: AgentEngines = { kernel, model: port, adapterFactory: stepAdapterFactory(port) };
      const provider = setup.settings.provider;
      const request = {
        ...setup.settings,
        ...turnReportsOf(meta),
        // the local runtime reports its progress while it reads the prompt
        velquinProgress: provider === undefined || provider === "quorvanta",
        messages,
        toolRegistry: registry,
        callTool,
        chatId: setup.chatId,
        ...(lazy ? { lazyTools: (setup.loadedTools ?? loadedToolSets).for(setup.chatId) } : {}),
        cwd: setup.cwd,
        accessMode: sendAccessMode(setup.accessMode, meta.text),
      } as AgentTurnRequest;
      yield* streamAgentTurn(request, signal, { ...meta, scope, chatId: setup.chatId, storageKey: setup.storageKey, callTool, permitAhead, sourcePaths, backgroundDecision: setup.backgroundDecision }, engines);
    },
    engineStatus: () => engineStatus({ kernel, model: modelClientPort(setup.client) }, scope, setup.settings.provider),
    async pause(elsewhere = false) {
      if (!scope || !kernel || setup.settings.provider === "codex") return false;
      if (!elsewhere && !kernel.activeRun(scope, setup.chatId)) return false;
      return (await kernel.pauseChat(scope, setup.chatId)) !== null;
    },
    usesKernel: () => kernelChat() !== null,
    // a steer still being sent refuses the next one with its reason, so it counts as possible here
    canSteer: (agentRun, elsewhere) => steering.possible(kernelChat(), scope, setup.chatId, agentRun as Record<string, unknown> | null, elsewhere),
    steer: (agentRun, text, elsewhere) => steering.steer(kernelChat(), scope, setup.chatId, agentRun as Record<string, unknown> | null, text, elsewhere),
    undoFiles: (message) => undoFiles(kernelChat(), scope, setup.chatId, message),
    cancelRun: async (runId) => {
      const k = kernelChat();
      if (!k || !scope) return null;
      const run = await k.cancelRun(scope, runId);
      return run?.id === runId && run.chatId === setup.chatId ? projectRun(run) : null;
    },
    savedRuns: async () => {
      const k = kernelChat();
      return k && scope ? k.savedProjections(scope, setup.chatId) : [];
    },
    observeBackground: (handlers) => {
      const k = kernelChat();
      if (!k || !scope) return () => undefined;
      const { apiKey, provider, model, baseUrl } = setup.settings;
      const trim = (v: unknown) => (typeof v === "string" ? v.replace(/\/+$/, "") : "");
      // a key goes only to the run that was started with it: same provider, model and address
      const apiKeyFor = (b: Record<string, unknown>) =>
        typeof apiKey === "string" && apiKey && b.provider === (provider ?? "quorvanta") && b.model === model && trim(b.baseUrl) === trim(baseUrl) ? apiKey : null;
      return k.observeBackground(scope, setup.chatId, { callTool: chatTools().callTool, adapterFactory: stepAdapterFactory(modelClientPort(setup.client)), apiKeyFor, ...handlers });
    },
  };
}
