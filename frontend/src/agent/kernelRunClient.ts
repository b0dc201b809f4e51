// The front end as the kernel's executor: it starts runs, polls their work and performs each item.
import { abortError, AgentError, isAbortError, isPageLeaving, pageLeavingError } from "./agentError";
import { execSegment, shownInput, toolTarget, usageSegment } from "../model/activityText";
import { contractSummary, cutMidText, isResearchConfig, projectRun, reviewSummary, TERMINAL_STATES, type Projection, type RunSnapshot } from "./runProjection";
import { toolLine } from "./toolLine";
import { StepOutput } from "./stepOutput";
import { controlPhaseOf } from "./taskControl";
import { RunOutputQueue } from "./runOutputQueue";
import { chooseProfile, checkUserBudget, completionConfig, normalizeBudget, planningConfig, recoveryConfig, taskConfig, webIntent } from "./runConfig";
import { escapeEngineTags } from "../model/tagSafeWriter";
import { shapeReceipt, type ResultPart, type ToolReceipt } from "./toolResults";
import { kernelToolsLoad } from "./toolsLoad";
import { isServiceTool, kernelRunToolSet, serviceToolReceipt } from "./kernelToolSet";
import { isBuiltInServer, type ToolEntry, type ToolRegistry } from "./toolRegistry";
import { isSteeringText, isValidSteering, KERNEL_CODE, KERNEL_ERROR_TEXTS } from "./turnRules";
import type { CallTool, ModelTurnSettings } from "./modelPort";
import { isValidAdjustment, modelIdentity, type ModelAdjustmentStore } from "./modelAdjustments";
import type { TurnReports } from "./turnReports";
import type { Phase } from "../model/phases";
import type { AdapterFactory, KernelTool, StepAdapter, StepAdapterOptions, StepCallbacks } from "./stepTypes";
import { stepRetryBaseMs } from "../settings/settings";
import { StepReports, type AttemptReport } from "./stepReports";
import { isCutOff, leaveGrace, pageLeaving } from "./pageLeaving";
import { flushWhenHidden, StepLog, type WhenIdle } from "./stepLog";
import { keepOnLeave, navigationType, takeHandover, type CutStep, type Handover } from "./executorHandover";

export type { AdapterFactory, KernelTool, StepAdapter, StepAdapterOptions, StepCallbacks } from "./stepTypes";

export interface KernelBridge {
  agentKernelStatus?: () => Promise<unknown>;
  agentKernelRequest?: (payload: unknown) => Promise<unknown>;
  agentKernelDiagnostics?: (record: unknown) => Promise<unknown>;
}

export interface Scope {
  accountId: string;
  workspaceId: string;
}

export interface EngineStatus {
  engine: string;
  available: boolean;
  background?: boolean;
  reason?: string;
}

// The model settings the kernel's Start carries: those of a model turn, less the own loop's
// mode and parameter fields.
export interface KernelTurnRequest extends Omit<ModelTurnSettings, "modelMode" | "modelParameters" | "modelSourceUrl">, TurnReports {
  cwd?: string | null;
  accessMode?: string;
  messages: unknown[];
  toolRegistry?: ToolRegistry;
  agentMaxSteps?: number | null;
  agentExecutionBudget?: unknown;
  completionRequirements?: unknown;
  adapterFactory?: AdapterFactory;
}

export type BackgroundDecision = (entry: ToolEntry) => "allow" | "ask" | "deny";

export interface KernelTurnMeta {
  scope: { accountId: string; workspaceId?: string };
  chatId: string;
  assistantId?: string;
  storageKey?: string | null;
  text?: string;
  userInput?: unknown;
  // the paths the user named for reading, {id, path} each
  sourcePaths?: Array<{ id: string; path: string }>;
  callTool?: CallTool;
  // a background run asks the kernel for approval only where the chat's rules would ask
  backgroundDecision?: BackgroundDecision;
  // continue an interrupted run, or answer its pending question, instead of starting one
  resume?: { runId: string; interruptionId?: string; executionBudget?: unknown; questionId?: string; answer?: string };
  onRun?: (run: Readonly<Record<string, unknown>>) => void;
  onCheckpointProjection?: (projection: Projection) => void;
  onFinalProjection?: (projection: Projection) => void;
}

/** `takenOver`: a live run this client took from an executor that is gone; nothing here drives it yet. */
export type SavedProjection = Projection & { assistantId: string; recoveredAt: number; takenOver?: boolean };

interface ActiveRun {
  key: string;
  scope: Scope;
  chatId: string;
  meta: KernelTurnMeta;
  request: KernelTurnRequest;
  tools: KernelTool[];
  routes: Map<string, ToolEntry>;
  callTool?: CallTool;
  output: RunOutputQueue;
  controllers: Map<string, AbortController>;
  started: Set<string>;
  modelWork: Map<string, number>;
  signal: AbortSignal;
  runId?: string;
  snapshot?: RunSnapshot;
  acceptance: Promise<void>;
  forbidsWeb: boolean;
  steeringInFlight: number;
  /** Set once the run is seen stopping: work still in flight is aborted, work claimed later starts aborted. */
  stopping: boolean;
  /** The Cancel the chat's stop sent, while it is on its way. */
  cancelling?: Promise<unknown>;
  /** The model steps running now. */
  modelJobs?: Set<Promise<unknown>>;
  /** How many model steps have ended: one that ended after a snapshot was asked for may have changed the run since. */
  stepsEnded?: number;
  /**
   * The turn's own driver runs the work a completion's reply carries; a single item carried out for
   * a watched background run leaves the next to its watcher.
   */
  driven?: boolean;
  /** A completion went on to the next work by itself since the loop last looked. */
  carriedOn?: boolean;
  /** Ends the loop's current wait early: set while it waits, or remembered until it waits. */
  wake: (() => void) | null;
  woken: boolean;
  /** The older part of the run's journal read so far, so each snapshot fetches only what is new. */
  journal: HistoryJournal;
  /** The model steps streaming into the chat now, by work id, with what they have shown. */
  shownSteps?: Map<string, StepOutput>;
  /** The driver failed under its steps (the page's requests cut off as it goes away, or the bridge's). */
  broken?: boolean;
  /** A work item that failed: the driver ends the run's turn with it after the current pass. */
  fatal?: unknown;
}

/** A model step streaming into the chat, and whether the kernel has heard how it ended. */
interface ShownStep {
  told: boolean;
  workId?: string;
  out?: StepOutput;
  signal?: AbortSignal;
}

interface HistoryJournal {
  runId?: string;
  turns: unknown[];
  evidence: unknown[];
}

// A tool call is offered twice under one work id: first to be approved, then to be run. Each is
// started once, however late an answer of Work that still shows the first arrives.
function startedKey(item: Record<string, any>): string {
  return item.kind === "tool" && item.needsApproval ? "approval:" + item.id : String(item.id);
}

const emptyJournal = (): HistoryJournal => ({ turns: [], evidence: [] });

// Turns never change once written. Evidence does only where an unclear effect is reconciled later,
// so from the first such item on it is read again every time.
function settledPrefix(kind: "turns" | "evidence", items: unknown[]): unknown[] {
  if (kind === "turns") return items;
  const open = items.findIndex((e) => (e as { receipt?: { status?: unknown } } | null)?.receipt?.status === "outcome_unknown");
  return open === -1 ? items : items.slice(0, open);
}

const EMPTY_SCHEMA = { type: "object", properties: {} };
const LIVE = new Set(["queued", "running", "stopping"]);
const LOCAL_SLOW = new Set(["quorvanta", "ollama", "lmstudio"]);
const PROVIDER_PREFIX = /^(quorvanta|ollama|lmstudio|api|gigachat|duvod|timeweb|codex):/;

function sleep(ms: number, signal?: AbortSignal): Promise<void> {
  return new Promise((resolve, reject) => {
    if (signal?.aborted) return reject(abortError());
    const timer = setTimeout(resolve, ms);
    signal?.addEventListener("abort", () => {
      clearTimeout(timer);
      reject(abortError());
    }, { once: true });
  });
}

const deepCopy = <T>(value: T): T => (value === undefined ? value : JSON.parse(JSON.stringify(value)));

export function isInterrupted(run: RunSnapshot): boolean {
  return !!run.interruption && run.interruption.status !== "resumed" && ["queued", "running", "blocked"].includes(run.state) && run.error?.code !== "outcome_unknown";
}

export class KernelRunClient {
  private executor: string;
  // settles once the page knows which executor it is (a reload waits for the page before to leave)
  private readonly identity: Promise<void>;
  private identified = false;
  private statusAnswer: Promise<unknown> | null = null;
  private active = new Map<string, ActiveRun>();
  private listeners = new Set<() => void>();
  // The full texts of the latest large results this client stored, so the journal tools page through
  // them without asking the kernel; older ones are read back from the kernel's store.
  private storedTexts = new Map<string, string>();
  // kernel requests awaiting their answer: the step log keeps out of their way
  private requestsInFlight = 0;
  // what this tab's previous page had shown of the steps its reload cut, by run: kept when the run is taken back
  private cuts: Map<string, CutStep>;
  readonly stepLog: StepLog;

  constructor(
    private readonly bridge: KernelBridge,
    private readonly options: {
      defaultBaseUrl?: string;
      pollMs?: number;
      observeMs?: number;
      uuid?: () => string;
      adjustments?: ModelAdjustmentStore;
      retryBaseMs?: number;
      /** How long an attempt's "started" report waits to be overtaken by its closing one. */
      attemptReportDelayMs?: number;
      /** The page is going away: it tells the kernel nothing more, so its cut-off steps are not taken for the run's failures. */
      leaving?: () => boolean;
      /** How a request that got no answer waits to learn whether the page is going away (a short pause by default). */
      leaveGrace?: () => Promise<void>;
      /** When the step log may send; the page's idle callback by default. */
      whenIdle?: WhenIdle;
      /** This tab's executor before its reload, and what the steps it cut had shown. */
      executorId?: string;
      cutSteps?: CutStep[];
      /** The same, once the page before has left; nothing is asked as an executor before. */
      handover?: Promise<Handover>;
    } = {},
  ) {
    this.executor = options.executorId ?? this.uuid();
    this.cuts = new Map((options.cutSteps ?? []).map((step) => [step.runId, step]));
    this.identity = (options.handover ?? Promise.resolve(null)).then(
      (handover) => {
        if (handover) {
          this.executor = handover.executorId;
          for (const step of handover.steps) this.cuts.set(step.runId, step);
        }
        this.identified = true;
      },
      () => {
        this.identified = true;
      },
    );
    this.stepLog = new StepLog((record) => this.bridge.agentKernelDiagnostics?.(record), {
      busy: () => this.requestsInFlight > 0,
      whenIdle: options.whenIdle,
    });
  }

  private leaving(): boolean {
    return this.options.leaving?.() === true;
  }

  /**
   * A failure as the run must take it: a request the browser cut off before the page heard that it
   * is going away is that going away, once the page has heard it.
   */
  private async asRead(error: unknown): Promise<unknown> {
    if (this.options.leaving && !this.leaving() && isCutOff(error)) await (this.options.leaveGrace ?? leaveGrace)();
    return this.leaving() ? pageLeavingError() : error;
  }

  private uuid(): string {
    return this.options.uuid ? this.options.uuid() : crypto.randomUUID();
  }

  private get pollMs(): number {
    return this.options.pollMs ?? 200;
  }

  async status(provider: string | undefined): Promise<EngineStatus> {
    if (provider === "codex") return { engine: "legacy", available: false, reason: "Внешний агент Codex" };
    if (!this.bridge.agentKernelStatus) return { engine: "legacy", available: false, reason: "Ядро доступно в приложении Desktop" };
    this.statusAnswer ??= this.bridge.agentKernelStatus();
    try {
      const answer = (await this.statusAnswer) as Record<string, unknown>;
      const status: EngineStatus = { engine: "velquin-kernel-v1", available: answer?.available === true, background: answer?.background === true };
      if (typeof answer?.reason === "string") status.reason = answer.reason.slice(0, 1024);
      // A kernel that failed may be back by the next turn: only a yes is kept.
      if (!status.available) this.statusAnswer = null;
      return status;
    } catch (error) {
      this.statusAnswer = null;
      return { engine: "velquin-kernel-v1", available: false, reason: error instanceof Error ? error.message : String(error) };
    }
  }

  async command(payload: Record<string, unknown>): Promise<any> {
    if (!this.bridge.agentKernelRequest) throw new AgentError("kernel_unavailable", "Агентное ядро недоступно: нет сервиса");
    // a step cut off by the page's own unload would be failed, a stop sent or a run taken back: the
    // page that opens next takes the run over and asks the cut step again instead
    if (this.leaving()) throw pageLeavingError();
    let failure: unknown;
    this.requestsInFlight += 1;
    try {
      return await this.bridge.agentKernelRequest(payload);
    } catch (error) {
      failure = error;
    } finally {
      this.requestsInFlight -= 1;
    }
    const read = await this.asRead(failure);
    if (read !== failure) throw read;
    const message = failure instanceof Error ? failure.message : String(failure);
    const code = KERNEL_CODE.exec(message)?.[1];
    if (code) throw new AgentError(code, message);
    throw failure;
  }

  get executorId(): string {
    return this.executor;
  }

  /** What a page that goes away now hands on; none while it does not know yet which executor it is. */
  handover(): Handover | null {
    return this.identified ? { executorId: this.executor, steps: this.shownSteps() } : null;
  }

  private own(scope: Scope, command: string, fields: Record<string, unknown>): Promise<any> {
    // known at once but for the first moments after a reload: the request then leaves as it did
    const send = () => this.command({ command, scope, executorId: this.executor, ...fields });
    return this.identified ? send() : this.identity.then(send);
  }

  onActivity(listener: () => void): () => void {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  }

  private notify(): void {
    for (const listener of [...this.listeners]) listener();
  }

  activeRun(scope: { accountId: string; workspaceId?: string }, chatId: string): RunSnapshot | null {
    return this.active.get(runKey(normalScope(scope), chatId))?.snapshot ?? null;
  }

  activeChats(): Array<{ accountId: string; chatId: string; run: RunSnapshot | null }> {
    return [...this.active.values()].map((a) => ({ accountId: a.scope.accountId, chatId: a.chatId, run: a.snapshot ?? null }));
  }

  /**
   * What the model steps streaming now have shown, for the page that takes over after a reload, and
   * what an earlier page's cut steps had shown where this page has not kept it yet.
   */
  shownSteps(): CutStep[] {
    const steps: CutStep[] = [];
    for (const active of this.active.values()) {
      for (const [workId, out] of active.shownSteps ?? []) {
        const parts = out.shownParts();
        if (active.runId && parts.length) steps.push({ runId: active.runId, workId, parts });
      }
    }
    for (const cut of this.cuts.values()) if (!steps.some((s) => s.runId === cut.runId)) steps.push(cut);
    return steps;
  }

  async *stream(request: KernelTurnRequest, signal: AbortSignal, meta: KernelTurnMeta): AsyncGenerator<string> {
    const status = await this.status(request.provider);
    if (status.engine !== "velquin-kernel-v1") throw new AgentError("legacy_engine", "Этот путь использует внешний движок.");
    if (!status.available) throw new AgentError("kernel_unavailable", "Агентное ядро недоступно: " + (status.reason || "нет сервиса"));
    if (signal.aborted) throw abortError();
    try {
      checkUserBudget(request.agentExecutionBudget);
    } catch {
      throw new AgentError("invalid_budget", "Некорректные лимиты задачи.");
    }
    const scope = normalScope(meta.scope);
    const key = runKey(scope, meta.chatId);
    const conflict = () => new AgentError("active_run_conflict", "В этом чате уже выполняется задача.");
    if (this.active.has(key)) throw conflict();
    if (!request.adapterFactory) throw new AgentError("kernel_unavailable", "Агентное ядро недоступно: нет исполнителя шагов модели");

    const binding = bindingOf(request, this.options.defaultBaseUrl ?? "http://127.0.0.1:8100");
    const stored = meta.resume ? await this.resumable(scope, meta, binding, request) : null;
    const text = stored ? String(stored.run.request?.text ?? "") : meta.text ?? "";
    const intent = webIntent(text);
    const entries = stored ? stored.entries : kernelRunToolSet((request.toolRegistry?.list() ?? []).filter((e) => !(intent.forbidden && e.serverId === "velquin-web")));
    const tools: KernelTool[] = stored
      ? stored.tools
      : entries.map((e) => ({ id: e.safeName, name: e.safeName, description: e.description || "", parameters: e.inputSchema ?? { type: "object", properties: {} } }));
    const routes = stored ? stored.routes : new Map(entries.map((e) => [e.safeName, e]));
    const profile = chooseProfile(text, request.cwd, entries);
    const messages = deepCopy(request.messages);

    if (this.active.has(key)) throw conflict();
    // a resumed run's steps go on under its stored binding, with this turn's key and callbacks
    const runRequest = stored ? ({ ...request, ...stored.binding } as KernelTurnRequest) : request;
    const active: ActiveRun = {
      key, scope, chatId: meta.chatId, meta, request: runRequest, tools, routes, callTool: meta.callTool,
      output: new RunOutputQueue(), controllers: new Map(), started: new Set(), modelWork: new Map(), signal,
      acceptance: Promise.resolve(), forbidsWeb: intent.forbidden, steeringInFlight: 0, stopping: false, wake: null, woken: false, journal: emptyJournal(), driven: true,
    };
    this.active.set(key, active);
    this.notify();

    const identity = identityOf(request, binding);
    const adjustments = identity ? this.options.adjustments?.seed(identity) ?? null : null;
    const commandId = this.uuid();
    const start = {
      command: "Start",
      scope,
      commandId,
      chatId: meta.chatId,
      request: {
        text,
        messages,
        tools,
        binding,
        ...(meta.userInput !== undefined ? { userInput: meta.userInput } : {}),
        ...(meta.sourcePaths?.length ? { sourcePaths: meta.sourcePaths } : {}),
        toolRoutes: entries.map((e) => toolRoute(e, status.background ? meta.backgroundDecision : undefined)),
        assistantId: meta.assistantId,
        storageKey: meta.storageKey ?? null,
      },
      config: {
        modelId: request.model,
        profile,
        ...(status.background ? { executor: "background-v1" } : {}),
        ...(adjustments ? { modelAdjustments: adjustments } : {}),
        allowedTools: tools.map((t) => t.id),
        maxSteps: request.agentMaxSteps ?? null,
        recoverToolErrors: true,
        executionBudget: normalizeBudget(request.agentExecutionBudget, request.provider),
        ...(profile.id === "research" ? { research: { version: 1 } } : {}),
        task: taskConfig(entries),
        planning: planningConfig(request.accessMode),
        completion: completionConfig(entries, text, request.completionRequirements),
        recovery: recoveryConfig(entries),
      },
    };
    let run: RunSnapshot;
    if (stored && meta.resume) {
      const r = meta.resume;
      try {
        // a live run this client took over when the chat opened is driven on as it is; Answer and
        // Resume name no executor (the core refuses fields a command does not take)
        run = r.questionId !== undefined
          ? await this.command({ command: "Answer", scope, runId: r.runId, questionId: r.questionId, answer: r.answer ?? "", ...(meta.sourcePaths?.length ? { sourcePaths: meta.sourcePaths } : {}) })
          : r.interruptionId === undefined
            ? stored.run
            : await this.command({ command: "Resume", scope, runId: r.runId, interruptionId: r.interruptionId, ...(r.executionBudget !== undefined ? { executionBudget: r.executionBudget } : {}) });
      } catch (error) {
        this.active.delete(key);
        this.notify();
        throw error;
      }
    } else try {
      run = await this.command(start);
    } catch (error) {
      const found = await this.findByCommand(scope, meta.chatId, commandId).catch(() => null);
      if (!found) {
        this.active.delete(key);
        this.notify();
        throw error;
      }
      run = found;
    }
    active.runId = run.id;
    await this.accept(active, run);
    const onAbort = () => {
      for (const c of active.controllers.values()) c.abort();
      active.cancelling = this.command({ command: "Cancel", scope, runId: active.runId }).catch((error) => active.output.end(error));
    };
    signal.addEventListener("abort", onAbort, { once: true });
    void this.drive(active).finally(() => {
      signal.removeEventListener("abort", onAbort);
      this.active.delete(key);
      this.notify();
    });
    yield* active.output.read();
  }

  // The stored run, checked against this chat and the current binding, with its frozen tool set
  // mapped onto the tools the chat has now.
  private async resumable(scope: Scope, meta: KernelTurnMeta, binding: Record<string, unknown>, request: KernelTurnRequest) {
    const run = await this.completeJournal(scope, (await this.command({ command: "Snapshot", scope, runId: meta.resume!.runId })) as RunSnapshot);
    const req = (run?.request ?? {}) as Record<string, any>;
    if (run?.chatId !== meta.chatId || req.assistantId !== meta.assistantId || (req.storageKey ?? null) !== (meta.storageKey ?? null)) {
      throw new AgentError("invalid_resume", "Задача относится к другому чату.");
    }
    const was = (req.binding ?? {}) as Record<string, unknown>;
    const source = (b: Record<string, unknown>) => b.modelSourceUrl ?? b.baseUrl ?? null;
    const sameAccess = was.accessMode === binding.accessMode || (was.accessMode === "plan" && binding.accessMode === "auto");
    if (was.model !== binding.model || was.provider !== binding.provider || source(was) !== source(binding) || (was.cwd ?? null) !== (binding.cwd ?? null) || !sameAccess) {
      throw new AgentError("resume_binding_changed", "Для продолжения выберите прежнюю модель и рабочую папку задачи.");
    }
    const changed = (key: string) => was[key] !== undefined && was[key] !== binding[key];
    if (changed("modelMode") || changed("modelSourceUrl")) {
      throw new AgentError("resume_binding_changed", "Изменился протокол или источник модели. Для продолжения восстановите прежнее подключение.");
    }
    const current = kernelRunToolSet(request.toolRegistry?.list() ?? []);
    const storedMail = ((req.toolRoutes ?? []) as Array<{ serverId: string; name: string }>).filter((r) => r.serverId === MAIL_SERVER);
    if (storedMail.length > 0 && current.some((e) => e.serverId === MAIL_SERVER && !storedMail.some((r) => r.name === e.mcpName))) {
      return this.frozenTools(await this.own(scope, "RefreshMailTools", { runId: run.id }).then((r: RunSnapshot) => this.completeJournal(scope, r)), current, binding, request);
    }
    return this.frozenTools(run, current, binding, request);
  }

  // The run's stored tools that the chat still has as they were; a changed one the run already used stops the resume.
  private frozenTools(run: RunSnapshot, current: ToolEntry[], binding: Record<string, unknown>, request: KernelTurnRequest) {
    const req = (run?.request ?? {}) as Record<string, any>;
    const allowed = new Set(((run.config?.allowedTools as string[] | undefined) ?? []));
    const used = new Set<string>([
      ...run.turns.flatMap((t) => t.parts.filter((p) => p.type === "toolCall" && p.call).map((p) => p.call!.toolId)),
      ...(run.pendingCalls ?? []).map((c) => c.toolId),
      ...run.evidence.map((e) => e.toolId ?? ""),
    ]);
    const tools: KernelTool[] = [];
    const routes = new Map<string, ToolEntry>();
    const storedRoutes = new Map(((req.toolRoutes ?? []) as Array<{ id: string; serverId: string; name: string; connectionBinding?: unknown }>).map((r) => [r.id, r]));
    for (const tool of (req.tools ?? []) as KernelTool[]) {
      if (!allowed.has(tool.id)) continue;
      const route = storedRoutes.get(tool.id);
      const entry = route && current.find((e) => e.serverId === route.serverId && e.mcpName === route.name);
      const sameConnection = !!entry && canonical(entry.connectionBinding ?? null) === canonical(route?.connectionBinding ?? null);
      if (!entry || !sameConnection || canonical(entry.inputSchema ?? EMPTY_SCHEMA) !== canonical(tool.parameters ?? EMPTY_SCHEMA)) {
        if (used.has(tool.id) || (route && isBuiltInServer(route.serverId))) {
          throw new AgentError("resume_tools_changed", "Инструмент «" + tool.name + "» изменился или отключён. Для продолжения восстановите его прежнее подключение или начните новую задачу.");
        }
        continue;
      }
      tools.push(tool);
      routes.set(tool.id, entry);
    }
    return { run, tools, routes, entries: [...routes.values()], binding: storedBinding(run, was(run), binding, request) };
  }

  // A snapshot shows only the newest part of a long journal; the rest is read page by page. With a
  // kept journal, what earlier snapshots and pages showed is not read again.
  private async completeJournal(scope: Scope, run: RunSnapshot, kept?: HistoryJournal): Promise<RunSnapshot> {
    const window = run?.history as { turnOffset?: number; turnTotal?: number; evidenceOffset?: number; evidenceTotal?: number } | null | undefined;
    if (kept && run && kept.runId !== run.id) Object.assign(kept, emptyJournal(), { runId: run.id });
    const keep = (kind: "turns" | "evidence", items: unknown[]) => {
      const settled = settledPrefix(kind, items);
      if (kept && settled.length > kept[kind].length) kept[kind] = settled;
    };
    if (!window) {
      if (kept && run) {
        keep("turns", run.turns ?? []);
        keep("evidence", run.evidence ?? []);
      }
      return run;
    }
    const older = async (kind: "turns" | "evidence", offset: number, total: number): Promise<unknown[]> => {
      const items: unknown[] = kept ? kept[kind].slice(0, offset) : [];
      while (items.length < offset) {
        const at = items.length;
        const page = (await this.command({ command: "History", scope, runId: run.id, kind, offset: at, limit: 32 })) as Record<string, any>;
        const got = Array.isArray(page?.items) ? page.items : [];
        if (
          page?.version !== 1 || page.runId !== run.id || page.kind !== kind || page.offset !== at || !(page.total >= total) ||
          !(page.revision >= (run.revision ?? 0)) || got.length < 1 || got.length > 32 || page.nextOffset !== at + got.length
        ) {
          throw new AgentError("invalid_kernel_response", "Ядро вернуло неполный журнал задачи.");
        }
        items.push(...got.slice(0, offset - at));
      }
      const all = [...items, ...(run[kind] ?? [])];
      keep(kind, all);
      return all;
    };
    const turnOffset = window.turnOffset ?? 0;
    const evidenceOffset = window.evidenceOffset ?? 0;
    // the two kinds are read independently, so their pages go out together
    const [turns, evidence] = await Promise.all([
      older("turns", turnOffset, window.turnTotal ?? turnOffset + run.turns.length),
      older("evidence", evidenceOffset, window.evidenceTotal ?? evidenceOffset + run.evidence.length),
    ]);
    return { ...run, turns: turns as RunSnapshot["turns"], evidence: evidence as RunSnapshot["evidence"], history: null };
  }

  private async findByCommand(scope: Scope, chatId: string, commandId: string): Promise<RunSnapshot | null> {
    const list = (await this.command({ command: "List", scope, chatId })) as Array<Record<string, unknown>>;
    const entry = (Array.isArray(list) ? list : []).find((r) => r.commandId === commandId);
    if (!entry) return null;
    return this.command({ command: "Snapshot", scope, runId: entry.id });
  }

  private accept(active: ActiveRun, run: RunSnapshot): Promise<void> {
    const next = active.acceptance.then(() => this.acceptNow(active, run));
    active.acceptance = next.catch(() => undefined);
    return next;
  }

  private acceptNow(active: ActiveRun, run: RunSnapshot): void {
    const invalid = (message: string) => new AgentError("invalid_kernel_response", message);
    if (
      !run || run.id !== active.runId || run.chatId !== active.chatId || run.scope?.accountId !== active.scope.accountId ||
      run.scope?.workspaceId !== active.scope.workspaceId || !Number.isSafeInteger(run.revision) || (run.revision as number) < 0
    ) {
      throw invalid("Ядро вернуло состояние другой задачи.");
    }
    const held = active.snapshot;
    if (held && (run.revision as number) < (held.revision as number)) return;
    if (held && TERMINAL_STATES.has(held.state) && held.state !== run.state) {
      const reopened = held.state === "blocked" && held.interaction?.status === "pending" && !isInterrupted(held) && ["queued", "running"].includes(run.state);
      if (!reopened) throw invalid("Состояние завершённой задачи изменилось.");
    }
    if (run.steering !== undefined && run.steering !== null && !isValidSteering(run.steering)) throw invalid("Некорректное уточнение задачи.");
    const changed = held?.state !== run.state;
    const steeringMoved = !!held && steeringRevision(held) !== steeringRevision(run);
    active.snapshot = run;
    if (changed) this.notify();
    // a cancel or pause from anywhere shows here first; the run settles only once its claimed work reports
    if (run.state === "stopping") this.stopWork(active);
    for (const [workId, revision] of active.modelWork) {
      if (isInterrupted(run) || steeringRevision(run) > revision) active.controllers.get(workId)?.abort();
    }
    const projection = projectRun(run);
    if (steeringMoved) {
      active.output.clear();
      active.meta.onCheckpointProjection?.(projection);
    }
    active.meta.onRun?.(projection.agentRun);
  }

  private async drive(active: ActiveRun): Promise<void> {
    try {
      for (;;) {
        // Work reads the run only, so it goes out with the snapshot instead of after it; its answer
        // counts only when the snapshot says the run is live, as if it had been asked then.
        const asked = this.own(active.scope, "Work", { runId: active.runId }).then(
          (reply: { work?: Array<Record<string, any>> }) => ({ reply }),
          (error: unknown) => ({ error }),
        );
        const endedBefore = active.stepsEnded ?? 0;
        const run = await this.completeJournal(active.scope, await this.readRun(active), active.journal);
        await this.accept(active, run);
        const current = active.snapshot as RunSnapshot;
        if (current.state === "blocked" && current.interaction?.status === "pending" && !isInterrupted(current) && active.steeringInFlight > 0) {
          await sleep(this.pollMs);
          continue;
        }
        if (TERMINAL_STATES.has(current.state) || isInterrupted(current)) {
          this.finish(active, await this.afterStoppedSteps(active, current, endedBefore));
          return;
        }
        if (LIVE.has(current.state)) {
          const answer = await asked;
          if ("error" in answer) throw answer.error;
          // a stopping run offers no work; an answer from just before the stop must not start any
          this.startWork(active, current.state === "stopping" ? [] : answer.reply?.work ?? []);
        }
        if (active.fatal !== undefined) throw active.fatal;
        await this.nap(active);
        // while the steps go on by themselves the run needs no look of its own: it is looked at
        // a tick after they stop, or at once when work ends without going on
        while (active.carriedOn && active.fatal === undefined) {
          active.carriedOn = false;
          await this.nap(active);
        }
        if (active.fatal !== undefined) throw active.fatal;
      }
    } catch (error) {
      active.broken = !active.signal.aborted;
      // the run leaves this client before its steps have ended: what they had shown stays in hand
      if (active.broken) for (const [workId, out] of active.shownSteps ?? []) this.keepCut(active, workId, out);
      for (const c of active.controllers.values()) c.abort();
      await this.recoverAfterError(active);
      // a page going away cuts its own requests off: that is no failure of the run
      active.output.end(active.signal.aborted ? abortError() : this.leaving() ? pageLeavingError() : error);
    }
  }

  /**
   * Starts the items not started yet; whether any was new. Finished work usually means new work: a
   * completion that carried none wakes the loop to look now instead of at the next tick.
   */
  private startWork(active: ActiveRun, items: Array<Record<string, any>>): boolean {
    let started = false;
    for (const item of items) {
      const key = startedKey(item);
      if (active.started.has(key)) continue;
      if ((item.kind === "tool" ? item.runId : item.run?.id) !== active.runId) throw new AgentError("invalid_work", "Получен шаг другой задачи.");
      active.started.add(key);
      started = true;
      const job = item.kind === "model" ? this.modelStep(active, item) : this.toolCall(active, item);
      if (item.kind === "model") {
        const steps = (active.modelJobs ??= new Set());
        steps.add(job);
        job
          .finally(() => {
            steps.delete(job);
            active.stepsEnded = (active.stepsEnded ?? 0) + 1;
          })
          .catch(() => undefined);
      }
      job.then(
        (carried) => {
          if (!carried) this.wakeUp(active);
        },
        (error) => {
          active.fatal ??= error;
          this.wakeUp(active);
        },
      );
    }
    return started;
  }

  /**
   * A completion's reply carries the work the run offers next (its model step already claimed for
   * this executor), so the step goes on at once without a Work and a Snapshot; the run it carries
   * is the run as it stands. Whether it went on.
   */
  private async carryOn(active: ActiveRun, reply: { work?: Array<Record<string, any>> } | undefined, held: RunSnapshot["request"]): Promise<boolean> {
    if (!active.driven) return false;
    const work = Array.isArray(reply?.work) ? reply.work : [];
    // the request this client held when it asked stands for the one left out
    for (const item of work) if (item.kind === "model" && item.run?.requestHeld === true) item.run = { ...item.run, request: held };
    // calls handed over claimed are this executor's to end: a stopped run gets them back cancelled
    const claimedCalls = work.filter((item) => item.kind === "tool" && item.claimed === true);
    const stopped = () => {
      if (!active.stopping && !active.signal.aborted) return false;
      this.startWork(active, claimedCalls);
      return true;
    };
    if (stopped()) return false;
    const step = work.find((item) => item.kind === "model" && item.run);
    if (step) await this.accept(active, await this.completeJournal(active.scope, step.run as RunSnapshot, active.journal));
    if (stopped()) return false;
    const started = this.startWork(active, work);
    if (started) active.carriedOn = true;
    return started;
  }

  /**
   * What a completion asks to go on with: the next work, without the run's request when this client
   * holds it, and its tool calls claimed in the same write, as this client starts each call it is handed.
   */
  private askNext(active: ActiveRun, held: RunSnapshot["request"]): Record<string, unknown> {
    if (!active.driven) return {};
    const tools = (held as { tools?: unknown } | undefined)?.tools;
    return { next: { ...(Array.isArray(tools) ? { heldTools: tools.length } : {}), claimTools: true } };
  }

  /**
   * A run that stopped with model steps in flight: once they have kept what they said, the run as it
   * ends. A step that ended after `run` was asked for may have kept its words after the kernel read
   * it (the answers of two commands need not come back in the order the kernel carried them out),
   * so the run is read again then too.
   */
  private async afterStoppedSteps(active: ActiveRun, run: RunSnapshot, endedBefore: number): Promise<RunSnapshot> {
    if (!active.modelJobs?.size && (active.stepsEnded ?? 0) === endedBefore) return run;
    for (const c of active.controllers.values()) c.abort();
    await Promise.allSettled([...(active.modelJobs ?? [])]);
    try {
      const fresh = await this.completeJournal(active.scope, await this.readRun(active), active.journal);
      await this.accept(active, fresh);
      return active.snapshot as RunSnapshot;
    } catch {
      return run;
    }
  }

  /**
   * A turn that failed leaves its run to be carried on: the run is taken back by this executor and
   * the message shows where it stands. A background run has its own executor; a finished one needs none.
   */
  private async recoverAfterError(active: ActiveRun): Promise<void> {
    const held = active.snapshot;
    if (!active.runId || !held || TERMINAL_STATES.has(held.state) || isBackground(held)) return;
    try {
      await this.own(active.scope, "Recover", { runId: active.runId });
      const fresh = await this.completeJournal(active.scope, await this.readRun(active));
      active.meta.onFinalProjection?.(projectRun(fresh));
    } catch {
      // the turn's own error is what the chat shows
    }
  }

  private nap(active: ActiveRun): Promise<void> {
    if (active.woken) {
      active.woken = false;
      return Promise.resolve();
    }
    return new Promise((resolve) => {
      const done = () => {
        clearTimeout(timer);
        active.wake = null;
        resolve();
      };
      const timer = setTimeout(done, this.pollMs);
      active.wake = done;
    });
  }

  private wakeUp(active: ActiveRun): void {
    active.carriedOn = false;
    if (active.wake) active.wake();
    else active.woken = true;
  }

  private finish(active: ActiveRun, run: RunSnapshot): void {
    for (const c of active.controllers.values()) c.abort();
    const projection = projectRun(run);
    active.meta.onFinalProjection?.(projection);
    if (isInterrupted(run) || (run.state === "blocked" && run.interaction?.status === "pending")) return active.output.end();
    if (run.state === "completed") {
      if (holdsText(run)) active.output.push(lastTurnText(run));
      return active.output.end();
    }
    const code = run.error?.code;
    if (code === "task_needs_input" || code === "task_blocked") {
      active.output.push(escapeEngineTags(run.error?.message ?? ""));
      return active.output.end();
    }
    if (run.state === "cancelled") return active.output.end(abortError());
    const message = run.error?.message || (run.state === "budget_exhausted" ? "Достигнут лимит шагов задачи." : "Задача требует проверки сохранённого результата.");
    active.output.end(new AgentError(code || run.state, message));
  }

  // This page performs the run's work now: the run it shows waits for no executor any more, whatever
  // the snapshot read before the claim said.
  private performing(active: ActiveRun): void {
    const held = active.snapshot;
    const state = held?.activity?.state;
    if (!held || (state !== "waiting_executor" && state !== "queued")) return;
    active.snapshot = { ...held, activity: { state: "running" } };
    active.meta.onRun?.(projectRun(active.snapshot).agentRun);
  }

  private controllerFor(active: ActiveRun, workId: string): AbortController {
    const controller = new AbortController();
    active.controllers.set(workId, controller);
    if (active.signal.aborted || active.stopping) controller.abort();
    return controller;
  }

  private stopWork(active: ActiveRun): void {
    active.stopping = true;
    for (const c of active.controllers.values()) c.abort();
  }

  private async modelStep(active: ActiveRun, item: Record<string, any>): Promise<boolean> {
    const shown: ShownStep = { told: false };
    try {
      return await this.driveModelStep(active, item, shown);
    } finally {
      this.leaveShownStep(active, shown);
    }
  }

  /**
   * A step whose end the kernel never heard of (its requests were cut off as the page went away, or
   * the driver failed under it) leaves what it had shown for the page that takes the run back; one
   * stopped or steered on purpose, or whose end the kernel has, leaves nothing.
   */
  private leaveShownStep(active: ActiveRun, shown: ShownStep): void {
    if (!shown.out || !shown.workId) return;
    active.shownSteps?.delete(shown.workId);
    const deliberate = shown.signal?.aborted === true && !active.broken;
    if (!shown.told && !deliberate) this.keepCut(active, shown.workId, shown.out);
    else if (active.runId && this.cuts.get(active.runId)?.workId === shown.workId) this.cuts.delete(active.runId);
  }

  private keepCut(active: ActiveRun, workId: string, out: StepOutput): void {
    const parts = out.shownParts();
    if (active.runId && parts.length) this.cuts.set(active.runId, { runId: active.runId, workId, parts });
  }

  private async driveModelStep(active: ActiveRun, item: Record<string, any>, shown: ShownStep): Promise<boolean> {
    const workId = item.id as string;
    const carried = item.run as RunSnapshot;
    // a step offered before the latest steering answers a request that no longer stands
    if (active.snapshot && steeringRevision(carried) < steeringRevision(active.snapshot)) return false;
    // a completion's reply may hand over the step already claimed
    if (item.claimed !== true && !(await this.own(active.scope, "Claim", { workId })).claimed) return false;
    this.performing(active);
    const controller = this.controllerFor(active, workId);
    const run = await this.completeJournal(active.scope, carried, active.journal);
    const startRevision = steeringRevision(run);
    active.modelWork.set(workId, startRevision);
    const out = new StepOutput(active.output, holdsText(run));
    const control = controlPhaseOf(run);
    if (control) out.line(phaseSegment(run.id, control, "inProgress"));
    // a control step's answer is its JSON, which only a whole answer makes: a reload asks it again
    else {
      (active.shownSteps ??= new Map()).set(workId, out);
      Object.assign(shown, { workId, out, signal: controller.signal });
      // the run has gone on past what an earlier step of it left
      if (active.runId) this.cuts.delete(active.runId);
    }
    const request = active.request;
    const provider = request.provider ?? "quorvanta";
    const slow = LOCAL_SLOW.has(provider);
    // aborted by the chat, a stop of the run or steering: the step reports nothing
    const stale = () => controller.signal.aborted;
    let progress: Promise<unknown> = Promise.resolve();
    const attemptCommand = (command: string, fields: Record<string, unknown>) => this.ownTwice(active.scope, command, { workId, ...fields });
    // the chat hears what the step is doing; nothing once the step is stale
    const tell = <A extends unknown[]>(fn: ((...args: A) => void) | undefined) =>
      fn &&
      ((...args: A) => {
        if (!stale()) fn(...args);
      });
    let retrying = false;
    // The driven step's reports ride with its other requests: the opening progress report with the
    // first BeginAttempt, the closing one and the last attempt's closing report with Complete.
    const reports = new StepReports((command, fields) => {
      progress = progress.then(() => (command === "ReportModel" ? this.own(active.scope, command, { workId, ...fields }) : attemptCommand(command, fields))).catch(() => undefined);
    }, this.options.attemptReportDelayMs ?? 1000);
    // a step that ends without its completion sends what it held on its own, as before
    const sendClosing = () => reports.flush();
    const adapter = (request.adapterFactory as AdapterFactory)({
      format: provider === "ollama" ? "ollama" : "compatible",
      baseUrl: request.baseUrl ?? this.options.defaultBaseUrl ?? "http://127.0.0.1:8100",
      modelId: request.model.replace(PROVIDER_PREFIX, ""),
      tools: active.tools,
      settings: { ...bindingOf(request, this.options.defaultBaseUrl ?? ""), production: true, exposedToolIds: active.tools.map((t) => t.id) },
      headers: request.apiKey ? { Authorization: "Bearer " + request.apiKey } : {},
      firstResponseTimeoutMs: (slow ? 15 : 10) * 60_000,
      timeoutMs: (slow ? 10 : 5) * 60_000,
      ...(this.options.retryBaseMs !== undefined ? { retryBaseMs: this.options.retryBaseMs } : {}),
      onDelta: (delta) => {
        if (stale()) return;
        if (delta.kind === "reset") out.reset();
        else if (delta.kind === "reasoning") out.reasoning(delta.text ?? "");
        else if (!control) {
          out.text(delta.text ?? "");
          request.onAssistantDelta?.(delta.text ?? "");
        }
      },
      onToolPreparation: () => {
        if (!stale()) out.flush();
      },
      onUsage: (usage) => {
        if (stale()) return;
        out.line(usageSegment(usage));
        request.onUsage?.(usage);
      },
      onContextBudget: tell(request.onContextBudget),
      onPhase: tell(request.onPhase),
      onAttemptStart: async (attempt) => {
        if (retrying) {
          retrying = false;
          tell(request.onAgentStatus)?.({ stage: "waiting_model" });
        }
        const fields = { attemptId: attempt.attemptId, estimatedInputTokens: attempt.estimatedInputTokens, contextEstimateScale: attempt.contextEstimateScale ?? 1, maxOutputTokens: attempt.maxOutputTokens };
        let answer = await attemptCommand("BeginAttempt", { ...fields, ...reports.takeOpening() });
        while (answer?.queued === true) {
          await sleep(100, controller.signal);
          answer = await attemptCommand("BeginAttempt", fields);
        }
        return answer;
      },
      onAttemptReport: async (attempt) => {
        if (active.driven && reports.hold(attempt as AttemptReport)) return undefined;
        return attemptCommand("ReportAttempt", { attemptId: attempt.attemptId, report: attempt.report });
      },
      onRetry: () => {
        retrying = true;
        tell(request.onAgentStatus)?.({ stage: "retrying_model" });
      },
      onDiagnostics: (record) => this.stepLog.add(record),
      // one report after another, so the kernel keeps the latest; a lost one costs nothing
      onModelProgress: (record) => {
        if (!run.execution) return;
        const report = {
          version: 1,
          phase: String(record.phase ?? "work"),
          status: record.event === "step_start" ? "started" : record.errorCode ? "failed" : "completed",
          durationMs: typeof record.durationMs === "number" ? record.durationMs : 0,
          channels: { text: out.written },
          inputTokens: Number(record.promptTokens) || 0,
          outputTokens: 0,
        };
        // the step's opening and closing reports wait for the requests that carry them: one request, not two
        if (active.driven && record.event === "step_start") reports.opening = report;
        else if (active.driven && record.event === "step_end") reports.closing = report;
        else progress = progress.then(() => this.own(active.scope, "ReportModel", { workId, report })).catch(() => undefined);
      },
      selectToolIds: () => active.tools.map((t) => t.id),
    });
    let outcome: unknown;
    try {
      for await (const event of adapter.generate({ run, signal: controller.signal })) if (event.type === "outcome") outcome = event.outcome;
    } catch (error) {
      // a model request the browser cut off as the page went away is no failure of the model
      const read = stale() ? error : await this.asRead(error);
      if (isPageLeaving(read)) throw read;
      out.flush();
      sendClosing();
      if (stale()) {
        await this.keepStoppedText(active, workId, startRevision, out);
        return false;
      }
      const coded = error as { code?: string; message?: string; adjustment?: unknown; details?: { adjustment?: unknown } };
      const adjustment = coded.adjustment ?? coded.details?.adjustment;
      const identity = identityOf(active.request, bindingOf(active.request, this.options.defaultBaseUrl ?? ""));
      if (identity && isValidAdjustment(adjustment)) this.options.adjustments?.record(identity, adjustment);
      if (isValidAdjustment(adjustment) && adjustment.kind === "omit_reasoning") active.request.onEffortRefused?.();
      if (WITHDRAWN_CODES.has(coded.code ?? "") && (await this.runMovedOn(active, startRevision))) return (shown.told = true), false;
      if (stale()) return false;
      await this.own(active.scope, "Fail", {
        workId,
        error: { code: coded.code || "model_error", message: String(coded.message ?? error).slice(0, 1024), ...(isValidAdjustment(adjustment) ? { adjustment } : {}) },
      });
      shown.told = true;
      return false;
    } finally {
      reports.stopWaiting();
      active.controllers.delete(workId);
      active.modelWork.delete(workId);
    }
    out.endThinking();
    if (stale() || outcome === undefined) sendClosing();
    await progress;
    if (stale()) {
      sendClosing();
      await progress;
      await this.keepStoppedText(active, workId, startRevision, out);
      return false;
    }
    if (outcome === undefined) {
      out.flush();
      await this.own(active.scope, "Fail", { workId, error: { code: "incomplete_stream", message: "Модель не завершила шаг." } });
      shown.told = true;
      return false;
    }
    const held = active.snapshot?.request;
    const reply = await this.own(active.scope, "Complete", { workId, result: outcome, ...this.askNext(active, held), ...reports.takeClosing() });
    shown.told = true;
    // a stop that reached the kernel just before the step's answer: what the chat showed of it stays
    if (reply?.withdrawn) {
      await this.keepStoppedText(active, workId, startRevision, out, true);
      return false;
    }
    if (control) out.line(phaseSegment(run.id, control, "completed", controlSummary(run, control, outcome)));
    // a task's proposed answer waits for its review; the run's end shows the accepted one
    if ((outcome as { disposition?: unknown }).disposition !== "answer") out.flush();
    // a step cut mid-answer is gone on by the next one on the same line
    if (!control && !cutMidText(outcome as RunSnapshot["turns"][number])) out.line("\n\n");
    return this.carryOn(active, reply, held);
  }

  /**
   * A step cut short by the person's stop (a pause or cancel, not steering) leaves what the model had
   * said with the run, which keeps it as a turn: the answer shows it, also after a reload.
   */
  private async keepStoppedText(active: ActiveRun, workId: string, startRevision: number, out: StepOutput, unseenStop = false): Promise<void> {
    const parts = unseenStop ? out.shownParts() : out.saidParts();
    if (!parts.length) return;
    await active.cancelling;
    // a stop this client has not heard of yet is read from the run
    const run = unseenStop ? await this.readRun(active).catch(() => active.snapshot) : active.snapshot;
    const stopped = active.signal.aborted || (!!run && (isInterrupted(run) || run.state === "stopping" || run.state === "cancelled"));
    if (!stopped || (run && steeringRevision(run) > startRevision)) return;
    const result = { kind: "turn", disposition: "continue", reason: "stopped", continuation: "text", parts };
    await this.own(active.scope, "Complete", { workId, result }).catch(() => undefined);
  }

  /** The run as the kernel has it now. */
  private async readRun(active: ActiveRun): Promise<RunSnapshot> {
    return (await this.command({ command: "Snapshot", scope: active.scope, runId: active.runId })) as RunSnapshot;
  }

  /** Whether a step the kernel stopped was overtaken by the run: blocked, interrupted or steered since. */
  private async runMovedOn(active: ActiveRun, startRevision: number): Promise<boolean> {
    try {
      const run = await this.readRun(active);
      return run.state === "blocked" || TERMINAL_STATES.has(run.state) || run.state === "stopping" || isInterrupted(run) || steeringRevision(run) > startRevision;
    } catch {
      return true;
    }
  }

  /** Attempt commands are sent once more when the bridge lost the first without a kernel answer. */
  private async ownTwice(scope: Scope, command: string, fields: Record<string, unknown>): Promise<any> {
    try {
      return await this.own(scope, command, fields);
    } catch (error) {
      if (error instanceof AgentError || isAbortError(error)) throw error;
      return this.own(scope, command, fields);
    }
  }

  private keepStoredText(key: string, text: string): void {
    this.storedTexts.delete(key);
    this.storedTexts.set(key, text);
    for (const old of this.storedTexts.keys()) if (this.storedTexts.size > STORED_TEXTS) this.storedTexts.delete(old);
  }

  private async toolCall(active: ActiveRun, item: Record<string, any>): Promise<boolean> {
    const workId = item.id as string;
    const operation = item.operation as { id: string; toolId: string; arguments?: Record<string, unknown> };
    const route = active.routes.get(operation.toolId);
    if (!route) {
      const error = new AgentError("tool_unavailable", "Инструмент не входит в сохранённый набор задачи.");
      // a call handed over claimed is ended here, or it would wait on this executor for good
      if (item.claimed === true) await this.own(active.scope, "Complete", { workId, result: { status: "failed", error: { code: error.code, message: error.message } } }).catch(() => undefined);
      throw error;
    }
    const controller = this.controllerFor(active, workId);
    const args = operation.arguments ?? {};
    const context = { signal: controller.signal, projectPath: active.request.cwd ?? null, chatId: active.chatId, scope: active.scope, runId: active.runId, operationId: operation.id };
    if (item.needsApproval) {
      // the client's own tools read or change nothing the person guards: there is nobody to ask
      if (isServiceTool(route)) {
        active.controllers.delete(workId);
        await this.own(active.scope, "PermitWork", { workId, allowed: true });
        return false;
      }
      let answer: { approved?: boolean; permit?: string } | undefined;
      try {
        answer = (await active.callTool?.(route.serverId, route.mcpName, deepCopy(args), { ...context, approvalOnly: true })) as typeof answer;
      } catch (error) {
        // a stopping run withdrew the question with its work: nothing is left to answer
        if (controller.signal.aborted) return false;
        throw error;
      } finally {
        active.controllers.delete(workId);
      }
      if (controller.signal.aborted) return false;
      await this.own(active.scope, "PermitWork", { workId, allowed: answer?.approved === true, ...(answer?.permit ? { permit: answer.permit } : {}) });
      return false;
    }
    // a completion's reply may hand the call over already claimed
    const claimed = item.claimed === true || (await this.own(active.scope, "Claim", { workId })).claimed;
    if (!claimed) return false;
    this.performing(active);
    const line = { id: operation.id, kind: "tool", command: route.mcpName, cwd: route.serverId, target: toolTarget(args), input: shownInput(args) };
    active.output.push(execSegment({ ...line, status: "inProgress" }));
    let receipt: ToolReceipt;
    try {
      // stopped between the poll and the claim: the call never ran
      if (controller.signal.aborted) throw Object.assign(abortError(), { noEffect: true });
      if (active.forbidsWeb && route.serverId === "velquin-web") {
        receipt = { status: "failed", data: "В исходном запросе пользователь запретил интернет. Веб-инструмент не выполнен." };
      } else if (isBuiltInServer(route.serverId) && route.mcpName === "tools_load" && active.snapshot) {
        const answer = kernelToolsLoad(args, { run: active.snapshot, tools: active.tools, routes: active.routes, contextSize: active.request.contextSize, outputReserve: active.request.max_tokens });
        receipt = { status: "succeeded", data: JSON.stringify(answer) };
      } else if (isServiceTool(route)) {
        const journal = active.snapshot && {
          run: active.snapshot,
          contextSize: active.request.contextSize,
          fullText: (id: string) => this.storedTexts.get(textKey(active.runId, id)),
          readStored: (reference: string, offset: number, limit: number) => this.command({ command: "ReadToolResultPart", scope: active.scope, runId: active.runId, reference, offset, limit }),
        };
        receipt = await serviceToolReceipt(route, args, controller.signal, journal);
      } else if (helperCommand(route)) {
        const reply = await this.helperAnswer(active.scope, helperCommand(route) as string, workId, controller.signal);
        // stopped while the helper still works: the service records its receipt when it ends
        if (reply === STILL_RUNNING) return false;
        receipt = { status: "succeeded", data: JSON.stringify(reply) };
      } else {
        if (!active.callTool) throw Object.assign(new AgentError("tool_unavailable", "Инструменты недоступны."), { noEffect: true });
        const result = await active.callTool(route.serverId, route.mcpName, args, {
          ...context,
          ...(item.approved === true ? { approved: true, ...(typeof item.permit === "string" ? { permit: item.permit } : {}) } : {}),
          sourceScope: (active.snapshot?.request as { sources?: unknown } | undefined)?.sources ?? null,
          readFile: () => this.own(active.scope, "ReadFile", { workId }),
          writeFile: () => this.own(active.scope, "WriteFile", { workId }),
          readSource: () => this.own(active.scope, "ReadSource", { workId }),
          ...(isResearchConfig(active.snapshot?.config?.research) ? { readResearchFile: () => this.own(active.scope, "ReadResearchFile", { workId }) } : {}),
        });
        receipt = await shapeReceipt(result, {
          operationId: operation.id,
          trusted: trustedResult(route, result),
          storePart: (part: ResultPart) => {
            if (part.kind === "text") this.keepStoredText(textKey(active.runId, operation.id), part.text);
            return this.own(active.scope, "StoreToolResultPart", { workId, part });
          },
        });
      }
    } catch (error) {
      receipt = failedReceipt(route, error);
    } finally {
      active.controllers.delete(workId);
    }
    const held = active.snapshot?.request;
    const reply = await this.own(active.scope, "Complete", { workId, result: receipt, ...this.askNext(active, held) });
    active.output.push(execSegment(toolLine(operation.id, operation.toolId, args, receipt.status === "succeeded" ? "succeeded" : "failed", { serverId: route.serverId, name: route.mcpName }, receipt)));
    return this.carryOn(active, reply, held);
  }

  /**
   * Watches the chat's background run while the chat is open, and carries out its work here: every
   * 500 ms the run's projection is delivered and its new work items run with the chat's tools. Once
   * no background run is live, the chat's saved projections are delivered and watching ends.
   */
  observeBackground(scope: { accountId: string; workspaceId?: string }, chatId: string, handlers: BackgroundHandlers): () => void {
    const s = normalScope(scope);
    const stop = new AbortController();
    const started = new Set<string>();
    const tick = async (): Promise<boolean> => {
      const list = (await this.command({ command: "List", scope: s, chatId })) as Array<Record<string, any>>;
      const entry = (Array.isArray(list) ? list : []).find((r) => r.config?.executor === "background-v1" && OBSERVED.has(String(r.state)));
      if (!entry) {
        const saved = await this.savedProjections(s, chatId);
        if (!stop.signal.aborted) for (const p of saved) handlers.onProjection(p);
        return false;
      }
      // a run this client drives for an open turn is the turn's own
      if ([...this.active.values()].some((a) => a.runId === entry.id)) return true;
      const run = await this.completeJournal(s, (await this.command({ command: "Snapshot", scope: s, runId: entry.id })) as RunSnapshot);
      if (stop.signal.aborted) return false;
      const projection = savedProjectionOf(run);
      if (projection) handlers.onProjection(projection);
      if (!["queued", "running"].includes(run.state)) return true;
      if (handlers.onTakenOver && (run as { executorId?: unknown }).executorId !== this.executorId) {
        const taken = await this.takeOver(s, run);
        const mine = savedProjectionOf(taken);
        if (this.owns(taken) && mine && !stop.signal.aborted) {
          handlers.onTakenOver({ ...mine, takenOver: true });
          return false;
        }
      }
      const { work } = (await this.own(s, "Work", { runId: run.id })) as { work: Array<Record<string, any>> };
      for (const item of work ?? []) {
        if (started.has(item.id)) continue;
        started.add(item.id);
        const binding = (run.request as { binding?: Record<string, unknown> } | undefined)?.binding ?? {};
        const apiKey = handlers.apiKeyFor?.(binding) ?? null;
        this.executeWork(item, { scope: s, callTool: handlers.callTool, adapterFactory: handlers.adapterFactory, apiKey, signal: stop.signal })
          .catch((error) => {
            if (!stop.signal.aborted) handlers.onError(error);
          })
          .finally(() => started.delete(item.id));
      }
      return true;
    };
    void (async () => {
      while (!stop.signal.aborted) {
        try {
          if (!(await tick())) return;
        } catch (error) {
          if (!stop.signal.aborted) handlers.onError(error);
        }
        await sleep(this.options.observeMs ?? 500, stop.signal).catch(() => undefined);
      }
    })();
    return () => stop.abort();
  }

  /**
   * One work item of a background run, carried out as the chat's own turn would, with an output
   * nobody reads: the run's projection shows what happened.
   */
  async executeWork(item: Record<string, any>, options: { scope: { accountId: string; workspaceId?: string }; callTool?: CallTool; adapterFactory?: AdapterFactory; apiKey?: string | null; signal?: AbortSignal }): Promise<void> {
    const scope = normalScope(options.scope);
    const runId = String(item.kind === "tool" ? item.runId : item.run?.id);
    const run = await this.completeJournal(scope, (await this.command({ command: "Snapshot", scope, runId })) as RunSnapshot);
    const req = (run.request ?? {}) as Record<string, any>;
    const binding = (req.binding ?? {}) as Record<string, any>;
    const routes = new Map<string, ToolEntry>();
    const tools: KernelTool[] = [];
    const stored = new Map(((req.toolRoutes ?? []) as Array<Record<string, any>>).map((r) => [r.id, r]));
    for (const tool of (req.tools ?? []) as KernelTool[]) {
      const route = stored.get(tool.id);
      if (!route) continue;
      tools.push(tool);
      routes.set(tool.id, {
        serverId: String(route.serverId),
        mcpName: String(route.name),
        safeName: tool.id,
        description: tool.description ?? "",
        inputSchema: (tool.parameters ?? EMPTY_SCHEMA) as ToolEntry["inputSchema"],
        annotations: route.annotations ?? null,
        pinned: route.pinned === true,
        ...(route.connectionBinding !== undefined ? { connectionBinding: route.connectionBinding } : {}),
      } as ToolEntry);
    }
    const discard = new RunOutputQueue();
    discard.end();
    const signal = options.signal ?? new AbortController().signal;
    const request: KernelTurnRequest = {
      model: String(binding.model ?? run.config?.modelId ?? ""),
      provider: binding.provider,
      baseUrl: binding.baseUrl,
      contextSize: binding.contextSize,
      contextMode: binding.contextMode,
      max_tokens: binding.max_tokens,
      temperature: binding.temperature,
      think: binding.think,
      reasoningEffort: binding.reasoningEffort,
      supportsTools: binding.supportsTools,
      supportsVision: binding.supportsVision,
      cwd: binding.cwd ?? null,
      accessMode: binding.accessMode,
      messages: [],
      ...(options.apiKey ? { apiKey: options.apiKey } : {}),
      ...(options.adapterFactory ? { adapterFactory: options.adapterFactory } : {}),
    };
    const active: ActiveRun = {
      key: runKey(scope, String(run.chatId)), scope, chatId: String(run.chatId), meta: { scope, chatId: String(run.chatId) }, request, tools, routes,
      callTool: options.callTool, output: discard, controllers: new Map(), started: new Set(), modelWork: new Map(), signal,
      runId: run.id, snapshot: run, acceptance: Promise.resolve(), forbidsWeb: webIntent(String(req.text ?? "")).forbidden, steeringInFlight: 0, stopping: false,
      wake: null, woken: false, journal: emptyJournal(),
    };
    if (item.kind === "model") {
      if (!request.adapterFactory) throw new AgentError("kernel_unavailable", "Агентное ядро недоступно: нет исполнителя шагов модели");
      await this.modelStep(active, item);
    } else {
      await this.toolCall(active, item);
    }
  }

  /**
   * The answer of a call the service carries out with a helper model. A long helper outlasts one
   * command: its `helper_running` answer means "ask again", never a failure of the call.
   */
  private async helperAnswer(scope: Scope, command: string, workId: string, signal: AbortSignal): Promise<unknown> {
    for (;;) {
      if (signal.aborted) return STILL_RUNNING;
      try {
        return await this.own(scope, command, { workId });
      } catch (error) {
        if ((error as AgentError).code !== "helper_running") throw error;
      }
      await sleep(this.pollMs, signal).catch(() => undefined);
    }
  }

  /**
   * The chat's saved runs as projections, newest first, one per assistant message. A foreground run
   * still live with no executor in this client (the program was restarted) is taken over first.
   */
  async savedProjections(scope: { accountId: string; workspaceId?: string }, chatId: string): Promise<SavedProjection[]> {
    if (!this.bridge.agentKernelRequest || !(await this.status(undefined)).available) return [];
    const s = normalScope(scope);
    const list = (await this.command({ command: "List", scope: s, chatId })) as Array<{ id: string }>;
    const activeIds = new Set([...this.active.values()].map((a) => a.runId));
    const seen = new Set<string>();
    const out: SavedProjection[] = [];
    for (const entry of (Array.isArray(list) ? list : []).slice(0, 8)) {
      const snapshot = () => this.command({ command: "Snapshot", scope: s, runId: entry.id }).then((r: RunSnapshot) => this.completeJournal(s, r));
      let run = await snapshot();
      if (run?.chatId !== chatId || run.scope?.accountId !== s.accountId || (run.scope?.workspaceId ?? "desktop") !== s.workspaceId) continue;
      const idle = ["queued", "running"].includes(run.state) && !activeIds.has(run.id);
      // the kernel gives the run over only when the executor that had it is gone (a reloaded page)
      if (idle) run = await this.takeOver(s, run);
      const projection = savedProjectionOf(run);
      if (!projection || seen.has(projection.assistantId)) continue;
      seen.add(projection.assistantId);
      out.push(idle && this.owns(run) ? { ...projection, takenOver: true } : projection);
    }
    return out;
  }

  private owns(run: RunSnapshot): boolean {
    return (run as { executorId?: unknown }).executorId === this.executorId && ["queued", "running"].includes(run.state);
  }

  private async takeOver(scope: Scope, run: RunSnapshot): Promise<RunSnapshot> {
    await this.own(scope, "Recover", { runId: run.id });
    const taken = await this.completeJournal(scope, (await this.command({ command: "Snapshot", scope, runId: run.id })) as RunSnapshot);
    return this.keepCutStep(scope, taken);
  }

  /**
   * A run this tab's previous page was streaming when it reloaded: what its cut step had shown becomes
   * a turn of the run (the model step the kernel opened again is completed with it), so the answer
   * shows it at once, and the next step goes on from it instead of asking the whole answer again.
   */
  private async keepCutStep(scope: Scope, run: RunSnapshot): Promise<RunSnapshot> {
    const cut = this.cuts.get(run.id);
    if (!cut || !this.owns(run)) return run;
    // kept until it is in the run, so that a page that goes away meanwhile hands it on again
    const drop = () => this.cuts.delete(run.id);
    // the step's own completion reached the kernel before the page went (nothing was cut), or a page
    // that left before it could say so kept the words already
    const kept = (t: RunSnapshot["turns"][number]) =>
      (t as { workId?: unknown }).workId === cut.workId || ((t as { reason?: unknown }).reason === "executor_lost" && canonical(t.parts) === canonical(cut.parts));
    if (run.turns.some(kept)) return drop(), run;
    const { work } = (await this.own(scope, "Work", { runId: run.id })) as { work?: Array<Record<string, any>> };
    const step = (work ?? []).find((item) => item.kind === "model" && item.run?.id === run.id);
    if (!step || controlPhaseOf(step.run as RunSnapshot) || steeringRevision(step.run as RunSnapshot) !== steeringRevision(run)) return drop(), run;
    if (!(await this.own(scope, "Claim", { workId: step.id })).claimed) return drop(), run;
    const result = { kind: "turn", disposition: "continue", reason: "executor_lost", continuation: "text", parts: cut.parts };
    await this.own(scope, "Complete", { workId: step.id, result });
    drop();
    return this.completeJournal(scope, (await this.command({ command: "Snapshot", scope, runId: run.id })) as RunSnapshot);
  }

  /** Cancels one run, which this client does not drive. */
  async cancelRun(scope: { accountId: string; workspaceId?: string }, runId: string): Promise<RunSnapshot | null> {
    const s = normalScope(scope);
    if ([...this.active.values()].some((a) => a.runId === runId)) return null;
    return (await this.command({ command: "Cancel", scope: s, runId })) as RunSnapshot;
  }

  async pauseChat(scope: { accountId: string; workspaceId?: string }, chatId: string): Promise<RunSnapshot | null> {
    const s = normalScope(scope);
    const active = this.active.get(runKey(s, chatId));
    const runId = active?.runId ?? (await this.chatRun(s, chatId, (r) => ["queued", "running"].includes(String(r.state))))?.id;
    if (!runId) return null;
    const run = (await this.command({ command: "Pause", scope: s, runId })) as RunSnapshot;
    if (active) await this.accept(active, run);
    return run;
  }

  async cancelChat(scope: { accountId: string; workspaceId?: string }, chatId: string): Promise<RunSnapshot | null> {
    const s = normalScope(scope);
    const active = this.active.get(runKey(s, chatId));
    let last: RunSnapshot | null = null;
    if (active?.runId) {
      this.stopWork(active);
      last = await this.command({ command: "Cancel", scope: s, runId: active.runId });
    }
    const list = (await this.command({ command: "List", scope: s, chatId })) as Array<Record<string, unknown>>;
    for (const entry of Array.isArray(list) ? list : []) {
      if (entry.id === active?.runId) continue;
      if (!TERMINAL_STATES.has(String(entry.state)) || entry.state === "blocked") {
        last = await this.command({ command: "Cancel", scope: s, runId: entry.id });
        if (!active) break;
      }
    }
    return last;
  }

  async steerChat(scope: { accountId: string; workspaceId?: string }, chatId: string, steer: { runId: string; inputId: string; text: string }): Promise<RunSnapshot> {
    if (!isSteeringText(steer.text)) throw new AgentError("invalid_steering", "Введите непустое уточнение не длиннее 32 768 символов. Текст сохранён.");
    const s = normalScope(scope);
    const active = this.active.get(runKey(s, chatId));
    const run = active?.snapshot;
    if (active && (active.runId !== steer.runId || !run || !["queued", "running"].includes(run.state) || isInterrupted(run) || active.signal.aborted)) {
      throw Object.assign(new AgentError("steering_unavailable", "Текущая задача уже остановлена или недоступна для уточнения. Текст сохранён."), { steeringNotSent: true });
    }
    if (active) active.steeringInFlight += 1;
    try {
      let reply: RunSnapshot;
      try {
        reply = await this.command({ command: "Steer", scope: s, runId: steer.runId, inputId: steer.inputId, text: steer.text });
      } catch (error) {
        const code = (error as AgentError).code;
        if (code && STEER_TEXTS[code]) throw Object.assign(new AgentError(code, STEER_TEXTS[code]), { steeringRejected: true });
        reply = await this.command({ command: "Snapshot", scope: s, runId: steer.runId });
        if (!hasSteer(reply, steer)) throw error;
      }
      if (!hasSteer(reply, steer)) throw new AgentError("invalid_kernel_response", "Ядро не подтвердило уточнение. Текст сохранён.");
      if (active) await this.accept(active, reply);
      return reply;
    } finally {
      if (active) active.steeringInFlight -= 1;
    }
  }

  private async chatRun(scope: Scope, chatId: string, pick: (r: Record<string, unknown>) => boolean): Promise<Record<string, unknown> | undefined> {
    const list = (await this.command({ command: "List", scope, chatId })) as Array<Record<string, unknown>>;
    return (Array.isArray(list) ? list : []).find(pick);
  }
}

const STEER_TEXTS: Record<string, string> = {
  invalid_steering: "Введите непустое уточнение не длиннее 32 768 символов. Текст сохранён.",
  steering_unavailable: "Эта задача не поддерживает изменение задания на ходу. Текст сохранён.",
  run_not_steerable: "Задача уже остановлена, завершена или заблокирована. Текст сохранён.",
  outcome_unknown: "Результат предыдущего действия неизвестен. Сначала разрешите эту блокировку; текст сохранён.",
  steering_limit: "Достигнут лимит уточнений в одной задаче. Текст сохранён.",
  steering_conflict: "Идентификатор уточнения уже связан с другим текстом. Текст сохранён.",
};

function hasSteer(run: RunSnapshot, steer: { inputId: string; text: string }): boolean {
  const steering = run?.steering as { items?: Array<{ id: string; text: string }> } | undefined;
  return isValidSteering(steering) && !!steering?.items?.some((i) => i.id === steer.inputId && i.text === steer.text);
}

// The kernel stores JSON with sorted members; a schema is the same schema in any member order.
function canonical(value: unknown): string {
  return JSON.stringify(value, (_key, v) =>
    v && typeof v === "object" && !Array.isArray(v) ? Object.fromEntries(Object.keys(v).sort().map((k) => [k, (v as Record<string, unknown>)[k]])) : v,
  );
}

function steeringRevision(run: RunSnapshot): number {
  const s = run.steering as { revision?: number; appliedRevision?: number } | null | undefined;
  return (s?.revision ?? 0) * 1000 + (s?.appliedRevision ?? 0);
}

function normalScope(scope: { accountId: string; workspaceId?: string }): Scope {
  return { accountId: String(scope.accountId), workspaceId: scope.workspaceId || "desktop" };
}

function runKey(scope: Scope, chatId: string): string {
  return JSON.stringify([scope.accountId, scope.workspaceId, chatId]);
}

function identityOf(request: KernelTurnRequest, binding: Record<string, unknown>): string | null {
  const provider = String(binding.provider);
  return modelIdentity(provider, String(binding.baseUrl ?? ""), provider === "ollama" ? "ollama" : "compatible", request.model.replace(PROVIDER_PREFIX, ""), String(request.reasoningEffort ?? "auto"));
}

function bindingOf(request: KernelTurnRequest, defaultBaseUrl: string): Record<string, unknown> {
  return {
    model: request.model,
    provider: request.provider ?? "quorvanta",
    baseUrl: request.baseUrl || defaultBaseUrl,
    contextSize: request.contextSize ?? 0,
    contextMode: request.contextMode ?? "manual",
    max_tokens: request.max_tokens ?? -1,
    temperature: request.temperature ?? 0.7,
    think: request.think ?? null,
    reasoningEffort: request.reasoningEffort ?? null,
    supportsTools: request.supportsTools ?? null,
    supportsVision: request.supportsVision ?? null,
    cwd: request.cwd ?? null,
    accessMode: request.accessMode ?? "manual",
    ...optionalModelFields(request as KernelTurnRequest & Record<string, unknown>),
  };
}

// The model's protocol, parameters, source and revision go with the run only when the chat has them.
function optionalModelFields(request: Record<string, unknown>): Record<string, unknown> {
  const out: Record<string, unknown> = {};
  for (const key of ["modelMode", "modelParameters", "modelSourceUrl", "modelRevision"]) {
    if (request[key] !== undefined && request[key] !== null) out[key] = deepCopy(request[key]);
  }
  return out;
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

const STILL_RUNNING = Symbol("still running");
const STORED_TEXTS = 4;
const textKey = (runId: string | undefined, operationId: string) => JSON.stringify([runId ?? "", operationId]);
const MAIL_SERVER = "velquin-mail";

const was = (run: RunSnapshot) => ((run.request as { binding?: Record<string, unknown> } | undefined)?.binding ?? {}) as Record<string, unknown>;

// A resumed run goes on under the binding it started with; only the address of the same model source may move.
function storedBinding(run: RunSnapshot, stored: Record<string, unknown>, current: Record<string, unknown>, request: KernelTurnRequest): Record<string, unknown> {
  const binding = { ...stored };
  const source = (b: Record<string, unknown>) => b.modelSourceUrl ?? b.baseUrl ?? null;
  if (source(stored) === source(current)) binding.baseUrl = current.baseUrl;
  if (binding.provider === "duvod" && binding.modelMode === undefined) {
    const responses = run.turns.some((t) => (t as { providerState?: { format?: unknown } }).providerState?.format === "responses");
    binding.modelMode = responses ? "responses" : (request as { modelMode?: string }).modelMode ?? "unknown";
  }
  return binding;
}
const WITHDRAWN_CODES = new Set(["run_paused", "work_not_found", "work_not_claimed"]);

// A task's review or completion checks decide whether an answer stands: its text waits until they
// have. A task its model could not frame is one answer nothing reviews: its text streams (an answer
// whose review failed was held back when it was written).
function holdsText(run: RunSnapshot): boolean {
  const checks = (run.config?.completion as { checks?: unknown[] } | undefined)?.checks;
  const fallback = (run.task as { controlFallback?: { reason?: unknown } } | null | undefined)?.controlFallback;
  const reviewed = !!run.task && (!fallback || fallback.reason === "review_format");
  return reviewed || (Array.isArray(checks) && checks.length > 0);
}

function lastTurnText(run: RunSnapshot): string {
  const parts = Array.isArray(run.result) ? (run.result as RunSnapshot["turns"][number]["parts"]) : run.turns.at(-1)?.parts ?? [];
  return parts.filter((p) => p?.type === "text" && typeof p.text === "string").map((p) => escapeEngineTags(p.text as string)).join("");
}

function phaseSegment(runId: string, phase: "contract" | "review", status: string, summary?: string): string {
  return execSegment({ id: "phase:" + runId + ":" + phase, kind: "phase", phase, command: "velquin_phase", status, ...(summary !== undefined ? { summary } : {}) });
}

// The summary of a control step's answer, in the words the run's projection uses.
function controlSummary(run: RunSnapshot, phase: "contract" | "review", outcome: unknown): string {
  const o = (outcome ?? {}) as Record<string, any>;
  if (phase === "contract") {
    const requirements = Array.isArray(o.requirements) ? o.requirements : [];
    return contractSummary({ mode: o.mode, requirements, requirementCount: requirements.length, planRequired: Array.isArray(o.plan) && o.plan.length > 0 });
  }
  const states = Array.isArray(o.requirementStates) ? o.requirementStates : [];
  const task = (run.task ?? {}) as Record<string, unknown>;
  return reviewSummary({ requirements: task.requirements, requirementStates: states, requirementCount: states.length, fulfilledCount: states.filter((x: { status?: unknown }) => x?.status === "fulfilled").length }, o.decision);
}
const OBSERVED = new Set(["queued", "running", "stopping", "blocked"]);

export interface BackgroundHandlers {
  callTool?: CallTool;
  adapterFactory?: AdapterFactory;
  // the chat's key, only for a run bound to the chat's own provider, model and address
  apiKeyFor?: (binding: Record<string, unknown>) => string | null;
  onProjection(projection: SavedProjection): void;
  onError(error: unknown): void;
  /** The run's executor went quiet and this client took the run over: watching ends, driving may begin. */
  onTakenOver?(projection: SavedProjection): void;
}

function isBackground(run: RunSnapshot): boolean {
  return (run.config as { executor?: unknown } | undefined)?.executor === "background-v1";
}

function savedProjectionOf(run: RunSnapshot): SavedProjection | null {
  const assistantId = (run.request as { assistantId?: unknown } | undefined)?.assistantId;
  if (typeof assistantId !== "string") return null;
  const createdAt = Date.parse(String(run.createdAt ?? ""));
  return { ...projectRun(run), assistantId, recoveredAt: Number.isFinite(createdAt) ? createdAt : Date.now() };
}

// The two tools the service runs itself with a helper model, and the commands that carry them.
function helperCommand(route: ToolEntry): string | null {
  if (route.serverId === "velquin-project" && route.mcpName === "project_explore") return "ExploreProject";
  if (route.serverId === "velquin-web" && route.mcpName === "web_research") return "ResearchWeb";
  return null;
}

const clients = new WeakMap<object, KernelRunClient>();

// One client per bridge; outside the desktop application there is none.
export function kernelRunClientFor(bridge: KernelBridge | undefined | null): KernelRunClient | null {
  if (!bridge || typeof bridge.agentKernelRequest !== "function") return null;
  let client = clients.get(bridge);
  if (!client) {
    const handover = takeHandover(() => crypto.randomUUID(), { navigation: navigationType() });
    const made = new KernelRunClient(bridge, { retryBaseMs: stepRetryBaseMs(), leaving: pageLeaving(), handover });
    keepOnLeave(globalThis.window, () => made.handover());
    flushWhenHidden(made.stepLog);
    clients.set(bridge, made);
    client = made;
  }
  return client;
}

const ROUTE_HINTS = ["readOnlyHint", "openWorldHint", "idempotentHint", "destructiveHint"] as const;

/** The core refuses a route without its permission, pin and boolean hints; every call still asks the chat. */
function backgroundPermission(e: ToolEntry, decide?: BackgroundDecision): "allow" | "ask" | "deny" {
  if (!decide) return "ask";
  try {
    const d = decide(e);
    return d === "allow" || d === "deny" ? d : "ask";
  } catch {
    return "ask";
  }
}

// Only a background run reads a route's permission: the kernel asks for approval where it says "ask".
function toolRoute(e: ToolEntry, decide?: BackgroundDecision) {
  const annotations: Record<string, boolean> = {};
  for (const hint of ROUTE_HINTS) {
    const value = (e.annotations as Record<string, unknown> | null)?.[hint];
    if (typeof value === "boolean") annotations[hint] = value;
  }
  return {
    id: e.safeName,
    serverId: e.serverId,
    name: e.mcpName,
    permission: backgroundPermission(e, decide),
    pinned: e.pinned === true,
    annotations,
    ...(e.connectionBinding !== undefined ? { connectionBinding: e.connectionBinding } : {}),
  };
}
