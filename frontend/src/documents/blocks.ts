import { READER_LIMITS, type Block, type Extraction, type ExtractionStatus } from "./limits";

const CAPPED = "Extracted text was capped; this result is not the complete document.";
const FULL = "Extracted text or block limit reached; remaining content was not read.";

export class BlockCollector {
  readonly blocks: Block[] = [];
  readonly limitations: string[] = [];
  private chars = 0;
  private partial = false;

  get full(): boolean {
    return this.chars >= READER_LIMITS.textChars || this.blocks.length >= READER_LIMITS.blocks;
  }

  add(block: Block): boolean {
    const text = block.text.replace(/\0/g, "");
    if (text.trim() === "") return true;
    if (this.full) {
      this.note(FULL, true);
      return false;
    }
    const allowance = Math.min(READER_LIMITS.blockChars, READER_LIMITS.textChars - this.chars);
    const kept = text.length > allowance ? text.slice(0, allowance) : text;
    if (kept.length < text.length) this.note(CAPPED, true);
    this.blocks.push({ ...block, text: kept });
    this.chars += kept.length;
    return true;
  }

  note(text: string, partial = false): void {
    if (!this.limitations.includes(text)) this.limitations.push(text);
    if (partial) this.partial = true;
  }

  result(name: string, format: string, metadata: Record<string, unknown>): Extraction {
    const status: ExtractionStatus = this.blocks.length === 0 ? "no_extractable_text" : this.partial ? "partial" : "ok";
    return { name, format, status, blocks: this.blocks, limitations: this.limitations, metadata };
  }
}
