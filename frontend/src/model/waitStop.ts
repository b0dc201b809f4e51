// A stop that ends whichever wait of a loop is under way. Racing each wait with one long-lived
// "stopped" promise leaves a reaction on that promise every round, each holding what its round got:
// a long answer's every piece would stay in memory until its stream ended, and every round would
// cost more than the wait itself.

export class WaitStop {
  private cut: ((error: unknown) => void) | null = null;
  private stopped: { error: unknown } | null = null;

  /** Ends the wait under way, and every later one, with `error`; a second stop changes nothing. */
  stop(error: unknown): void {
    if (this.stopped) return;
    this.stopped = { error };
    const cut = this.cut;
    this.cut = null;
    cut?.(error);
  }

  /** What `work` settles to, unless the stop comes first; a failure of `work` after the stop is dropped. */
  wait<T>(work: Promise<T>): Promise<T> {
    if (this.stopped) {
      work.catch(() => undefined);
      return Promise.reject(this.stopped.error);
    }
    return new Promise<T>((resolve, reject) => {
      this.cut = reject;
      work.then(resolve, reject);
    });
  }
}
