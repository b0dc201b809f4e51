// One approval dialog at a time, first in first out; every item is answered exactly once.
export type Answer = "once" | "always" | "deny" | "aborted";

export interface QueueItem<P> {
  id: number;
  payload: P;
}

export class ApprovalQueue<P> {
  private items: Array<QueueItem<P> & { resolve: (a: Answer) => void }> = [];
  private nextId = 1;
  private listeners = new Set<() => void>();

  /** The item on screen, or null. */
  get current(): QueueItem<P> | null {
    return this.items[0] ?? null;
  }

  get size() {
    return this.items.length;
  }

  /** What waits, the item on screen first. */
  payloads(): P[] {
    return this.items.map((x) => x.payload);
  }

  subscribe(fn: () => void): () => void {
    this.listeners.add(fn);
    return () => this.listeners.delete(fn);
  }

  private changed() {
    for (const fn of this.listeners) fn();
  }

  enqueue(payload: P, signals: Array<AbortSignal | null | undefined> = []): Promise<Answer> {
    if (signals.some((s) => s?.aborted)) return Promise.resolve("aborted");
    return new Promise((resolve) => {
      const id = this.nextId++;
      const cleanups: Array<() => void> = [];
      const settle = (answer: Answer) => {
        const i = this.items.findIndex((x) => x.id === id);
        if (i < 0) return;
        this.items.splice(i, 1);
        for (const c of cleanups) c();
        resolve(answer);
        this.changed();
      };
      for (const s of signals) {
        if (!s) continue;
        const onAbort = () => settle("aborted");
        s.addEventListener("abort", onAbort, { once: true });
        cleanups.push(() => s.removeEventListener("abort", onAbort));
      }
      this.items.push({ id, payload, resolve: settle });
      this.changed();
    });
  }

  answer(id: number, answer: Answer) {
    this.items.find((x) => x.id === id)?.resolve(answer);
  }

  cancelWhere(predicate: (payload: P) => boolean) {
    for (const item of [...this.items]) if (predicate(item.payload)) item.resolve("aborted");
  }

  cancelAll() {
    this.cancelWhere(() => true);
  }
}
