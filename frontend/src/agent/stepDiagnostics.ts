// The record of one model step or attempt for the model step log: how long it took, what came
// on each channel and how it ended, in the one form the log accepts.
const MAX_COUNT = 33_554_432;

export interface Channel {
  packets: number;
  characters: number;
  firstMs?: number;
  lastMs?: number;
}

export type ChannelName = "text" | "reasoning" | "tools";

/** What one attempt's stream carried on each channel, timed from the attempt's start. */
export class ChannelStats {
  readonly startedAt: number;
  private readonly channels: Record<ChannelName, Channel> = { text: empty(), reasoning: empty(), tools: empty() };

  constructor(private readonly now: () => number) {
    this.startedAt = now();
  }

  note(name: ChannelName, characters: number): void {
    const c = this.channels[name];
    const at = Math.max(0, Math.round(this.now() - this.startedAt));
    c.packets = Math.min(MAX_COUNT, c.packets + 1);
    c.characters = Math.min(MAX_COUNT, c.characters + Math.max(1, characters));
    c.firstMs ??= at;
    c.lastMs = at;
  }

  get(): Record<ChannelName, Channel> {
    return { text: { ...this.channels.text }, reasoning: { ...this.channels.reasoning }, tools: { ...this.channels.tools } };
  }
}

const empty = (): Channel => ({ packets: 0, characters: 0 });

const FINISH = new Set(["stop", "tool_calls", "length"]);

export function finishReasonOf(reason: string | null | undefined): string {
  if (reason === null || reason === undefined || reason === "") return "none";
  return FINISH.has(reason) ? reason : "other";
}

export interface StepRecordFields {
  runId: string;
  turnIndex: number;
  phase: string;
  format: string;
  modelId: string;
  promptTokens: number;
  advertisedTools: string[];
  startedAt: number;
  durationMs: number;
  channels?: Record<ChannelName, Channel>;
  finishReason?: string;
  status: string;
  errorCode?: string;
  attemptId?: string;
}

/** A version 1 record: a step's or an attempt's start ("started") or its end (the outcome, "failed" or "cancelled"). */
export function stepRecord(f: StepRecordFields): Record<string, unknown> {
  const durationMs = Math.max(0, Math.round(f.durationMs));
  return {
    version: 1,
    runId: f.runId,
    turnIndex: f.turnIndex,
    phase: f.phase,
    format: f.format,
    modelId: f.modelId,
    promptTokens: Math.max(0, Math.round(f.promptTokens)),
    advertisedTools: f.advertisedTools.slice(0, 128),
    startedAt: Math.round(f.startedAt),
    durationMs,
    channels: f.channels ?? { text: empty(), reasoning: empty(), tools: empty() },
    finishReason: f.finishReason ?? "none",
    status: f.status,
    ...(f.errorCode ? { errorCode: f.errorCode } : {}),
    ...(f.attemptId ? { attemptId: f.attemptId } : {}),
  };
}

/**
 * The shape of one stream event for a by-hand diagnosis: its type and the kind of each field, never a
 * value, since text and arguments are the user's.
 */
export function eventShape(event: Record<string, unknown>): string {
  const kinds = Object.keys(event)
    .filter((k) => k !== "type")
    .sort()
    .map((k) => k + ":" + (Array.isArray(event[k]) ? "array" : event[k] === null ? "null" : typeof event[k]));
  return String(event.type) + "{" + kinds.join(",") + "}";
}
