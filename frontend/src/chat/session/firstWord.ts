// Work a send asks for that the answer does not need: it waits until the answer shows its first
// words, so that it is not done between the person's Enter and the model's request.
import type { SessionState } from "./sessionTypes";

export interface SessionSource {
  getState(): SessionState;
  subscribe(fn: () => void): () => void;
}

function shows(state: SessionState, id: string | null): boolean {
  if (!state.isStreaming || state.streamingId !== id) return true;
  for (let i = state.messages.length - 1; i >= 0; i--) {
    const m = state.messages[i];
    if (m.id === id) return typeof m.content === "string" && m.content.trim() !== "";
  }
  return true;
}

/** Calls `fn` once the answer streaming now shows text, or once the chat no longer streams it. */
export function afterFirstWord(source: SessionSource, fn: () => void): void {
  const id = source.getState().streamingId;
  if (shows(source.getState(), id)) return fn();
  const stop = source.subscribe(() => {
    if (!shows(source.getState(), id)) return;
    stop();
    fn();
  });
}
