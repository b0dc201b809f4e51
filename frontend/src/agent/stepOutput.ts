// What one model step writes into the chat's message: reasoning inside think tags, text through the
// tag-safe writer, and for a run that must first check an answer, the text held until it may show.
import { resetSegment } from "../model/activityText";
import type { RunOutputQueue } from "./runOutputQueue";
import { TagSafeWriter } from "../model/tagSafeWriter";

export type ShownPart = { type: "reasoning" | "text"; text: string };

/** The words as a step writes them into the message: reasoning in think tags, both made tag-safe. */
export function shownText(parts: ShownPart[]): string {
  return parts
    .map((p) => {
      const writer = new TagSafeWriter();
      const safe = writer.write(p.text) + writer.end();
      return p.type === "reasoning" ? "<think>" + safe + "</think>" : safe;
    })
    .join("");
}

export class StepOutput {
  /** Characters this step has put into the message, which a reset takes back. */
  written = 0;
  private reasoningWriter = new TagSafeWriter();
  private textWriter = new TagSafeWriter();
  private thinking = false;
  private held = "";
  // the model's own words of this step, unescaped, for a stop that keeps them
  private said = { reasoning: "", text: "" };

  constructor(
    private readonly queue: RunOutputQueue,
    private readonly hold: boolean,
  ) {}

  private write(text: string): void {
    if (text === "") return;
    this.written += text.length;
    this.queue.push(text);
  }

  reasoning(text: string): void {
    this.said.reasoning += text;
    if (!this.thinking) this.write("<think>");
    this.thinking = true;
    this.write(this.reasoningWriter.write(text));
  }

  endThinking(): void {
    if (!this.thinking) return;
    this.thinking = false;
    this.write(this.reasoningWriter.end() + "</think>");
  }

  text(text: string): void {
    this.said.text += text;
    this.endThinking();
    const safe = this.textWriter.write(text);
    if (this.hold) this.held += safe;
    else this.write(safe);
  }

  /** Writes out the text held so far, as one part. */
  flush(): void {
    this.endThinking();
    const text = this.held + this.textWriter.end();
    this.held = "";
    this.write(text);
  }

  /** A segment of the engine's own (an activity or usage line), which no model text can be. */
  line(segment: string): void {
    this.endThinking();
    this.write(segment);
  }

  /** The step starts its answer again: the chat cuts what this step wrote. */
  reset(): void {
    const count = this.written;
    this.reasoningWriter = new TagSafeWriter();
    this.textWriter = new TagSafeWriter();
    this.thinking = false;
    this.held = "";
    this.written = 0;
    this.said = { reasoning: "", text: "" };
    this.queue.push(resetSegment(count));
  }

  /** What of the model's words the chat has shown: text held for a check is not. */
  shownParts(): ShownPart[] {
    return this.saidParts().filter((p) => !this.hold || p.type === "reasoning");
  }

  /** What the model has said in this step so far, as the parts of a turn; none when it said nothing. */
  saidParts(): Array<{ type: "reasoning" | "text"; text: string }> {
    const parts: Array<{ type: "reasoning" | "text"; text: string }> = [];
    if (this.said.reasoning.trim()) parts.push({ type: "reasoning", text: this.said.reasoning });
    if (this.said.text.trim()) parts.push({ type: "text", text: this.said.text });
    return parts;
  }
}
