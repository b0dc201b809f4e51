// What a browser tab remembers between launches: the pages it went through and where it stands.
import { readJson, writeJson } from "../storage/local";

export interface BrowserHistory {
  entries: string[];
  index: number;
}

const LIMIT = 50;

export const browserStateKey = (tabId: string) => `velquin-desktop.workbench.browser.${tabId}`;

/** A stored record of any shape reads as a history or as none. */
export function normaliseHistory(value: unknown): BrowserHistory | null {
  if (!value || typeof value !== "object") return null;
  const v = value as { entries?: unknown; index?: unknown };
  if (!Array.isArray(v.entries)) return null;
  const entries = v.entries.filter((e): e is string => typeof e === "string" && e !== "");
  if (!entries.length) return null;
  const index = typeof v.index === "number" && Number.isInteger(v.index) ? Math.min(Math.max(v.index, 0), entries.length - 1) : entries.length - 1;
  return { entries, index };
}

export function currentUrl(history: BrowserHistory | null): string | null {
  return history ? history.entries[history.index] ?? null : null;
}

/**
 * A finished load. The page's own history is the view's; this only follows it: a load of the
 * entry just before or after is taken as going back or forward, anything else as a new page.
 */
export function recordVisit(history: BrowserHistory | null, url: string): BrowserHistory {
  if (!history) return { entries: [url], index: 0 };
  const { entries, index } = history;
  if (entries[index] === url) return history;
  if (entries[index - 1] === url) return { entries, index: index - 1 };
  if (entries[index + 1] === url) return { entries, index: index + 1 };
  const next = [...entries.slice(0, index + 1), url];
  const cut = Math.max(0, next.length - LIMIT);
  return { entries: next.slice(cut), index: next.length - 1 - cut };
}

export function readBrowserHistory(tabId: string): BrowserHistory | null {
  return normaliseHistory(readJson<unknown>(browserStateKey(tabId), null));
}

export function writeBrowserHistory(tabId: string, history: BrowserHistory): void {
  writeJson(browserStateKey(tabId), history);
}

/**
 * What the user typed as an address the tab can open: a bare host gets a scheme, plain http for
 * this machine and https for the rest. Anything with a scheme goes to the core as it is, so its
 * own check answers for it.
 */
export function addressFromInput(text: string): string {
  const t = text.trim();
  if (!t) return t;
  const host = /^([^\s/?#:@]+)(:\d+)?(?:[/?#].*)?$/s.exec(t);
  if (host && /[.]|^localhost$/i.test(host[1])) {
    const local = /^(localhost|127(?:\.\d+){3}|\[::1\])$/i.test(host[1]);
    return (local ? "http://" : "https://") + t;
  }
  return t;
}
