// A view's own part of the chat as the screen was last told of it. A part renders again only when
// what it picks changed, so a streamed piece or a new turn renders the rows and the few things that
// show them, not the whole chat screen around them.
import { useRef, useSyncExternalStore } from "react";
import type { SessionState } from "./sessionTypes";

export interface ShownSource {
  subscribeShown: (fn: () => void) => () => void;
  shownState: () => SessionState;
}

/**
 * `pick` reads the part; `same` tells whether a new pick shows what the last one did, and then the
 * last one is kept (the view does not render). Pass a `pick` that keeps its identity between
 * renders (module level, or `useCallback`): a new one is read again at once.
 */
export function useShown<T>(source: ShownSource, pick: (s: SessionState) => T, same: (a: T, b: T) => boolean = Object.is): T {
  return usePicked(source.subscribeShown, source.shownState, pick, same);
}

/**
 * A part of a store's state, as `useShown` reads the chat's: `get` gives the state, which changes
 * identity when it changes; `subscribe` stands for the store (a new one reads afresh).
 */
export function usePicked<S, T>(subscribe: (fn: () => void) => () => void, get: () => S, pick: (s: S) => T, same: (a: T, b: T) => boolean = Object.is): T {
  const last = useRef<{ subscribe: unknown; state: S; pick: (s: S) => T; value: T } | null>(null);
  const read = () => {
    const state = get();
    const prev = last.current;
    if (prev && prev.subscribe === subscribe && prev.state === state && prev.pick === pick) return prev.value;
    const next = pick(state);
    const value = prev && prev.subscribe === subscribe && same(prev.value, next) ? prev.value : next;
    last.current = { subscribe, state, pick, value };
    return value;
  };
  return useSyncExternalStore(subscribe, read);
}

/** Two records whose fields are the same values. */
export function sameFields<T extends object>(a: T, b: T): boolean {
  const keys = Object.keys(a) as (keyof T)[];
  return keys.length === Object.keys(b).length && keys.every((k) => Object.is(a[k], b[k]));
}
