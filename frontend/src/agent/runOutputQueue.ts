// Ordered text chunks between the kernel driver and the chat's reader.
export class RunOutputQueue {
  private chunks: string[] = [];
  private ended = false;
  private error: unknown = undefined;
  private wake: (() => void) | null = null;

  push(chunk: string): void {
    if (this.ended || chunk === "") return;
    this.chunks.push(chunk);
    this.notify();
  }

  clear(): void {
    this.chunks = [];
  }

  end(error?: unknown): void {
    if (this.ended) return;
    this.ended = true;
    this.error = error;
    this.notify();
  }

  isEnded(): boolean {
    return this.ended;
  }

  private notify(): void {
    const wake = this.wake;
    this.wake = null;
    wake?.();
  }

  async *read(): AsyncGenerator<string> {
    for (;;) {
      if (this.chunks.length > 0) {
        yield this.chunks.shift() as string;
        continue;
      }
      if (this.ended) {
        if (this.error !== undefined) throw this.error;
        return;
      }
      await new Promise<void>((resolve) => (this.wake = resolve));
    }
  }
}
