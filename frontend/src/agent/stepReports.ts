// What a model step tells the kernel on its way, held so that it rides with the requests the step
// sends anyway: the opening progress report with the first BeginAttempt, the closing progress report
// and the last attempt's closing report with Complete. An attempt's "started" report waits a little
// to be overtaken by its closing one, which says all it would; a longer answer still sends it.

type Report = Record<string, unknown>;
export interface AttemptReport {
  attemptId: string;
  report: Report;
}
type Send = (command: "ReportModel" | "ReportAttempt", fields: Report) => void;

// the statuses after which the step's outcome, and so its Complete, follows
const CLOSING = new Set(["succeeded", "discarded"]);

export class StepReports {
  opening: Report | null = null;
  closing: Report | null = null;
  private started: AttemptReport | null = null;
  private ended: AttemptReport | null = null;
  private timer: ReturnType<typeof setTimeout> | null = null;

  constructor(
    private readonly send: Send,
    private readonly delayMs: number,
  ) {}

  /** BeginAttempt's share: the opening report, once. */
  takeOpening(): { report?: Report } {
    const report = this.opening;
    this.opening = null;
    return report ? { report } : {};
  }

  /** Complete's share: the closing report and the last attempt's closing report. */
  takeClosing(): { report?: Report; attempt?: AttemptReport } {
    const out = { ...(this.closing ? { report: this.closing } : {}), ...(this.ended ? { attempt: this.ended } : {}) };
    this.closing = null;
    this.ended = null;
    return out;
  }

  /**
   * Whether an attempt report is held here to ride along; one that is not (a failed or cancelled
   * attempt) is the caller's to send now, and it overtakes a "started" report still waiting.
   */
  hold(attempt: AttemptReport): boolean {
    const status = attempt.report.status;
    if (status === "started") {
      this.started = attempt;
      this.timer ??= setTimeout(() => this.sendStarted(), this.delayMs);
      return true;
    }
    this.stopWaiting();
    if (!CLOSING.has(String(status))) return false;
    this.ended = attempt;
    return true;
  }

  /** A step that ends without its Complete sends what it still holds on its own, in order. */
  flush(): void {
    const { report: opening } = this.takeOpening();
    if (opening) this.send("ReportModel", { report: opening });
    const started = this.started;
    this.stopWaiting();
    const { report: closing, attempt } = this.takeClosing();
    const last = attempt ?? started;
    if (last) this.send("ReportAttempt", { ...last });
    if (closing) this.send("ReportModel", { report: closing });
  }

  /** Drops a "started" report still waiting: the attempt's end overtook it. */
  stopWaiting(): void {
    if (this.timer !== null) clearTimeout(this.timer);
    this.timer = null;
    this.started = null;
  }

  private sendStarted(): void {
    const started = this.started;
    this.timer = null;
    this.started = null;
    if (started) this.send("ReportAttempt", { ...started });
  }
}
