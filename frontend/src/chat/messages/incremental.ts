// A streamed answer only grows: top-level blocks that another block already follows cannot change
// any more, so they are rendered once and only the last block is parsed again.
import type { MarkdownIt } from "markdown-it";
import { sharedMarkdown } from "./markdown";

// A reference definition changes links anywhere in the text: such answers are rendered whole.
const REFERENCE_DEFINITION = /^ {0,3}\[[^\]\n]+\]:/m;

export class IncrementalMarkdown {
  private text = "";
  private stableEnd = 0; // offset of the first line of the unfinished tail
  private stableHtml = "";
  private tailHtml = "";
  /** Characters handed to the parser so far: what streaming costs. */
  parsedChars = 0;

  constructor(private readonly md: MarkdownIt = sharedMarkdown()) {}

  update(next: string): string {
    if (!next.startsWith(this.text) || REFERENCE_DEFINITION.test(next)) this.reset();
    if (REFERENCE_DEFINITION.test(next)) {
      this.text = next;
      this.parsedChars += next.length;
      this.tailHtml = this.md.render(next);
      return this.tailHtml;
    }
    if (next === this.text && (this.stableHtml || this.tailHtml)) return this.html();
    this.text = next;
    const tail = next.slice(this.stableEnd);
    this.parsedChars += tail.length;
    const env = {};
    const tokens = this.md.parse(tail, env);
    let lastTop = -1;
    for (let i = 0; i < tokens.length; i++) {
      if (tokens[i].level === 0 && tokens[i].nesting !== -1 && tokens[i].map) lastTop = i;
    }
    if (lastTop > 0) {
      const startLine = tokens[lastTop].map![0];
      this.stableHtml += this.md.renderer.render(tokens.slice(0, lastTop), this.md.options, env);
      this.stableEnd += lineOffset(tail, startLine);
      this.tailHtml = this.md.renderer.render(tokens.slice(lastTop), this.md.options, env);
    } else {
      this.tailHtml = this.md.renderer.render(tokens, this.md.options, env);
    }
    return this.html();
  }

  html(): string {
    return this.stableHtml + this.tailHtml;
  }

  reset(): void {
    this.text = "";
    this.stableEnd = 0;
    this.stableHtml = "";
    this.tailHtml = "";
  }
}

function lineOffset(text: string, line: number): number {
  let offset = 0;
  for (let i = 0; i < line; i++) {
    const next = text.indexOf("\n", offset);
    if (next < 0) return text.length;
    offset = next + 1;
  }
  return offset;
}
