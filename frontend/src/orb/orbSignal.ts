// The page-wide channel by which the chat view and the figure tell the scene rules what happened.
import type { OrbSignal } from "./sceneRules";

type Listener = (kind: OrbSignal, value?: unknown) => void;
const listeners = new Set<Listener>();

export function orbSignal(kind: OrbSignal, value?: unknown): void {
  for (const l of [...listeners]) {
    try {
      l(kind, value);
    } catch {
      // a failing listener does not keep the others from hearing
    }
  }
}

export function onOrbSignal(listener: Listener): () => void {
  listeners.add(listener);
  return () => listeners.delete(listener);
}
