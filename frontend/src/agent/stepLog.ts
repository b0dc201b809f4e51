// The model steps' log records go to the core one call each, in the order they were written, at
// moments when the run waits on nothing of its own: a record sent beside a kernel request takes the
// main thread and a connection that the request's answer waits for. One call is in flight at a time,
// so the core writes them in order. A record that has waited `waitMs` for such a moment goes anyway;
// whatever is left when the page is hidden or left goes at once.

type Send = (record: unknown) => unknown;
/** Calls `run` once the page is idle, and at the latest after `ms`. */
export type WhenIdle = (run: () => void, ms: number) => void;

export interface StepLogOptions {
  /** Whether the run's own requests are in flight. */
  busy: () => boolean;
  whenIdle?: WhenIdle;
  waitMs?: number;
  now?: () => number;
}

type IdleHost = { requestIdleCallback?: (run: () => void, options: { timeout: number }) => unknown };

// The browser's idle callback where it has one; else the next frame or so.
export const whenPageIdle: WhenIdle = (run, ms) => {
  const host = globalThis as IdleHost;
  if (typeof host.requestIdleCallback === "function") host.requestIdleCallback(run, { timeout: ms });
  else setTimeout(run, Math.min(ms, 16));
};

export class StepLog {
  private records: Array<{ record: unknown; at: number }> = [];
  private sending = false;
  private scheduled = false;

  constructor(
    private readonly send: Send,
    private readonly options: StepLogOptions,
  ) {}

  private get waitMs(): number {
    return this.options.waitMs ?? 1000;
  }

  private now(): number {
    return this.options.now ? this.options.now() : Date.now();
  }

  add(record: unknown): void {
    this.records.push({ record, at: this.now() });
    this.schedule();
  }

  /** Sends every record left, in order, without waiting for a quiet moment or for the answers. */
  flush(): void {
    const records = this.records;
    this.records = [];
    for (const { record } of records) this.call(record);
  }

  private schedule(): void {
    if (this.scheduled || this.sending || !this.records.length) return;
    this.scheduled = true;
    const left = Math.max(0, this.waitMs - this.waited());
    (this.options.whenIdle ?? whenPageIdle)(() => {
      this.scheduled = false;
      this.next();
    }, left);
  }

  private next(): void {
    if (this.sending || !this.records.length) return;
    if (this.options.busy() && this.waited() < this.waitMs) {
      this.schedule();
      return;
    }
    const [{ record }] = this.records.splice(0, 1);
    this.sending = true;
    Promise.resolve(this.call(record)).finally(() => {
      this.sending = false;
      this.schedule();
    });
  }

  // how long the oldest record has waited
  private waited(): number {
    return this.records.length ? this.now() - this.records[0].at : 0;
  }

  // the log is not worth a failed step: a refusal or a throw is dropped
  private call(record: unknown): unknown {
    try {
      return Promise.resolve(this.send(record)).catch(() => undefined);
    } catch {
      return undefined;
    }
  }
}

/** Sends what is left when the page is hidden or left. */
export function flushWhenHidden(log: StepLog, target: Pick<EventTarget, "addEventListener"> | undefined = globalThis.window): void {
  target?.addEventListener("pagehide", () => log.flush());
  target?.addEventListener("visibilitychange", () => {
    if (globalThis.document?.visibilityState === "hidden") log.flush();
  });
}
