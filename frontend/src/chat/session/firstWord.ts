// Work a send asks for that the answer does not need: it waits until the answer shows its first
// words, so that it is not done between the person's Enter and the model's request, nor in the
// frame that draws those words.
import type { SessionState } from "./sessionTypes";
import { showsWords } from "./history";

export interface SessionSource {
  getState(): SessionState;
  subscribe(fn: () => void): () => void;
}

function shows(state: SessionState, id: string | null): boolean {
  if (!state.isStreaming || state.streamingId !== id) return true;
  for (let i = state.messages.length - 1; i >= 0; i--) {
    const m = state.messages[i];
    // the run's own lines (a task's phase while its contract is asked, a tool's activity, usage)
    // are no words of the answer: work waiting here would go before the answer's model request
    if (m.id === id) return typeof m.content === "string" && showsWords(m.content);
  }
  return true;
}

// The chat's listeners hear of the first words as the frame that draws them begins: a task runs
// only once that frame is on screen.
const nextTask = (fn: () => void) => void setTimeout(fn, 0);

/**
 * Calls `fn` once the answer streaming now shows text (in a task after the change, so the words
 * are drawn first), or once the chat no longer streams it.
 */
export function afterFirstWord(source: SessionSource, fn: () => void, later: (fn: () => void) => void = nextTask): void {
  const id = source.getState().streamingId;
  if (shows(source.getState(), id)) return fn();
  const stop = source.subscribe(() => {
    if (!shows(source.getState(), id)) return;
    stop();
    later(fn);
  });
}
