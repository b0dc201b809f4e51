// An agent message's text carries machine-readable segments beside its Markdown: split it into a
// timeline of prose, reasoning and runs of activity lines. A streamed answer only grows, so the
// part up to the last closed segment is read once and only the tail is read again.
import type { Execution } from "./workStream";

export type TimelineItem =
  | { type: "text"; text: string }
  | { type: "think"; text: string; open: boolean }
  | { type: "steps"; ids: string[] };

export interface AgentText {
  timeline: TimelineItem[];
  /** Activity lines in the order first seen; a later line of the same id is merged into it. */
  execs: Execution[];
  /** The final answer: the last prose that no work follows, or "" when work came last. */
  answer: string;
  /** All reasoning, joined. */
  thinking: string;
}

const TAGS = ["think", "velquin-exec", "velquin-usage", "velquin-progress", "velquin-plan", "velquin-reset"] as const;
const OPEN = /<(think|velquin-exec|velquin-usage|velquin-progress|velquin-plan|velquin-reset)>/g;
const OPENERS = TAGS.map((t) => `<${t}>`);
const LIVE_OUTPUT_KEPT = 2000;

/** Where the final answer stands: the last prose that no run of activity lines follows, or -1. */
export function finalAnswerIndex(timeline: TimelineItem[]): number {
  for (let i = timeline.length - 1; i >= 0; i--) {
    if (timeline[i].type === "steps") return -1;
    if (timeline[i].type === "text") return i;
  }
  return -1;
}

const shownText = (raw: string) => raw.replace(/\n{3,}/g, "\n\n").trim();

function parseExec(json: string): Execution | null {
  try {
    const v = JSON.parse(json) as (Partial<Execution> & { outputDelta?: unknown }) | null;
    if (!v || typeof v !== "object" || Array.isArray(v) || typeof v.id !== "string" || typeof v.kind !== "string") return null;
    return v as Execution;
  } catch {
    return null;
  }
}

function keepTail(output: string): { output: string; truncated: boolean } {
  if (output.length <= LIVE_OUTPUT_KEPT) return { output, truncated: false };
  return { output: "…" + output.slice(output.length - LIVE_OUTPUT_KEPT), truncated: true };
}

/** A later line of the same id: its fields win, and a live output piece is added to what came before. */
export function mergeExec(old: Execution | undefined, line: Execution & { outputDelta?: unknown }): Execution {
  const { outputDelta, ...rest } = line;
  const next: Execution = { ...old, ...rest };
  if (typeof outputDelta !== "string") return next;
  let before = typeof old?.output === "string" ? old.output : "";
  if (old?.truncated && before.startsWith("…")) before = before.slice(1);
  const kept = keepTail(before + outputDelta);
  next.output = kept.output;
  if (kept.truncated) next.truncated = true;
  return next;
}

/** How much of a text's end might still become an opening tag once more arrives. */
function partialTagLength(text: string): number {
  const lt = text.lastIndexOf("<");
  if (lt < 0 || text.length - lt > 18) return 0;
  const end = text.slice(lt);
  return OPENERS.some((o) => o.startsWith(end)) ? end.length : 0;
}

export class AgentTextParser {
  private source = "";
  private done = 0; // offset after the last closed segment
  private items: TimelineItem[] = [];
  private execs = new Map<string, Execution>();
  private thinking: string[] = [];
  private last: AgentText | null = null;
  /** Characters read so far: what streaming costs. */
  readChars = 0;

  update(content: string): AgentText {
    if (this.last && content === this.source) return this.last;
    if (!content.startsWith(this.source.slice(0, this.done))) this.reset();
    this.source = content;
    let tailText = "";
    let tailThink: string | null = null;
    let at = this.done;
    for (;;) {
      OPEN.lastIndex = at;
      const m = OPEN.exec(content);
      const textEnd = m ? m.index : content.length;
      const text = content.slice(at, textEnd);
      this.readChars += textEnd - at;
      if (!m) {
        tailText = text.slice(0, text.length - partialTagLength(text));
        break;
      }
      const tag = m[1];
      const bodyStart = m.index + m[0].length;
      const close = content.indexOf(`</${tag}>`, bodyStart);
      if (close < 0) {
        // an unclosed segment runs to the end: reasoning still streaming shows, the rest waits
        tailText = text;
        if (tag === "think") tailThink = content.slice(bodyStart).trim();
        this.readChars += content.length - bodyStart;
        break;
      }
      this.readChars += close + tag.length + 3 - textEnd;
      this.addText(text);
      this.commit(tag, content.slice(bodyStart, close));
      at = close + tag.length + 3;
      this.done = at;
    }
    const raw = [...this.items];
    const prev = raw[raw.length - 1];
    if (tailText && prev?.type === "text") raw[raw.length - 1] = { type: "text", text: prev.text + tailText };
    else if (tailText) raw.push({ type: "text", text: tailText });
    if (tailThink !== null) raw.push({ type: "think", text: tailThink, open: true });
    const timeline: TimelineItem[] = [];
    for (const item of raw) {
      if (item.type !== "text") timeline.push(item);
      else if (item.text.trim()) timeline.push({ type: "text", text: shownText(item.text) });
    }
    const final = finalAnswerIndex(timeline);
    const thinking = tailThink ? [...this.thinking, tailThink] : this.thinking;
    this.last = {
      timeline,
      execs: Array.from(this.execs.values()),
      answer: final >= 0 ? (timeline[final] as { text: string }).text : "",
      thinking: thinking.filter(Boolean).join("\n\n"),
    };
    return this.last;
  }

  // text split only by segments that add no item (usage, updates of a known line) stays one piece
  private addText(text: string) {
    if (!text) return;
    const prev = this.items[this.items.length - 1];
    if (prev?.type === "text") this.items[this.items.length - 1] = { type: "text", text: prev.text + text };
    else this.items.push({ type: "text", text });
  }

  private commit(tag: string, body: string) {
    if (tag === "think") {
      const text = body.trim();
      this.thinking.push(text);
      if (text) this.items.push({ type: "think", text, open: false });
      return;
    }
    if (tag !== "velquin-exec") return;
    const line = parseExec(body);
    if (!line) return;
    const known = this.execs.has(line.id);
    this.execs.set(line.id, mergeExec(this.execs.get(line.id), line));
    if (known) return;
    // the line breaks between lines do not end a run of them
    const blank = this.items[this.items.length - 1];
    if (blank?.type === "text" && !blank.text.trim()) this.items.pop();
    const prev = this.items[this.items.length - 1];
    // a run of lines is one item; a new object keeps earlier snapshots of the timeline intact
    if (prev?.type === "steps") this.items[this.items.length - 1] = { type: "steps", ids: [...prev.ids, line.id] };
    else this.items.push({ type: "steps", ids: [line.id] });
  }

  reset() {
    this.source = "";
    this.done = 0;
    this.items = [];
    this.execs = new Map();
    this.thinking = [];
    this.last = null;
  }
}

/** The whole text at once. */
export function parseAgentText(content: string): AgentText {
  return new AgentTextParser().update(content);
}

// the answers read most recently keep their parser, so a streaming answer is read on from where it was
const parsers = new Map<string, AgentTextParser>();
const PARSERS_KEPT = 8;

/** The text of one message, read on from its previous state while it only grew. */
export function parseAgentTextOf(messageId: string, content: string): AgentText {
  let parser = parsers.get(messageId);
  if (parser) parsers.delete(messageId);
  else parser = new AgentTextParser();
  parsers.set(messageId, parser);
  while (parsers.size > PARSERS_KEPT) parsers.delete(parsers.keys().next().value as string);
  return parser.update(content);
}
