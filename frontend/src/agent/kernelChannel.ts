// The client's line to the kernel: every command goes through the bridge, under this page's executor
// identity where the client speaks as the executor, with the kernel's error codes raised as such.
import { AgentError, coreLostError, isAbortError, pageLeavingError } from "./agentError";
import { KERNEL_CODE } from "./turnRules";
import { isCutOff } from "./pageLeaving";
import { StepLog, type WhenIdle } from "./stepLog";

export interface KernelBridge {
  agentKernelStatus?: () => Promise<unknown>;
  agentKernelRequest?: (payload: unknown) => Promise<unknown>;
  /** The same, sent as the page goes away: it still reaches the core. */
  agentKernelRequestLeaving?: (payload: unknown) => Promise<unknown>;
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

export function normalScope(scope: { accountId: string; workspaceId?: string }): Scope {
  return { accountId: String(scope.accountId), workspaceId: scope.workspaceId || "desktop" };
}

export function runKey(scope: Scope, chatId: string): string {
  return JSON.stringify([scope.accountId, scope.workspaceId, chatId]);
}

export interface ChannelOptions {
  uuid?: () => string;
  /** The page is going away: it tells the kernel nothing more, so its cut-off steps are not taken for the run's failures. */
  leaving?: () => boolean;
  /** When the step log may send; the page's idle callback by default. */
  whenIdle?: WhenIdle;
  /** This tab's executor before its reload; a new one by default. */
  executorId?: string;
}

export class KernelChannel {
  private readonly executor: string;
  private statusAnswer: Promise<unknown> | null = null;
  // kernel requests awaiting their answer: the step log keeps out of their way
  private requestsInFlight = 0;
  readonly stepLog: StepLog;

  constructor(
    readonly bridge: KernelBridge,
    private readonly options: ChannelOptions,
  ) {
    this.executor = options.executorId ?? this.uuid();
    this.stepLog = new StepLog((record) => this.bridge.agentKernelDiagnostics?.(record), {
      busy: () => this.requestsInFlight > 0,
      whenIdle: options.whenIdle,
    });
  }

  get executorId(): string {
    return this.executor;
  }

  uuid(): string {
    return this.options.uuid ? this.options.uuid() : crypto.randomUUID();
  }

  leaving(): boolean {
    return this.options.leaving?.() === true;
  }

  /**
   * A failure as the run must take it. A request that got no answer at all is the network, the page's
   * own going away or a core that is gone: the core is asked once more, and when that gets no answer
   * either the page has lost its line to the core, which is no failure of the run.
   */
  async asRead(error: unknown, scope?: Scope): Promise<unknown> {
    if (!this.leaving() && isCutOff(error) && scope && !(await this.reachesCore(scope))) return coreLostError();
    return this.leaving() ? pageLeavingError() : error;
  }

  // Whether a request to the kernel gets an answer, any answer; what the kernel says is not read.
  private async reachesCore(scope: Scope): Promise<boolean> {
    try {
      await this.bridge.agentKernelRequest?.({ command: "ExecutorStatus", scope });
      return true;
    } catch (error) {
      return !isCutOff(error);
    }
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

  /** `send`: how the command goes when another request carries it; the bridge's kernel request by default. */
  async command(payload: Record<string, unknown>, send = this.bridge.agentKernelRequest): Promise<any> {
    if (!send) throw new AgentError("kernel_unavailable", "Агентное ядро недоступно: нет сервиса");
    // a step cut off by the page's own unload would be failed, a stop sent or a run taken back: the
    // page that opens next takes the run over and asks the cut step again instead
    if (this.leaving()) throw pageLeavingError();
    let failure: unknown;
    this.requestsInFlight += 1;
    try {
      return await send(payload);
    } catch (error) {
      failure = error;
    } finally {
      this.requestsInFlight -= 1;
    }
    const read = await this.asRead(failure, payload.scope as Scope | undefined);
    if (read !== failure) throw read;
    const message = failure instanceof Error ? failure.message : String(failure);
    const code = KERNEL_CODE.exec(message)?.[1];
    if (code) throw new AgentError(code, message);
    throw failure;
  }

  /** A command the client sends as the run's executor; with `epoch`, as its holder in that epoch. */
  own(scope: Scope, command: string, fields: Record<string, unknown>, epoch?: number, send?: (payload: unknown) => Promise<unknown>): Promise<any> {
    return this.command({ command, scope, executorId: this.executor, ...fields, ...(epoch !== undefined ? { epoch } : {}) }, send);
  }

  /**
   * Attempt commands are sent once more when the bridge lost the first without a kernel answer; the
   * second goes the plain way, also when another request carried the first (`send`).
   */
  async ownTwice(scope: Scope, command: string, fields: Record<string, unknown>, epoch?: number, send?: (payload: unknown) => Promise<unknown>): Promise<any> {
    try {
      return await this.own(scope, command, fields, epoch, send);
    } catch (error) {
      if (error instanceof AgentError || isAbortError(error)) throw error;
      return this.own(scope, command, fields, epoch);
    }
  }
}
