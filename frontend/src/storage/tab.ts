// What one window or tab keeps across its own reloads (sessionStorage): gone when it closes or the app starts anew.
import { guardedStorage } from "./local";

const tab = guardedStorage(() => window.sessionStorage);

export function readTabText(key: string): string | null {
  return tab.read(key);
}

/** False when the tab keeps nothing: it then starts with a new chat after a reload. */
export function writeTabText(key: string, value: string): boolean {
  return tab.write(key, value);
}
