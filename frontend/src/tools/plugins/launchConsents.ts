// Launch questions waiting for the person, all shown at once. One server's question is asked once:
// whoever asks about the same launch again waits for the same answer.
import type { LaunchConsent } from "./serverConfig";

// true or false: the person's answer; null: the question closed unanswered (its asker went away)
export type LaunchAnswer = boolean | null;

interface Question {
  consent: LaunchConsent;
  waiters: Set<(answer: LaunchAnswer) => void>;
}

export class LaunchConsents {
  private items: Question[] = [];
  private shown: LaunchConsent[] = [];
  private listeners = new Set<() => void>();

  /** Every open question, oldest first; the same array until one opens or closes. */
  get pending(): LaunchConsent[] {
    return this.shown;
  }

  get current(): LaunchConsent | null {
    return this.shown[0] ?? null;
  }

  subscribe(listener: () => void): () => void {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  }

  // The signal is the asker's: once it is aborted, that asker has its null and stops waiting.
  ask(consent: LaunchConsent, signal?: AbortSignal): Promise<LaunchAnswer> {
    if (signal?.aborted) return Promise.resolve(null);
    let question = this.items.find((q) => q.consent.serverId === consent.serverId && q.consent.launch === consent.launch);
    if (!question) {
      question = { consent, waiters: new Set() };
      this.items.push(question);
      this.changed();
    }
    const asked = question;
    return new Promise<LaunchAnswer>((resolve) => {
      asked.waiters.add(resolve);
      signal?.addEventListener("abort", () => this.leave(asked, resolve), { once: true });
    });
  }

  /** Answers that question (one of `pending`), or the oldest one. */
  answer(allowed: boolean, which?: LaunchConsent): void {
    const question = which === undefined ? this.items[0] : this.items.find((q) => q.consent === which);
    if (question) this.close(question, allowed);
  }

  cancelAll(): void {
    for (const question of [...this.items]) this.close(question, null);
  }

  private leave(question: Question, waiter: (answer: LaunchAnswer) => void): void {
    if (!question.waiters.delete(waiter)) return;
    waiter(null);
    if (question.waiters.size === 0) this.close(question, null);
  }

  private close(question: Question, answer: LaunchAnswer): void {
    const at = this.items.indexOf(question);
    if (at < 0) return;
    this.items.splice(at, 1);
    for (const waiter of [...question.waiters]) waiter(answer);
    question.waiters.clear();
    this.changed();
  }

  private changed(): void {
    this.shown = this.items.map((q) => q.consent);
    for (const l of [...this.listeners]) l();
  }
}
