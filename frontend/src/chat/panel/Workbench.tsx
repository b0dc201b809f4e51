import { useCallback, useEffect, useRef, useState, type PointerEvent as ReactPointerEvent } from "react";
import { removeKey } from "../../storage/local";
import { member } from "../../bridge/bridge";
import { WORKBENCH_OPEN_EVENT, type WorkbenchOpen } from "../artifacts/artifacts";
import {
  bottomMenu, closeQuestion, isTabKind, cycleTab, dragHeight, dragWidth, newTabId, openMaterial, openTab, removeTab,
  shortcutText, tabByNumber, tabStorageKeys, tabTitle, TAB_KINDS, toggleBottom, type Layout, type Tab, type TabKind,
  type TabParams,
} from "./layout";
import { useWorkbenchLayout } from "./layoutStore";
import { controllers } from "../sessionController";
import { sideChatId } from "./sideChat";
import { TAB_CONTENT, UnbuiltTab, type TabContext } from "./tabs";
import "./workbench.css";

export interface WorkbenchProps {
  account: string | null;
  chatId: string | null;
  projectPath: string | null;
  /** False while another view covers the chat: keys are left alone then. */
  visible: boolean;
  sources?: TabContext["sources"];
  sideChat?: TabContext["sideChat"];
  /** The chat column; the panels sit beside and below it. */
  children: React.ReactNode;
}

const mac = typeof navigator !== "undefined" && /Mac/.test(navigator.platform);

/** The chat's workbench: the side and bottom panels with their tabs around the chat itself. */
export function Workbench({ account, chatId, projectPath, visible, sources, sideChat, children }: WorkbenchProps) {
  const [layout, update] = useWorkbenchLayout(account, chatId);
  const [asking, setAsking] = useState<Tab | null>(null);
  const [menu, setMenu] = useState(false);
  const dirty = useRef(new Map<string, boolean>());
  const root = useRef<HTMLDivElement>(null);
  const ctxOpen = { projectPath };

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
      update((l) => removeTab(l, tab.id));
    },
    [account, update],
  );

  const requestClose = useCallback(
    (tab: Tab) => {
      if (closeQuestion(tab, dirty.current.get(tab.id) === true)) setAsking(tab);
      else finishClose(tab);
    },
    [finishClose],
  );

  useEffect(() => {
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
        update((l) => openMaterial(l, "browser", { url: d.url }, ctxOpen));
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
  }, [update, projectPath, chatId]);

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
          requestClose(tab);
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
        if (tab) requestClose(tab);
      }
    });
    return () => off?.();
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [visible, layout, update, requestClose, projectPath]);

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
    account,
    chatId,
    projectPath,
    // pages of browser tabs lie above everything here: they step aside while the dialog asks
    visible: visible && !asking,
    sources,
    sideChat,
    openMaterial: open,
    reportDirty: (id, d) => void dirty.current.set(id, d),
    onTitle,
  };

  const startDrag = (edge: "side" | "bottom") => (e: ReactPointerEvent<HTMLDivElement>) => {
    const start = edge === "side" ? layout.sideWidth : layout.bottomHeight;
    const from = edge === "side" ? e.clientX : e.clientY;
    const box = root.current?.getBoundingClientRect();
    const target = e.currentTarget;
    target.setPointerCapture(e.pointerId);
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

  const narrow = (root.current?.clientWidth ?? 1200) < 720;
  const question = asking ? closeQuestion(asking, dirty.current.get(asking.id) === true) : null;

  return (
    <div ref={root} className={`workbench ${narrow ? "narrow" : ""}`} data-testid="workbench">
      <div className="workbench-main">
        <div className="workbench-chat" hidden={layout.expanded}>
          {children}
        </div>
        {layout.sideOpen ? (
          <>
            <div className="workbench-resize side" onPointerDown={startDrag("side")} role="separator" aria-orientation="vertical" />
            <aside className="workbench-side" style={layout.expanded ? undefined : { width: layout.sideWidth }} data-testid="side-panel">
              <TabStrip
                tabs={layout.sideTabs}
                active={layout.sideActive}
                onSelect={(id) => update({ sideActive: id })}
                onClose={requestClose}
                extra={
                  <>
                    <button type="button" className="tab-add" title={`Новая вкладка ${shortcutText("⌘T", mac)}`} onClick={() => update((l) => openTab(l, "newtab", ctxOpen))}>
                      +
                    </button>
                    <button type="button" className="tab-add" title="Развернуть" onClick={() => update((l) => ({ ...l, expanded: !l.expanded }))}>
                      ⤢
                    </button>
                    {narrow ? (
                      <button type="button" className="tab-add" onClick={() => update({ sideOpen: false })}>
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
      </div>
      {layout.bottomOpen ? (
        <>
          <div className="workbench-resize bottom" onPointerDown={startDrag("bottom")} role="separator" aria-orientation="horizontal" />
          <section className="workbench-bottom" style={{ height: layout.bottomHeight }} data-testid="bottom-panel">
            <TabStrip
              tabs={layout.bottomTabs}
              active={layout.bottomActive}
              onSelect={(id) => update({ bottomActive: id })}
              onClose={requestClose}
              extra={
                <span className="tab-menu">
                  <button type="button" className="tab-add" onClick={() => setMenu(!menu)} aria-haspopup="menu">
                    +
                  </button>
                  {menu ? (
                    <span className="tab-menu-list" role="menu">
                      {bottomMenu(layout).map((k) => (
                        <button
                          key={k}
                          type="button"
                          role="menuitem"
                          onClick={() => {
                            setMenu(false);
                            update((l) => addBottom(l, k, projectPath));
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
      {asking && question ? (
        <div className="workbench-dialog" role="dialog" aria-modal="true" aria-label={question.title}>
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

function addBottom(l: Layout, kind: TabKind, projectPath: string | null): Layout {
  const tab: Tab = { id: newTabId(kind), kind, params: projectPath && kind !== "newtab" ? { projectPath } : {} };
  return { ...l, bottomOpen: true, bottomTabs: [...l.bottomTabs, tab], bottomActive: tab.id };
}

function TabStrip({ tabs, active, onSelect, onClose, extra }: { tabs: Tab[]; active: string | null; onSelect: (id: string) => void; onClose: (t: Tab) => void; extra?: React.ReactNode }) {
  return (
    <div className="tab-strip" role="tablist">
      {tabs.map((t, i) => (
        <div
          key={t.id}
          role="tab"
          tabIndex={t.id === active ? 0 : -1}
          aria-selected={t.id === active}
          className={`tab ${t.id === active ? "active" : ""}`}
          data-testid={`tab-${t.kind}`}
          onClick={() => onSelect(t.id)}
          onAuxClick={(e) => e.button === 1 && onClose(t)}
          onKeyDown={(e) => {
            const move = e.key === "ArrowRight" ? i + 1 : e.key === "ArrowLeft" ? i - 1 : e.key === "Home" ? 0 : e.key === "End" ? tabs.length - 1 : null;
            if (move !== null && tabs.length) {
              e.preventDefault();
              onSelect(tabs[(move + tabs.length) % tabs.length].id);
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
      {extra}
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
