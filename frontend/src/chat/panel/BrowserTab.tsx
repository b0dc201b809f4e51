// A browser tab of the workbench: the page itself is the core's child web view, laid over the
// body of the tab at its window rectangle; this component keeps the view where the body is.
import { useCallback, useEffect, useLayoutEffect, useRef, useState } from "react";
import INSPECTOR from "../../../../src/browser/inspector.js?raw";
import { errorText, member } from "../../bridge/bridge";
import { resolveLocalSiteUrl } from "../../bridge/localSites";
import { followPane, panePlace, type PanePlace } from "../../shell/modalLayer";
import { addressFromInput, currentUrl, readBrowserHistory, recordVisit, writeBrowserHistory } from "../../layout/browserHistory";
import type { Tab } from "../../layout/layout";
import type { TabContext } from "./tabContext";

export interface ViewBounds {
  x: number;
  y: number;
  width: number;
  height: number;
}

interface LogEntry {
  n: number;
  level: string;
  message: string;
}

const boundsOf = (el: HTMLElement): ViewBounds => {
  const r = el.getBoundingClientRect();
  return { x: r.left, y: r.top, width: r.width, height: r.height };
};
const sameBounds = (a: ViewBounds | null, b: ViewBounds) =>
  !!a && a.x === b.x && a.y === b.y && a.width === b.width && a.height === b.height;

export function BrowserTab({ tab, ctx }: { tab: Tab; ctx: TabContext }) {
  const [address, setAddress] = useState(() => currentUrl(readBrowserHistory(tab.id)) ?? tab.params.url ?? "");
  const [loading, setLoading] = useState(false);
  const [open, setOpen] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [picking, setPicking] = useState(false);
  const [logs, setLogs] = useState<LogEntry[] | null>(null);
  const view = useRef<HTMLDivElement>(null);
  // The view exists in the core as far as this tab knows, and the bounds it was last given.
  const opened = useRef(false);
  const placed = useRef<ViewBounds | null>(null);
  // Whether the view was last asked to step aside.
  const hidden = useRef(true);
  // The page to open once the tab is first shown: the one it last showed, else the one it was opened for.
  const pending = useRef<string | null>(currentUrl(readBrowserHistory(tab.id)) ?? tab.params.url ?? null);
  // Whether the body is on screen right now; an answer that comes back after it left hides the page.
  const shown = useRef(false);
  const onTitle = ctx.onTitle;

  const fail = (e: unknown) => setError(errorText(e));
  // What the core last said it did with the page, on the body: "shown" at its place or "aside". A
  // click where the page lies reaches the app only once the core has put it aside.
  const mark = (page: "shown" | "aside") => view.current?.setAttribute("data-page", page);

  const openAt = useCallback(
    async (url: string, bounds: ViewBounds) => {
      const browserOpen = member("browserOpen");
      if (!browserOpen) return setError("Браузер доступен только в приложении.");
      const localUrl = member("browserLocalUrl");
      const target = localUrl ? await resolveLocalSiteUrl(url, (p) => localUrl(p)) : url;
      await browserOpen(tab.id, target, bounds, INSPECTOR, null);
      mark("shown");
      opened.current = true;
      placed.current = bounds;
      setOpen(true);
    },
    [tab.id],
  );

  // The view is placed one call at a time: the core may carry out two calls at once in either
  // order, and an older place applied last would stay while this tab believes the newer one holds.
  const turn = useRef<Promise<unknown>>(Promise.resolve());
  // Calls waiting for their turn or on their way: a move of the body meanwhile is placed after them.
  const busy = useRef(0);
  const inTurn = useCallback(<T,>(fn: () => Promise<T>): Promise<T> => {
    busy.current += 1;
    const next = turn.current.then(fn, fn).finally(() => void (busy.current -= 1));
    turn.current = next.catch(() => undefined);
    return next;
  }, []);
  // A show that waits for its turn reads the body's place when it runs, so one waiting is enough.
  const waitingShow = useRef<Promise<void> | null>(null);

  // Shows the view at the body's place: an existing one is moved, a missing one is opened.
  const place = useCallback(async () => {
    waitingShow.current = null;
    const el = view.current;
    const setBounds = member("browserSetBounds");
    if (!el || !setBounds) return;
    const bounds = boundsOf(el);
    if (opened.current && sameBounds(placed.current, bounds)) return;
    const known = opened.current;
    placed.current = bounds;
    hidden.current = false;
    try {
      const there = await setBounds(tab.id, bounds, true);
      if (there === true) {
        mark("shown");
        opened.current = true;
        if (!known) {
          setOpen(true);
          setError(null);
        }
        return;
      }
      opened.current = false;
      placed.current = null;
      setOpen(false);
      const url = pending.current;
      pending.current = null;
      if (url) {
        await openAt(url, bounds);
        setError(null);
      }
    } catch (e) {
      placed.current = null;
      fail(e);
    }
  }, [tab.id, openAt]);
  const show = useCallback(() => (waitingShow.current ??= inTurn(place)), [inTurn, place]);

  const hide = useCallback(() => {
    void inTurn(async () => {
      if (!opened.current || hidden.current) return;
      hidden.current = true;
      placed.current = null;
      const there = await member("browserSetBounds")?.(tab.id, { x: 0, y: 0, width: 1, height: 1 }, false);
      if (there === true) mark("aside");
    }).catch(() => undefined);
  }, [tab.id, inTurn]);

  // Whether a dialog, menu or popover of the app lies over the body: the page then steps aside.
  const aside = useRef(false);
  const reveal = useCallback(async () => {
    await show();
    // a view made while it was asked to step aside comes up shown: it is hidden again
    if (!shown.current || aside.current) {
      hidden.current = false;
      hide();
    }
  }, [show, hide]);

  // Puts the page where the body is, or out of the way of what lies over it. Nothing is asked of
  // the core while there is no page to show.
  const follow = useCallback(
    (place: PanePlace) => {
      if (!shown.current) return;
      aside.current = place.covered;
      if (aside.current) hide();
      else if (opened.current || pending.current || busy.current > 0) void reveal();
    },
    [reveal, hide],
  );

  // Bounds follow the body through every resize and change of the layout while the tab is shown.
  // The page steps aside while a modal layer is open or a popup lies over it (it would sit under
  // the page, out of reach), and whenever the tab is not shown.
  useEffect(() => {
    const el = view.current;
    if (!ctx.visible || !el) return;
    shown.current = true;
    const stop = followPane(el, follow);
    // an empty tab asks once where it is shown, so a host that has no tabs says so at once
    if (!opened.current && !pending.current && !aside.current) void reveal();
    return () => {
      stop();
      shown.current = false;
      hide();
    };
  }, [ctx.visible, follow, hide, reveal]);

  // The rows above the page grow and shrink with errors and the log: the page moves with them
  // before the frame is drawn.
  useLayoutEffect(() => {
    if (shown.current && opened.current && view.current && !sameBounds(placed.current, boundsOf(view.current))) follow(panePlace(view.current));
  });

  useEffect(() => {
    const on = member("onBrowserEvent") as ((h: (p: unknown) => void) => Promise<() => void>) | undefined;
    if (!on) return;
    const subscription = Promise.resolve(
      on((payload) => {
        const p = (payload ?? {}) as { id?: unknown; url?: unknown; loading?: unknown; title?: unknown };
        if (p.id !== tab.id) return;
        if (typeof p.url === "string") {
          setLoading(p.loading === true);
          setAddress(p.url);
          if (p.loading === true) setPicking(false);
          else writeBrowserHistory(tab.id, recordVisit(readBrowserHistory(tab.id), p.url));
        }
        if (typeof p.title === "string") onTitle?.(tab.id, p.title);
      }),
    ).catch(() => () => undefined);
    return () => void subscription.then((off) => off?.());
  }, [tab.id, onTitle]);

  // A tab opened again for another address loads it.
  const firstUrl = useRef(tab.params.url);
  useEffect(() => {
    if (!tab.params.url || tab.params.url === firstUrl.current) return;
    firstUrl.current = tab.params.url;
    void go(tab.params.url);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [tab.params.url]);

  const go = async (text: string) => {
    const url = addressFromInput(text);
    if (!url) return;
    setError(null);
    try {
      if (opened.current) {
        const navigate = member("browserNavigate");
        if (!navigate) return setError("Браузер доступен только в приложении.");
        await navigate(tab.id, url);
      } else if (view.current) {
        pending.current = url;
        await reveal();
      }
    } catch (e) {
      fail(e);
    }
  };

  const act = (action: "back" | "forward" | "reload" | "stop") => {
    setError(null);
    member("browserAction")?.(tab.id, action)?.catch?.(fail);
  };

  const inspect = async (action: "start" | "stop" | "logs" | "clear-logs") => {
    setError(null);
    try {
      const value = (await member("browserInspect")?.(tab.id, action)) as
        | { active?: unknown; entries?: unknown }
        | null
        | undefined;
      if (action === "start" || action === "stop") setPicking(value?.active === true);
      else setLogs(action === "clear-logs" ? [] : Array.isArray(value?.entries) ? (value.entries as LogEntry[]) : []);
    } catch (e) {
      fail(e);
    }
  };

  return (
    <div className="tab-browser" data-testid="browser-tab">
      <form className="tab-row" onSubmit={(e) => { e.preventDefault(); void go(address); }}>
        <button type="button" onClick={() => act("back")} disabled={!open} title="Назад" aria-label="Назад">←</button>
        <button type="button" onClick={() => act("forward")} disabled={!open} title="Вперёд" aria-label="Вперёд">→</button>
        {loading ? (
          <button type="button" onClick={() => act("stop")} disabled={!open} title="Остановить" aria-label="Остановить">✕</button>
        ) : (
          <button type="button" onClick={() => act("reload")} disabled={!open} title="Перезагрузить" aria-label="Перезагрузить">↻</button>
        )}
        <input
          value={address}
          onChange={(e) => setAddress(e.currentTarget.value)}
          placeholder="Адрес страницы"
          aria-label="Адрес страницы"
          aria-busy={loading}
          data-testid="browser-address"
          data-no-translate
        />
        <button type="submit">Открыть</button>
      </form>
      {open ? (
        <div className="tab-row browser-tools">
          <button type="button" aria-pressed={picking} onClick={() => void inspect(picking ? "stop" : "start")}>
            Выбрать элемент
          </button>
          <button type="button" onClick={() => void inspect("logs")}>Журнал консоли</button>
          {logs ? (
            <>
              <button type="button" onClick={() => void inspect("clear-logs")}>Очистить</button>
              <button type="button" onClick={() => setLogs(null)} aria-label="Скрыть журнал">×</button>
            </>
          ) : null}
        </div>
      ) : null}
      {logs ? (
        <ul className="browser-logs" data-testid="browser-logs" data-no-translate>
          {logs.length ? logs.map((e) => <li key={e.n} className={`log-${e.level}`}>{e.message}</li>) : <li className="muted">—</li>}
        </ul>
      ) : null}
      {error ? <div className="error-text" role="alert" data-testid="browser-error" data-no-translate>{error}</div> : null}
      <div ref={view} className="browser-view" data-testid="browser-view" />
    </div>
  );
}
