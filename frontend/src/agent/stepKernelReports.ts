// What a model step reports to the kernel on its way: each attempt's start and end, and the step's
// progress. Reports go one after another, so the kernel keeps the latest; a lost one costs nothing.
import { sleep } from "./runState";
import { StepReports, type AttemptReport } from "./stepReports";
import type { KernelChannel, Scope } from "./kernelChannel";
import type { AttemptStart, CarriedAdmission } from "./stepTypes";
import type { AdmittedOpen, StepOpened } from "../model/stepCarrier";

type Fields = Record<string, unknown>;

export interface StepLink {
  kernel: KernelChannel;
  scope: Scope;
  workId: string;
  /** The epoch the run is held in here. */
  epoch?: number;
  /** The step of the turn's own driver: its reports ride with its other requests. */
  driven: boolean;
  delayMs: number;
  signal: AbortSignal;
  /** The chat hears what the step waits for; nothing once the step is stale. */
  status?: (status: { stage: string }) => void;
  /** The kernel's attempt slots are all taken: the attempt waits. */
  queued?: () => void;
}

export class StepKernelReports {
  private progress: Promise<unknown> = Promise.resolve();
  private retrying = false;
  // The driven step's reports ride with its other requests: the opening progress report with the
  // first BeginAttempt, the closing one and the last attempt's closing report with Complete.
  private readonly held: StepReports;

  constructor(private readonly link: StepLink) {
    this.held = new StepReports((command, fields) => {
      this.progress = this.progress.then(() => (command === "ReportModel" ? this.own(command, fields) : this.attemptCommand(command, fields))).catch(() => undefined);
    }, link.delayMs);
  }

  private own(command: string, fields: Fields): Promise<any> {
    return this.link.kernel.own(this.link.scope, command, { workId: this.link.workId, ...fields }, this.link.epoch);
  }

  private attemptCommand(command: string, fields: Fields): Promise<any> {
    return this.link.kernel.ownTwice(this.link.scope, command, { workId: this.link.workId, ...fields }, this.link.epoch);
  }

  /** BeginAttempt, asked again while the kernel's attempt slots are all taken. */
  attemptStart = (attempt: AttemptStart): Promise<any> => this.begin(attempt, (fields) => this.attemptCommand("BeginAttempt", fields));

  /**
   * The attempt's admission carried by its model request: the core sends BeginAttempt and opens the
   * request once the kernel admitted it. A carried ask lost without the kernel's word is asked again
   * the plain way, and the request then opens alone.
   */
  carriedStart = (admission: CarriedAdmission): AdmittedOpen => async (open) => {
    let opened: StepOpened | undefined;
    const carry = async (payload: unknown) => {
      opened = await open(payload);
      return opened.admission;
    };
    const answer = await this.begin(admission.ask(), (fields) => {
      opened = undefined;
      return this.link.kernel.ownTwice(this.link.scope, "BeginAttempt", { workId: this.link.workId, ...fields }, this.link.epoch, carry);
    });
    admission.admitted(answer);
    return opened ?? open();
  };

  private async begin(attempt: AttemptStart, send: (fields: Fields) => Promise<any>): Promise<any> {
    if (this.retrying) {
      this.retrying = false;
      this.link.status?.({ stage: "waiting_model" });
    }
    const fields = { attemptId: attempt.attemptId, estimatedInputTokens: attempt.estimatedInputTokens, contextEstimateScale: attempt.contextEstimateScale ?? 1, maxOutputTokens: attempt.maxOutputTokens };
    let answer = await send({ ...fields, ...this.held.takeOpening() });
    while (answer?.queued === true) {
      this.link.queued?.();
      await sleep(100, this.link.signal);
      answer = await send(fields);
    }
    return answer;
  }

  attemptReport = async (attempt: { attemptId: string; report: unknown }): Promise<any> => {
    if (this.link.driven && this.held.hold(attempt as AttemptReport)) return undefined;
    return this.attemptCommand("ReportAttempt", { attemptId: attempt.attemptId, report: attempt.report });
  };

  retry = (): void => {
    this.retrying = true;
    this.link.status?.({ stage: "retrying_model" });
  };

  /** A progress record of the step, for a run that keeps an execution record; `written` is the text shown so far. */
  modelProgress(record: Record<string, unknown>, written: number): void {
    const report = {
      version: 1,
      phase: String(record.phase ?? "work"),
      status: record.event === "step_start" ? "started" : record.errorCode ? "failed" : "completed",
      durationMs: typeof record.durationMs === "number" ? record.durationMs : 0,
      channels: { text: written },
      inputTokens: Number(record.promptTokens) || 0,
      outputTokens: 0,
    };
    // the step's opening and closing reports wait for the requests that carry them: one request, not two
    if (this.link.driven && record.event === "step_start") this.held.opening = report;
    else if (this.link.driven && record.event === "step_end") this.held.closing = report;
    else this.progress = this.progress.then(() => this.own("ReportModel", { report })).catch(() => undefined);
  }

  /** A step that ends without its completion sends what it held on its own. */
  sendClosing(): void {
    this.held.flush();
  }

  stopWaiting(): void {
    this.held.stopWaiting();
  }

  /** Complete's share of what was held. */
  takeClosing(): Fields {
    return this.held.takeClosing();
  }

  /** Settles once every report sent so far has its answer. */
  sent(): Promise<unknown> {
    return this.progress;
  }
}
