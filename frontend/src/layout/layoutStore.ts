// Reading and writing a chat's workbench layout, with the one-time move from the older records.
import { useCallback, useSyncExternalStore } from "react";
import { readJson, readText, writeJson, writeText } from "../storage/local";
import { accountSegment } from "../storage/keys";
import { defaultLayout, layoutKey, normaliseLayout, type Layout, type Tab } from "./layout";

const OLD_LAYOUT = "velquin-desktop.workbench.layout";
const OLD_OWNER = OLD_LAYOUT + ".owner";

const memory = new Map<string, Layout>();
// every view of one chat's layout (its side panel, its bottom panel, the frame) hears each change
const listeners = new Map<string, Set<() => void>>();

function subscribe(key: string, fn: () => void): () => void {
  let set = listeners.get(key);
  if (!set) listeners.set(key, (set = new Set()));
  set.add(fn);
  return () => {
    set!.delete(fn);
    if (!set!.size) listeners.delete(key);
  };
}

function windowTabs(account: string | null): Tab[] {
  const list = readJson<unknown>(`velquin-desktop.window-tabs.v1.${account || "local"}`, []);
  if (!Array.isArray(list)) return [];
  const tabs: Tab[] = [];
  for (const entry of list) {
    const e = entry as { place?: { view?: unknown; webId?: unknown; url?: unknown }; title?: unknown } | null;
    const place = e?.place;
    if (!place || place.view !== "web" || typeof place.webId !== "string" || !place.webId) continue;
    tabs.push({
      id: `window-${place.webId}`,
      kind: "browser",
      params: typeof place.url === "string" ? { url: place.url } : {},
      ...(typeof e?.title === "string" ? { title: e.title } : {}),
    });
  }
  return tabs;
}

export function readLayout(account: string | null, chatId: string | null): Layout {
  const key = layoutKey(account, chatId);
  const cached = memory.get(key);
  if (cached) return cached;
  try {
    const stored = readText(key);
    if (stored !== null) {
      const layout = normaliseLayout(JSON.parse(stored));
      memory.set(key, layout);
      return layout;
    }
    let layout = defaultLayout();
    const owner = readText(OLD_OWNER);
    if (owner === null || owner === key) layout = normaliseLayout(readJson<unknown>(OLD_LAYOUT, null));
    const marker = `velquin-desktop.workbench.v2.${accountSegment(account)}.migrated-window-tabs`;
    if (readText(marker) !== "1") {
      const moved = windowTabs(account).filter((t) => !layout.sideTabs.some((s) => s.id === t.id));
      if (moved.length) layout = normaliseLayout({ ...layout, sideOpen: true, sideTabs: [...layout.sideTabs, ...moved] });
      writeText(marker, "1");
    }
    writeJson(key, layout);
    if (readText(OLD_LAYOUT) !== null) writeText(OLD_OWNER, key);
    memory.set(key, layout);
    return layout;
  } catch {
    // kept, so that every read of a broken record gives the same layout
    const fallback = defaultLayout();
    memory.set(key, fallback);
    return fallback;
  }
}

export const LAYOUT_EVENT = "velquin:workbench-layout";

export function writeLayout(account: string | null, chatId: string | null, layout: Layout): Layout {
  const key = layoutKey(account, chatId);
  const normal = normaliseLayout(layout);
  memory.set(key, normal);
  // a failed write keeps the layout in memory for this page
  writeJson(key, normal);
  for (const fn of listeners.get(key) ?? []) fn();
  if (typeof window !== "undefined") window.dispatchEvent(new CustomEvent(LAYOUT_EVENT, { detail: { account, chatId } }));
  return normal;
}

export type LayoutUpdate = Partial<Layout> | ((old: Layout) => Layout);

/** The layout of one chat: [layout, update, key, read]. */
export function useWorkbenchLayout(account: string | null, chatId: string | null) {
  const key = layoutKey(account, chatId);
  const listen = useCallback((fn: () => void) => subscribe(key, fn), [key]);
  const layout = useSyncExternalStore(listen, () => readLayout(account, chatId));
  const update = useCallback(
    (change: LayoutUpdate) => {
      const old = readLayout(account, chatId);
      const next = typeof change === "function" ? change(old) : { ...old, ...change };
      if (next !== old) writeLayout(account, chatId, next);
    },
    [account, chatId],
  );
  const read = useCallback(() => readLayout(account, chatId), [account, chatId]);
  return [layout, update, key, read] as const;
}

export const __testing = { forget: () => memory.clear() };
