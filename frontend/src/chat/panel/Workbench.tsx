import { useCallback, useEffect, useLayoutEffect, useRef, useState, type CSSProperties, type PointerEvent as ReactPointerEvent, type ReactNode } from "react";
import { removeKey } from "../../storage/local";
import { errorText, member } from "../../bridge/bridge";
import { WORKBENCH_OPEN_EVENT, type WorkbenchOpen } from "../artifacts/artifacts";
import {
  bottomMenu, closeQuestion, shownBottomHeight, shownSideWidth, isTabKind, cycleTab, dragHeight, dragWidth, materialLink, newTabId, openMaterial, openTab, removeTab,
  shortcutText, tabByNumber, tabStorageKeys, tabTitle, TAB_KINDS, toggleBottom, updateParams, type Layout, type Tab, type TabKind,
  type TabParams,
} from "../../layout/layout";
import { useWorkbenchLayout, type LayoutUpdate } from "../../layout/layoutStore";
import { controllers } from "../session/sessionController";
import { sideChatId } from "./sideChat";
import { openMaterialRecord } from "./materialOpen";
import { TAB_CONTENT, UnbuiltTab, type TabContext } from "./tabs";
import { useDismiss } from "../../shell/popup";
import "./workbench.css";
import { MODAL_LAYER, POPUP_LAYER } from "../../shell/modalLayer";

export interface WorkbenchProps {
  account: string | null;
  chatId: string | null;
  projectPath: string | null;
  /** False while another view covers the chat: keys are left alone then. */
  visible: boolean;
  sources?: TabContext["sources"];
  sideChat?: TabContext["sideChat"];
  /** The chats that still exist: their panels stay rendered (hidden) until they are removed. */
  chatIds?: readonly string[];
  /** A short message for the user, for failures that have no tab to show them in. */
  onNotice?: (title: string, message: string) => void;
  /** The chat column; the panels sit beside and below it. */
  children: ReactNode;
}

const mac = typeof navigator !== "undefined" && /Mac/.test(navigator.platform);
const NARROW_PX = 720;
export const BEFORE_CLOSE_FAILED = "Не удалось сохранить материал. Вкладка оставлена открытой.";
export const ACCOUNT_CHANGED = "Аккаунт изменился; повтори открытие материала.";

type BeforeClose = () => boolean | Promise<boolean>;

/** What the frame keeps of each chat whose panels it shows, so a hidden chat's tabs keep their context. */
interface ChatFrame {
  projectPath: string | null;
  sources?: TabContext["sources"];
  sideChat?: TabContext["sideChat"];
}

/** The workbench's size, followed as the window and the sidebar change it. */
function useRoom(root: React.RefObject<HTMLDivElement | null>): { width: number; height: number } {
  const [room, setRoom] = useState({ width: 0, height: 0 });
  useLayoutEffect(() => {
    const el = root.current;
    if (!el) return;
    const measure = () => setRoom((r) => (r.width === el.clientWidth && r.height === el.clientHeight ? r : { width: el.clientWidth, height: el.clientHeight }));
    measure();
    if (typeof ResizeObserver === "undefined") {
      window.addEventListener("resize", measure);
      return () => window.removeEventListener("resize", measure);
    }
    const observer = new ResizeObserver(measure);
    observer.observe(el);
    return () => observer.disconnect();
  }, [root]);
  return room;
}

/** The chats whose panels stay rendered: every chat shown since the page loaded that still exists. */
function useRetained(account: string | null, chatId: string | null, chatIds: readonly string[] | undefined): string[] {
  const [retained, setRetained] = useState<{ account: string | null; ids: string[] }>({ account, ids: [] });
  const current = chatId ?? "draft";
  let ids = retained.account === account ? retained.ids : [];
  if (!ids.includes(current)) ids = [...ids, current];
  if (chatIds) {
    const alive = new Set(chatIds);
    ids = ids.filter((id) => id === current || alive.has(id));
  }
  useEffect(() => {
    if (retained.account !== account || ids.length !== retained.ids.length || ids.some((id, i) => id !== retained.ids[i])) setRetained({ account, ids });
  });
  return ids;
}

/** The chat's workbench: the side and bottom panels with their tabs around the chat itself. */
export function Workbench({ account, chatId, projectPath, visible, sources, sideChat, chatIds, onNotice, children }: WorkbenchProps) {
  const [layout, update] = useWorkbenchLayout(account, chatId);
  const [asking, setAsking] = useState<Tab | null>(null);
  const [closeError, setCloseError] = useState<string | null>(null);
  const dirty = useRef(new Map<string, boolean>());
  const beforeClose = useRef(new Map<string, BeforeClose>());
  const root = useRef<HTMLDivElement>(null);
  const room = useRoom(root);
  const narrow = room.width > 0 && room.width < NARROW_PX;
  const retained = useRetained(account, chatId, chatIds);
  const frames = useRef(new Map<string, ChatFrame>());
  const current = chatId ?? "draft";
  frames.current.set(current, { projectPath, sources, sideChat });
  for (const id of frames.current.keys()) if (!retained.includes(id)) frames.current.delete(id);
  const ctxOpen = { projectPath };
  const accountNow = useRef(account);
  accountNow.current = account;

  const open = useCallback(
    (kind: TabKind, params: TabParams = {}, replaceId?: string) => update((l) => openMaterial(l, kind, params, { replaceId, ...ctxOpen })),
    // eslint-disable-next-line react-hooks/exhaustive-deps
    [update, projectPath],
  );

  const finishClose = useCallback(
    (tab: Tab) => {
      // a side chat's run stops first, so that nothing writes its history again after it is deleted
      if (tab.kind === "chat") controllers.forgetChat(sideChatId(tab.id));
      for (const key of tabStorageKeys(tab, account)) removeKey(key);
      // a hidden panel only hides its page; closing the tab is what ends it
      if (tab.kind === "browser") void member("browserClose")?.(tab.id)?.catch?.(() => undefined);
      dirty.current.delete(tab.id);
      beforeClose.current.delete(tab.id);
      update((l) => removeTab(l, tab.id));
    },
    [account, update],
  );

  const requestClose = useCallback(
    async (tab: Tab) => {
      setCloseError(null);
      const action = beforeClose.current.get(tab.id);
      if (action) {
        let kept = false;
        try {
          kept = (await action()) === false;
        } catch {
          kept = true;
        }
        if (kept) return setCloseError(BEFORE_CLOSE_FAILED);
      }
      if (closeQuestion(tab, dirty.current.get(tab.id) === true)) setAsking(tab);
      else finishClose(tab);
    },
    [finishClose],
  );

  useEffect(() => {
    const openLink = async (url: string) => {
      const link = materialLink(url);
      if (!link) return update((l) => openMaterial(l, "browser", { url }, ctxOpen));
      const asked = accountNow.current;
      try {
        const params = await openMaterialRecord(link, asked);
        if (accountNow.current !== asked) throw new Error(ACCOUNT_CHANGED);
        update((l) => openMaterial(l, link.kind, params, ctxOpen));
      } catch (error) {
        onNotice?.("Не удалось открыть материал", errorText(error));
      }
    };
    const onOpen = (event: Event) => {
      const d = (event as CustomEvent<WorkbenchOpen | { kind: "source"; ref?: string }>).detail;
      if (!d) return;
      if (d.kind === "file" && d.path) {
        update((l) => {
          const found = l.sideTabs.find((t) => t.kind === "file" && t.params.path === d.path && (t.params.projectPath ?? "") === (d.projectPath ?? ""));
          if (found) return { ...l, sideOpen: true, sideActive: found.id };
          const tab: Tab = { id: `file-${Date.now().toString(36)}`, kind: "file", params: { path: d.path, projectPath: d.projectPath } };
          return { ...l, sideOpen: true, sideTabs: [...l.sideTabs, tab], sideActive: tab.id };
        });
      } else if (d.kind === "browser" && d.url) {
        void openLink(d.url);
      } else if (d.kind === "source" && d.ref) {
        update((l) => openMaterial(l, "source", { sourceRef: d.ref, sourceKind: "attachment" }, ctxOpen));
      }
    };
    const onPane = (event: Event) => {
      const d = (event as CustomEvent<{ kind?: string; params?: TabParams; chatId?: string }>).detail;
      if (!d?.kind || !isTabKind(d.kind) || (d.chatId && chatId && d.chatId !== chatId)) return;
      const kind = d.kind;
      update((l) => (d.params && Object.keys(d.params).length ? openMaterial(l, kind, d.params, ctxOpen) : openTab(l, kind, ctxOpen)));
    };
    window.addEventListener(WORKBENCH_OPEN_EVENT, onOpen);
    window.addEventListener("velquin:open-side-pane", onPane);
    return () => {
      window.removeEventListener(WORKBENCH_OPEN_EVENT, onOpen);
      window.removeEventListener("velquin:open-side-pane", onPane);
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [update, projectPath, chatId, onNotice]);

  useEffect(() => {
    if (!visible) return;
    const onKey = (e: KeyboardEvent) => {
      const mod = e.metaKey || e.ctrlKey;
      if (e.ctrlKey && e.key === "Tab") {
        e.preventDefault();
        const id = cycleTab(layout, e.shiftKey);
        if (id) update({ sideActive: id, sideOpen: true });
        return;
      }
      if (!mod || e.altKey || e.shiftKey) return;
      if (e.key.toLowerCase() === "t") {
        e.preventDefault();
        update((l) => openTab(l, "newtab", ctxOpen));
      } else if (e.key.toLowerCase() === "w" && layout.sideOpen && layout.sideActive) {
        const tab = layout.sideTabs.find((t) => t.id === layout.sideActive);
        if (tab) {
          e.preventDefault();
          void requestClose(tab);
        }
      } else if (/^[1-9]$/.test(e.key) && layout.sideTabs.length) {
        const id = tabByNumber(layout, Number(e.key));
        if (id) {
          e.preventDefault();
          update({ sideActive: id, sideOpen: true });
        }
      }
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [visible, layout, update, requestClose, projectPath]);

  useEffect(() => {
    if (!visible) return;
    const on = member("onTabCommand") as ((h: (command: string) => void) => () => void) | undefined;
    if (!on) return;
    const off = on((command) => {
      if (command === "new") update((l) => openTab(l, "newtab", ctxOpen));
      else if (command === "close" && layout.sideOpen && layout.sideActive) {
        const tab = layout.sideTabs.find((t) => t.id === layout.sideActive);
        if (tab) void requestClose(tab);
      }
    });
    return () => off?.();
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [visible, layout, update, requestClose, projectPath]);

  const question = asking ? closeQuestion(asking, dirty.current.get(asking.id) === true) : null;
  const shared = {
    account,
    narrow,
    room,
    dirty,
    beforeClose,
    requestClose,
    onNotice,
    onBackToChat: () => update({ sideOpen: false, expanded: false }),
  };

  return (
    <div
      ref={root}
      className={`workbench${narrow ? " narrow" : ""}${layout.expanded && layout.sideOpen ? " expanded" : ""}`}
      data-testid="workbench"
    >
      <div className="workbench-chat" hidden={layout.expanded && layout.sideOpen && !narrow}>
        {children}
      </div>
      {retained.map((id) => {
        const frame = frames.current.get(id);
        return (
          <ChatPanels
            key={id}
            chatId={id === "draft" ? chatId : id}
            current={id === current}
            // pages of browser tabs lie above everything here: they step aside while the dialog asks
            visible={visible && id === current && !asking}
            projectPath={frame?.projectPath ?? null}
            sources={frame?.sources}
            sideChat={frame?.sideChat}
            {...shared}
          />
        );
      })}
      <div className="workbench-toggles">
        <button type="button" onClick={() => update((l) => openTab(l, "files", ctxOpen))} data-testid="open-files">
          {TAB_KINDS.files.label}
        </button>
        <button type="button" onClick={() => update((l) => openTab(l, "changes", ctxOpen))}>{TAB_KINDS.changes.label}</button>
        <button type="button" onClick={() => update((l) => openTab(l, "browser", ctxOpen))}>{TAB_KINDS.browser.label}</button>
        <button type="button" onClick={() => update((l) => toggleBottom(l, ctxOpen))} data-testid="toggle-bottom">
          {TAB_KINDS.terminal.label}
        </button>
      </div>
      {closeError ? (
        <div className="workbench-notice error-text" role="alert">
          {closeError}
          <button type="button" className="tab-add" aria-label="Закрыть" onClick={() => setCloseError(null)}>
            ×
          </button>
        </div>
      ) : null}
      {asking && question ? (
        <div className="workbench-dialog" role="dialog" aria-modal="true" {...MODAL_LAYER} aria-label={question.title}>
          <div className="workbench-dialog-box">
            <strong>{question.title}</strong>
            <p>{question.text}</p>
            <div className="tab-row">
              <button type="button" onClick={() => setAsking(null)}>Оставить открытым</button>
              <button
                type="button"
                className="danger"
                onClick={() => {
                  finishClose(asking);
                  setAsking(null);
                }}
              >
                Закрыть вкладку
              </button>
            </div>
          </div>
        </div>
      ) : null}
    </div>
  );
}

interface ChatPanelsProps extends ChatFrame {
  account: string | null;
  chatId: string | null;
  current: boolean;
  visible: boolean;
  narrow: boolean;
  /** The workbench's size: the panels are drawn no larger than leaves the chat its room. */
  room: { width: number; height: number };
  dirty: React.RefObject<Map<string, boolean>>;
  beforeClose: React.RefObject<Map<string, BeforeClose>>;
  requestClose: (tab: Tab) => Promise<void> | void;
  onNotice?: (title: string, message: string) => void;
  onBackToChat: () => void;
}

/** One chat's side and bottom panels; those of other chats stay mounted, hidden, so their tabs live on. */
function ChatPanels(p: ChatPanelsProps) {
  const [layout, update] = useWorkbenchLayout(p.account, p.chatId);
  // The add menu's place in the window: the strip it opens from scrolls, and would cut it off.
  const menuArea = useRef<HTMLSpanElement | null>(null);
  const [menuAt, setMenuAt] = useState<CSSProperties | null>(null);
  const menu = menuAt !== null;
  const setMenu = (open: boolean) => setMenuAt(open && menuArea.current ? menuPlace(menuArea.current.getBoundingClientRect()) : null);
  useDismiss(menuArea, menu, () => setMenu(false));

  const onTitle = useCallback(
    (id: string, title: string) =>
      update((l) => {
        const retitle = (tabs: Tab[]) => tabs.map((t) => (t.id === id && t.title !== title ? { ...t, title: title || undefined } : t));
        const sideTabs = retitle(l.sideTabs);
        const bottomTabs = retitle(l.bottomTabs);
        return sideTabs.some((t, i) => t !== l.sideTabs[i]) || bottomTabs.some((t, i) => t !== l.bottomTabs[i]) ? { ...l, sideTabs, bottomTabs } : l;
      }),
    [update],
  );

  const ctx: TabContext = {
    account: p.account,
    chatId: p.chatId,
    projectPath: p.projectPath,
    visible: p.visible,
    narrow: p.narrow,
    sources: p.sources,
    sideChat: p.sideChat,
    openMaterial: (kind, params, replaceId) => update((l) => openMaterial(l, kind, params, { replaceId, projectPath: p.projectPath })),
    updateMaterialParams: (id, params) => update((l) => updateParams(l, id, params)),
    reportDirty: (id, d) => void p.dirty.current.set(id, d),
    registerBeforeClose: (id, action) => {
      if (action) p.beforeClose.current.set(id, action);
      else p.beforeClose.current.delete(id);
    },
    onTitle,
    onBackToChat: p.onBackToChat,
  };

  const startDrag = (edge: "side" | "bottom") => (e: ReactPointerEvent<HTMLDivElement>) => {
    // from the size drawn, which the room may have made smaller than the one stored
    const start = edge === "side" ? shownSideWidth(layout.sideWidth, p.room.width) : shownBottomHeight(layout.bottomHeight, p.room.height);
    const from = edge === "side" ? e.clientX : e.clientY;
    const box = (e.currentTarget.closest(".workbench") as HTMLElement | null)?.getBoundingClientRect();
    const target = e.currentTarget;
    target.setPointerCapture?.(e.pointerId);
    document.body.classList.add("workbench-resizing");
    const move = (ev: PointerEvent) => {
      if (edge === "side") update({ sideWidth: dragWidth(start, from - ev.clientX, box?.width ?? window.innerWidth) });
      else update({ bottomHeight: dragHeight(start, from - ev.clientY, box?.height ?? window.innerHeight) });
    };
    const end = () => {
      document.body.classList.remove("workbench-resizing");
      target.removeEventListener("pointermove", move);
      target.removeEventListener("pointerup", end);
      target.removeEventListener("pointercancel", end);
      target.removeEventListener("lostpointercapture", end);
      window.removeEventListener("blur", end);
    };
    target.addEventListener("pointermove", move);
    target.addEventListener("pointerup", end);
    target.addEventListener("pointercancel", end);
    target.addEventListener("lostpointercapture", end);
    window.addEventListener("blur", end);
  };

  const close = (t: Tab) => void p.requestClose(t);
  const hidden = !p.current;
  return (
    <>
      {layout.sideOpen ? (
        <>
          <div className="workbench-resize side" hidden={hidden || p.narrow} onPointerDown={startDrag("side")} role="separator" aria-orientation="vertical" />
          <aside
            className="workbench-side"
            hidden={hidden}
            style={layout.expanded || p.narrow ? undefined : { width: shownSideWidth(layout.sideWidth, p.room.width) }}
            data-testid={hidden ? undefined : "side-panel"}
          >
            <TabStrip
              tabs={layout.sideTabs}
              active={layout.sideActive}
              onSelect={(id) => update({ sideActive: id })}
              onClose={close}
              extra={
                <>
                  <button type="button" className="tab-add" title={`Новая вкладка ${shortcutText("⌘T", mac)}`} onClick={() => update((l) => openTab(l, "newtab", { projectPath: p.projectPath }))}>
                    +
                  </button>
                  <button type="button" className="tab-add" title="Развернуть" onClick={() => update((l) => ({ ...l, expanded: !l.expanded }))}>
                    ⤢
                  </button>
                  {p.narrow ? (
                    <button type="button" className="tab-add" onClick={p.onBackToChat} data-testid="back-to-chat">
                      К чату
                    </button>
                  ) : null}
                </>
              }
            />
            <TabBodies tabs={layout.sideTabs} active={layout.sideActive} ctx={ctx} />
          </aside>
        </>
      ) : null}
      {layout.bottomOpen ? (
        <>
          <div className="workbench-resize bottom" hidden={hidden} onPointerDown={startDrag("bottom")} role="separator" aria-orientation="horizontal" />
          <section className="workbench-bottom" hidden={hidden} style={{ height: shownBottomHeight(layout.bottomHeight, p.room.height) }} data-testid={hidden ? undefined : "bottom-panel"}>
            <TabStrip
              tabs={layout.bottomTabs}
              active={layout.bottomActive}
              onSelect={(id) => update({ bottomActive: id })}
              onClose={close}
              extra={
                <span className="tab-menu" ref={menuArea}>
                  <button type="button" className="tab-add" onClick={() => setMenu(!menu)} aria-haspopup="menu" aria-expanded={menu} data-testid="bottom-add">
                    +
                  </button>
                  {menu ? (
                    <span className="tab-menu-list" role="menu" style={menuAt ?? undefined} {...POPUP_LAYER}>
                      {bottomMenu(layout).map((k) => (
                        <button
                          key={k}
                          type="button"
                          role="menuitem"
                          onClick={() => {
                            setMenu(false);
                            update((l) => addBottom(l, k, p.projectPath));
                          }}
                        >
                          {TAB_KINDS[k].label} <span className="muted">{shortcutText(TAB_KINDS[k].shortcut, mac)}</span>
                        </button>
                      ))}
                    </span>
                  ) : null}
                </span>
              }
            />
            <TabBodies tabs={layout.bottomTabs} active={layout.bottomActive} ctx={ctx} />
          </section>
        </>
      ) : null}
    </>
  );
}

// Below its button, or above it where the window has no room below.
function menuPlace(button: DOMRect): CSSProperties {
  const below = window.innerHeight - button.bottom;
  const at = below >= button.top ? { top: button.bottom } : { bottom: window.innerHeight - button.top };
  return { ...at, left: button.left, maxHeight: Math.max(below, button.top) - 4 };
}

function addBottom(l: Layout, kind: TabKind, projectPath: string | null): Layout {
  const tab: Tab = { id: newTabId(kind), kind, params: projectPath && kind !== "newtab" ? { projectPath } : {} };
  return { ...l, bottomOpen: true, bottomTabs: [...l.bottomTabs, tab], bottomActive: tab.id };
}

export type { LayoutUpdate };

const tabElement = (list: HTMLElement | null, id: string) =>
  [...(list?.children ?? [])].find((el): el is HTMLElement => el instanceof HTMLElement && el.dataset.tabId === id);

// The strip's tabs shrink to share its width and scroll (by the wheel too) past that; the buttons
// after them stay in place at its end, and no scrollbar lies over the tabs.
function TabStrip({ tabs, active, onSelect, onClose, extra }: { tabs: Tab[]; active: string | null; onSelect: (id: string) => void; onClose: (t: Tab) => void; extra?: ReactNode }) {
  const list = useRef<HTMLDivElement>(null);
  useEffect(() => {
    if (!active) return;
    tabElement(list.current, active)?.scrollIntoView?.({ block: "nearest", inline: "nearest" });
  }, [active, tabs.length]);
  return (
    <div className="tab-strip">
      <div
        className="tab-list"
        role="tablist"
        ref={list}
        onWheel={(e) => {
          const el = list.current;
          if (el && e.deltaY && !e.deltaX && el.scrollWidth > el.clientWidth) el.scrollLeft += e.deltaY;
        }}
      >
        {tabs.map((t, i) => (
          <div
            key={t.id}
            role="tab"
            tabIndex={t.id === active ? 0 : -1}
            aria-selected={t.id === active}
            className={`tab ${t.id === active ? "active" : ""}`}
            data-testid={`tab-${t.kind}`}
            data-tab-id={t.id}
            title={tabTitle(t)}
            onClick={() => onSelect(t.id)}
            onMouseDown={(e) => e.button === 1 && e.preventDefault()}
            onAuxClick={(e) => e.button === 1 && onClose(t)}
            onKeyDown={(e) => {
              const move = e.key === "ArrowRight" ? i + 1 : e.key === "ArrowLeft" ? i - 1 : e.key === "Home" ? 0 : e.key === "End" ? tabs.length - 1 : null;
              if (move !== null && tabs.length) {
                e.preventDefault();
                const next = tabs[(move + tabs.length) % tabs.length];
                onSelect(next.id);
                tabElement(list.current, next.id)?.focus();
              } else if (e.key === "Delete") onClose(t);
            }}
          >
            <span className="tab-title" data-no-translate={t.kind === "file" || undefined}>{tabTitle(t)}</span>
            <button
              type="button"
              className="tab-close"
              aria-label="Закрыть вкладку"
              onClick={(e) => {
                e.stopPropagation();
                onClose(t);
              }}
            >
              ×
            </button>
          </div>
        ))}
      </div>
      {extra ? <div className="tab-extra">{extra}</div> : null}
    </div>
  );
}

function TabBodies({ tabs, active, ctx }: { tabs: Tab[]; active: string | null; ctx: TabContext }) {
  // every tab stays mounted so that terminals and pages survive switching tabs
  return (
    <div className="tab-bodies">
      {tabs.map((t) => {
        const Content = TAB_CONTENT[t.kind] ?? UnbuiltTab;
        return (
          <div key={t.id} className="tab-body" hidden={t.id !== active} role="tabpanel">
            <Content tab={t} ctx={{ ...ctx, visible: ctx.visible && t.id === active }} />
          </div>
        );
      })}
    </div>
  );
}
