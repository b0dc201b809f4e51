// Launch confirmations wait here one at a time; the dialog shows the first and answers it.
import type { LaunchConsent } from "./serverConfig";

interface Pending {
  consent: LaunchConsent;
  resolve: (allowed: boolean) => void;
}

export class LaunchConsents {
  private items: Pending[] = [];
  private listeners = new Set<() => void>();

  get current(): LaunchConsent | null {
    return this.items[0]?.consent ?? null;
  }

  subscribe(listener: () => void): () => void {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  }

  ask(consent: LaunchConsent, signal?: AbortSignal): Promise<boolean> {
    if (signal?.aborted) return Promise.resolve(false);
    return new Promise<boolean>((resolve) => {
      const item: Pending = { consent, resolve };
      this.items.push(item);
      signal?.addEventListener("abort", () => this.finish(item, false), { once: true });
      this.changed();
    });
  }

  answer(allowed: boolean): void {
    const first = this.items[0];
    if (first) this.finish(first, allowed);
  }

  cancelAll(): void {
    for (const item of [...this.items]) this.finish(item, false);
  }

  private finish(item: Pending, allowed: boolean): void {
    const at = this.items.indexOf(item);
    if (at < 0) return;
    this.items.splice(at, 1);
    item.resolve(allowed);
    this.changed();
  }

  private changed(): void {
    for (const l of [...this.listeners]) l();
  }
}
