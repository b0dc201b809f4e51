// What is typed into a terminal reaches its pseudo-terminal in the order it was typed. The host
// may serve two bridge calls side by side, so a write waits for the one before it, and whatever
// is typed meanwhile goes out as the next single write.

export interface TerminalInput {
  push(data: string): void;
  /** Drops what has not gone out yet; later input is ignored. */
  close(): void;
}

export function terminalInput(write: (data: string) => Promise<unknown>, onError: (error: unknown) => void): TerminalInput {
  let waiting = "";
  let sending = false;
  let closed = false;

  const drain = async () => {
    sending = true;
    while (waiting && !closed) {
      const data = waiting;
      waiting = "";
      try {
        await write(data);
      } catch (error) {
        // the keys after a failed write would land without the ones before them
        waiting = "";
        if (!closed) onError(error);
      }
    }
    sending = false;
  };

  return {
    push(data) {
      if (closed || !data) return;
      waiting += data;
      if (!sending) void drain();
    },
    close() {
      closed = true;
      waiting = "";
    },
  };
}

/**
 * The screen's size, sent the same way: one call at a time, and of the sizes that came meanwhile
 * only the newest, so that an older size carried out last cannot stay.
 */
export function terminalResizer(send: (cols: number, rows: number) => Promise<unknown>): (cols: number, rows: number) => void {
  let waiting: { cols: number; rows: number } | null = null;
  let sending = false;
  const drain = async () => {
    sending = true;
    while (waiting) {
      const { cols, rows } = waiting;
      waiting = null;
      // a terminal not open yet, or already closed, has no size to keep
      await send(cols, rows).catch(() => undefined);
    }
    sending = false;
  };
  return (cols, rows) => {
    waiting = { cols, rows };
    if (!sending) void drain();
  };
}
