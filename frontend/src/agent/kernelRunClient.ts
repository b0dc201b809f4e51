// The front end as the kernel's executor: it starts runs, polls their work and performs each item.
// Its parts: the line to the kernel (kernelChannel), the journal (runJournal), a run passing between
// pages (runHandover), the start of a run (runStart), the driver loop (runDriver), the model steps
// (kernelModelStep, with their reports in stepKernelReports), the tool calls (kernelToolCall), a
// chat's runs outside its turn (kernelBackground) and a first run's steps run ahead (stepWarming).
import { abortError, AgentError } from "./agentError";
import { TERMINAL_STATES, type RunSnapshot } from "./runProjection";
import { chooseProfile, checkUserBudget, webIntent } from "./runConfig";
import { kernelRunToolSet } from "./kernelToolSet";
import { isSteeringText, isValidSteering } from "./turnRules";
import { stepRetryBaseMs } from "../settings/settings";
import { pageLeaving } from "./pageLeaving";
import { flushWhenHidden, type StepLog } from "./stepLog";
import { keepOnLeave, navigationType, takeHandover, type Handover } from "./executorHandover";
import { KernelChannel, normalScope, runKey, type EngineStatus, type KernelBridge, type Scope } from "./kernelChannel";
import { KeptSteps, owns, takeOver } from "./runHandover";
import { deepCopy, isInterrupted, LIVE } from "./runState";
import { acceptRun, holdRuns, newActiveRun, stopWork, tellHeldRuns } from "./activeRun";
import { bindingOf, findByCommand, identityOf, resumable, startCommand, startText, toolOf } from "./runStart";
import { writtenAs } from "../platform/host";
import { askNext, carryOn, drive } from "./runDriver";
import { setUpOptions } from "./kernelModelStep";
import { warmModelSteps } from "./stepWarming";
import { executeWork, observeBackground, savedProjections, type ChatRunsHost, type WorkOptions } from "./kernelBackground";
import type { ActiveRun, BackgroundHandlers, ClientOptions, KernelTurnMeta, KernelTurnRequest, NextWork, SavedProjection } from "./kernelRunTypes";
import type { KernelTool } from "./stepTypes";

export type { AdapterFactory, KernelTool, StepAdapter, StepAdapterOptions, StepCallbacks } from "./stepTypes";
export type { EngineStatus, KernelBridge, Scope } from "./kernelChannel";
export type { BackgroundDecision, BackgroundHandlers, KernelTurnMeta, KernelTurnRequest, SavedProjection } from "./kernelRunTypes";
export { isInterrupted } from "./runState";

// the local runtime's address, for a turn that names none
const DEFAULT_BASE_URL = "http://127.0.0.1:8100";

export class KernelRunClient implements ChatRunsHost {
  readonly kernel: KernelChannel;
  readonly cuts = new KeptSteps();
  readonly storedTexts = new Map<string, string>();
  private active = new Map<string, ActiveRun>();
  private listeners = new Set<() => void>();
  private warmed = false;

  constructor(
    private readonly bridge: KernelBridge,
    readonly options: ClientOptions = {},
  ) {
    this.kernel = new KernelChannel(bridge, options);
  }

  get stepLog(): StepLog {
    return this.kernel.stepLog;
  }

  get pollMs(): number {
    return this.options.pollMs ?? 200;
  }

  get executorId(): string {
    return this.kernel.executorId;
  }

  status(provider: string | undefined): Promise<EngineStatus> {
    return this.kernel.status(provider);
  }

  command(payload: Record<string, unknown>): Promise<any> {
    return this.kernel.command(payload);
  }

  /** What a page that goes away now hands on. */
  handover(): Handover {
    return { executorId: this.executorId };
  }

  /**
   * The page goes away: the runs it holds are released, so the page opened next takes them at once
   * instead of once this page's lease has lapsed. Nothing waits for the answers.
   */
  releaseRuns(): void {
    const send = this.bridge.agentKernelRequestLeaving;
    if (!send) return;
    for (const a of this.active.values()) {
      if (a.runId && a.epoch !== undefined) void send({ command: "Release", scope: a.scope, runId: a.runId, executorId: this.executorId, epoch: a.epoch }).catch(() => undefined);
    }
  }

  onActivity(listener: () => void): () => void {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  }

  private notify(): void {
    for (const listener of [...this.listeners]) listener();
  }

  accept(active: ActiveRun, run: RunSnapshot): Promise<void> {
    return acceptRun(active, run, () => this.notify());
  }

  askNext(active: ActiveRun, held: RunSnapshot["request"]): Record<string, unknown> {
    return askNext(active, held);
  }

  carryOn(active: ActiveRun, reply: NextWork, held: RunSnapshot["request"]): Promise<boolean> {
    return carryOn(this, active, reply, held);
  }

  drivenHere(runId: string): boolean {
    return [...this.active.values()].some((a) => a.runId === runId);
  }

  activeRun(scope: { accountId: string; workspaceId?: string }, chatId: string): RunSnapshot | null {
    return this.active.get(runKey(normalScope(scope), chatId))?.snapshot ?? null;
  }

  activeChats(): Array<{ accountId: string; chatId: string; run: RunSnapshot | null }> {
    return [...this.active.values()].map((a) => ({ accountId: a.scope.accountId, chatId: a.chatId, run: a.snapshot ?? null }));
  }

  /**
   * What a new run's Start and its first model steps run on this page, run ahead in its quiet moments
   * (`later`) on the turn `turn()` gives, once for the page: nothing goes to the kernel or the core.
   */
  async warm(turn: () => KernelTurnRequest, meta: KernelTurnMeta, later: (fn: () => void) => void): Promise<unknown[] | null> {
    if (this.warmed) return null;
    this.warmed = true;
    const request = turn();
    const factory = request.adapterFactory;
    if (!factory) return null;
    const text = meta.text ?? "";
    const built = await new Promise<{ start: { request: unknown; config: unknown }; tools: KernelTool[] } | null>((resolve) =>
      later(() => {
        try {
          const binding = bindingOf(request, this.options.defaultBaseUrl ?? DEFAULT_BASE_URL);
          const entries = kernelRunToolSet(request.toolRegistry?.list() ?? []);
          const tools = entries.map(toolOf);
          webIntent(text);
          const profile = chooseProfile(text, request.cwd, entries);
          const start = startCommand({ scope: normalScope(meta.scope), commandId: "warm", meta, request, text, messages: deepCopy(request.messages), tools, entries, binding, profile, background: false, adjustments: null });
          startText({ ...start, next: { heldTools: tools.length, claimTools: true } });
          resolve({ start: start as { request: unknown; config: unknown }, tools });
        } catch {
          // a turn that cannot start here fails the person's own send, which says why
          resolve(null);
        }
      }),
    );
    return built && warmModelSteps(factory, setUpOptions(this.options, request, built.tools), built.start, later);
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

    const binding = bindingOf(request, this.options.defaultBaseUrl ?? DEFAULT_BASE_URL);
    const stored = meta.resume ? await resumable(this.kernel, scope, meta, binding, request) : null;
    const text = stored ? String(stored.run.request?.text ?? "") : meta.text ?? "";
    const intent = webIntent(text);
    const entries = stored ? stored.entries : kernelRunToolSet((request.toolRegistry?.list() ?? []).filter((e) => !(intent.forbidden && e.serverId === "velquin-web")));
    const tools: KernelTool[] = stored ? stored.tools : entries.map(toolOf);
    const routes = stored ? stored.routes : new Map(entries.map((e) => [e.safeName, e]));
    const profile = chooseProfile(text, request.cwd, entries);
    const messages = deepCopy(request.messages);

    if (this.active.has(key)) throw conflict();
    // a resumed run's steps go on under its stored binding, with this turn's key and callbacks
    const runRequest = stored ? ({ ...request, ...stored.binding } as KernelTurnRequest) : request;
    const active = newActiveRun({ key, scope, chatId: meta.chatId, meta, request: runRequest, tools, routes, callTool: meta.callTool, signal, forbidsWeb: intent.forbidden, driven: true });
    this.active.set(key, active);
    this.notify();

    const identity = identityOf(request, binding);
    const adjustments = identity ? this.options.adjustments?.seed(identity) ?? null : null;
    const commandId = this.kernel.uuid();
    const start = { ...startCommand({ scope, commandId, meta, request, text, messages, tools, entries, binding, profile, background: status.background === true, adjustments }), executorId: this.executorId };
    let begun: { run: RunSnapshot; handed?: NextWork };
    try {
      begun = stored && meta.resume ? { run: await this.held(scope, await this.continued(scope, meta, stored.run)) } : await this.started(scope, meta.chatId, commandId, start, active);
    } catch (error) {
      this.active.delete(key);
      this.notify();
      throw error;
    }
    const { run, handed } = begun;
    active.runId = run.id;
    active.epoch = run.epoch ?? 0;
    // the chat hears of a new run once the model request of the step its Start handed over has left
    if (handed?.work?.some((item) => item.kind === "model")) holdRuns(active);
    await this.accept(active, run);
    const onAbort = () => {
      for (const c of active.controllers.values()) c.abort();
      active.cancelling = this.command({ command: "Cancel", scope, runId: active.runId }).catch((error) => active.output.end(error));
    };
    signal.addEventListener("abort", onAbort, { once: true });
    void drive(this, active, handed).finally(() => {
      tellHeldRuns(active);
      signal.removeEventListener("abort", onAbort);
      this.active.delete(key);
      this.notify();
    });
    yield* active.output.read();
  }

  /**
   * The run a Start made, with its first step handed over claimed for this client, so that the step
   * goes without a Work, a Snapshot and a Claim of its own; the reply leaves out the request this
   * client sent. A Start whose answer was lost finds the run by its command id.
   */
  private async started(scope: Scope, chatId: string, commandId: string, start: Record<string, unknown>, active: ActiveRun): Promise<{ run: RunSnapshot; handed?: NextWork }> {
    const held = start.request as RunSnapshot["request"];
    try {
      const payload = { ...start, next: { heldTools: (held as { tools: unknown[] }).tools.length, claimTools: true } };
      const sent = this.command(writtenAs(payload, startText(payload)));
      active.meta.onStartSent?.();
      const reply = await sent;
      const run = (reply?.run ?? reply) as RunSnapshot;
      return { run: run?.requestHeld === true ? { ...run, request: held } : run, handed: reply?.run ? reply : undefined };
    } catch (error) {
      const found = await findByCommand(this.kernel, scope, chatId, commandId).catch(() => null);
      if (!found) throw error;
      return { run: found };
    }
  }

  /**
   * The run with this page as its holder: attached to when another holds it, which the kernel allows
   * once that page has gone quiet. A run another page still carries out is that page's: this one
   * is refused and follows it.
   */
  private async held(scope: Scope, run: RunSnapshot): Promise<RunSnapshot> {
    const working = (r: RunSnapshot) => ["queued", "running"].includes(r.state);
    if (!working(run) || owns(this.kernel, run)) return run;
    const taken = await takeOver(this.kernel, scope, run);
    if (!working(taken) || owns(this.kernel, taken)) return taken;
    throw new AgentError("run_held", "Задачу выполняет другая вкладка или окно.");
  }

  /**
   * A live run this client took over when the chat opened is driven on as it is; Answer and Resume
   * name no executor (the core refuses fields a command does not take).
   */
  private continued(scope: Scope, meta: KernelTurnMeta, stored: RunSnapshot): Promise<RunSnapshot> {
    const r = meta.resume!;
    if (r.questionId !== undefined) {
      return this.command({ command: "Answer", scope, runId: r.runId, questionId: r.questionId, answer: r.answer ?? "", ...(meta.sourcePaths?.length ? { sourcePaths: meta.sourcePaths } : {}) });
    }
    if (r.interruptionId === undefined) return Promise.resolve(stored);
    return this.command({ command: "Resume", scope, runId: r.runId, interruptionId: r.interruptionId, ...(r.executionBudget !== undefined ? { executionBudget: r.executionBudget } : {}) });
  }

  observeBackground(scope: { accountId: string; workspaceId?: string }, chatId: string, handlers: BackgroundHandlers): () => void {
    return observeBackground(this, scope, chatId, handlers);
  }

  executeWork(item: Record<string, any>, options: WorkOptions): Promise<void> {
    return executeWork(this, item, options);
  }

  savedProjections(scope: { accountId: string; workspaceId?: string }, chatId: string): Promise<SavedProjection[]> {
    return savedProjections(this, scope, chatId);
  }

  /**
   * The chat of the account's newest run still at work, for the app to open on: a tab closed while
   * its answer was written left its run to go on here. None when the kernel is not there.
   */
  async liveChat(scope: { accountId: string; workspaceId?: string }): Promise<string | null> {
    if (!(await this.status(undefined)).available) return null;
    const list = (await this.command({ command: "List", scope: normalScope(scope) })) as Array<Record<string, unknown>>;
    const live = (Array.isArray(list) ? list : []).find((r) => LIVE.has(String(r.state)) && typeof r.chatId === "string");
    return live ? String(live.chatId) : null;
  }

  /** Cancels one run, which this client does not drive. */
  async cancelRun(scope: { accountId: string; workspaceId?: string }, runId: string): Promise<RunSnapshot | null> {
    const s = normalScope(scope);
    if (this.drivenHere(runId)) return null;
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
      stopWork(active);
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

const clients = new WeakMap<object, KernelRunClient>();

// One client per bridge; outside the desktop application there is none.
export function kernelRunClientFor(bridge: KernelBridge | undefined | null): KernelRunClient | null {
  if (!bridge || typeof bridge.agentKernelRequest !== "function") return null;
  let client = clients.get(bridge);
  if (!client) {
    const handover = takeHandover(() => crypto.randomUUID(), { navigation: navigationType() });
    const made = new KernelRunClient(bridge, { retryBaseMs: stepRetryBaseMs(), leaving: pageLeaving(), executorId: handover.executorId });
    keepOnLeave(globalThis.window, () => made.handover());
    globalThis.window?.addEventListener("pagehide", () => made.releaseRuns());
    flushWhenHidden(made.stepLog);
    clients.set(bridge, made);
    client = made;
  }
  return client;
}
