// The words a model step has shown, kept by the core as they come (a moment behind at most), so
// that they are on screen again after a reload, a closed tab, a crashed renderer or a restart of
// the core, instead of living in the tab.
import type { ShownPart } from "./stepOutput";

export interface StepWordsBridge {
  modelStepWordsKeep(accountId: string, runId: string, workId: string, parts: ShownPart[]): Promise<unknown>;
  modelStepWordsRead(accountId: string, runIds: string[]): Promise<unknown>;
}

export interface KeptWords {
  workId: string;
  parts: ShownPart[];
}

/** How often a step's words go to the core while it streams: what a killed core may lose. */
export const KEEP_EVERY_MS = 500;
// as many runs as the chat's saved runs are read at once
const MAX_RUNS = 8;

export function canKeepWords(bridge: unknown): bridge is StepWordsBridge {
  const b = bridge as Partial<StepWordsBridge> | null | undefined;
  return typeof b?.modelStepWordsKeep === "function" && typeof b.modelStepWordsRead === "function";
}

const wordCount = (parts: ShownPart[]) => parts.reduce((n, p) => n + p.text.length, 0);

/**
 * The words to keep of a step asked again after its answer was cut: the kept ones until the new
 * answer has come as far, then the new answer's. One answer's words or the other's, never both.
 */
export function longerWords(kept: ShownPart[], shown: ShownPart[]): ShownPart[] {
  return wordCount(shown) >= wordCount(kept) ? shown : kept;
}

const samePart = (a: ShownPart, b: ShownPart) => a.type === b.type && a.text === b.text;
const sameParts = (a: ShownPart[], b: ShownPart[]) => a.length === b.length && a.every((p, i) => samePart(p, b[i]));

/**
 * One step's words on their way to the core, one keep after another, paced while they stream. The
 * words are read from the step (`shown`) only when a keep goes.
 */
export class StepWordsKeeper {
  private sent: ShownPart[] = [];
  private lastSentAt = -Infinity;
  private timer: ReturnType<typeof setTimeout> | null = null;
  private chain: Promise<unknown> = Promise.resolve();
  private done = false;

  constructor(
    private readonly bridge: StepWordsBridge,
    private readonly accountId: string,
    private readonly runId: string,
    private readonly workId: string,
    private readonly shown: () => ShownPart[],
    private readonly now: () => number = () => Date.now(),
  ) {}

  /**
   * The step shows more, or other, words. Even a keep that is due goes in a task of its own, so
   * that the piece which changed the words reaches the screen first.
   */
  changed(): void {
    if (this.done) return;
    const wait = Math.max(0, this.lastSentAt + KEEP_EVERY_MS - this.now());
    this.timer ??= setTimeout(() => this.send(), wait);
  }

  /** Sends what is shown now without waiting for the pace: the page is going away. */
  flush(): Promise<unknown> {
    if (!this.done) this.send();
    return this.chain;
  }

  /** The step's words are the run's now (or nobody's): the core forgets them. */
  forget(): Promise<unknown> {
    if (this.done) return this.chain;
    this.done = true;
    this.clearTimer();
    if (this.sent.length) this.enqueue([]);
    return this.chain;
  }

  private clearTimer(): void {
    if (this.timer !== null) clearTimeout(this.timer);
    this.timer = null;
  }

  private send(): void {
    this.clearTimer();
    if (this.done) return;
    const parts = this.shown().map((p) => ({ ...p }));
    if (sameParts(parts, this.sent)) return;
    this.lastSentAt = this.now();
    this.enqueue(parts);
  }

  private enqueue(parts: ShownPart[]): void {
    this.sent = parts;
    // a keep that fails costs the words of a moment: the next one carries them again
    this.chain = this.chain.then(() => this.bridge.modelStepWordsKeep(this.accountId, this.runId, this.workId, parts)).catch(() => undefined);
  }
}

function partsOf(value: unknown): ShownPart[] {
  if (!Array.isArray(value)) return [];
  return value.filter((p): p is ShownPart => !!p && (p.type === "reasoning" || p.type === "text") && typeof p.text === "string" && p.text !== "");
}

/** The words the core keeps for these runs of the account, by run; none when it cannot say. */
export async function readKeptWords(bridge: StepWordsBridge, accountId: string, runIds: string[]): Promise<Map<string, KeptWords>> {
  const out = new Map<string, KeptWords>();
  if (!runIds.length) return out;
  let answer: unknown;
  try {
    answer = await bridge.modelStepWordsRead(accountId, runIds.slice(0, MAX_RUNS));
  } catch {
    return out;
  }
  for (const [runId, kept] of Object.entries((answer ?? {}) as Record<string, { workId?: unknown; parts?: unknown }>)) {
    const parts = partsOf(kept?.parts);
    if (runIds.includes(runId) && typeof kept?.workId === "string" && parts.length) out.set(runId, { workId: kept.workId, parts });
  }
  return out;
}
