// What one model step writes into the chat's message: reasoning inside think tags, text through the
// tag-safe writer, and for a run that must first check an answer, the text held until it may show.
import { resetSegment } from "../model/activityText";
import type { RunOutputQueue } from "./runOutputQueue";
import { TagSafeWriter } from "../model/tagSafeWriter";

export class StepOutput {
  /** Characters this step has put into the message, which a reset takes back. */
  written = 0;
  private reasoningWriter = new TagSafeWriter();
  private textWriter = new TagSafeWriter();
  private thinking = false;
  private held = "";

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
    this.queue.push(resetSegment(count));
  }
}
