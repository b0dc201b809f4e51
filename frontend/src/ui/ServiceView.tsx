import { useEffect, useRef, useState } from "react";
import { useShell } from "../context/AppContext";
import { member, errorText } from "../bridge/bridge";
import { serviceById, type WorkShellStore } from "../shell/workShell";
import { SITE_CHROME_SELECTORS, siteOrigin } from "../boot/site";
import { followPane, panePlace, type PanePlace } from "../shell/modalLayer";
import { serviceNavigation, siteChromeScript } from "../shell/servicePage";

// The page each child view opened by this page shows (its last address heard or asked for). The
// view lives on while the service view is left, so coming back goes on from here.
const shown = new Map<string, string>();

/**
 * The shell's answer to `velquin:service-navigate`, from whichever view it is sent: the service
 * becomes current with that page as its last one, which the service view then shows.
 */
export function useServiceNavigation(workShell: WorkShellStore): void {
  useEffect(() => {
    const onNavigate = (e: Event) => {
      const target = serviceNavigation((e as CustomEvent).detail);
      if (!target) return;
      workShell.rememberUrl(target.service, target.url);
      workShell.setService(target.service);
    };
    window.addEventListener("velquin:service-navigate", onNavigate);
    return () => window.removeEventListener("velquin:service-navigate", onNavigate);
  }, [workShell]);
}

export function ServiceView() {
  const { shell, workShell } = useShell();
  const service = serviceById(shell.service);
  const pane = useRef<HTMLDivElement | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [loading, setLoading] = useState(false);
  const [current, setCurrent] = useState<string>("");
  const open = member("browserOpen");
  const id = `svc-${service?.id ?? "none"}`;
  const home = siteOrigin() + (service?.page ?? "");
  const url = (service && shell.urls[service.id]) || home;

  useEffect(() => {
    if (!service || !open) return;
    let last = "";
    let live = true;
    let stop = () => {};
    // the pane's part inside the window, or nothing while it is covered or too small to show
    const bounds = (p: PanePlace) => {
      const x = Math.max(0, p.x);
      const y = Math.max(0, p.y);
      const width = Math.min(window.innerWidth, p.x + p.width) - x;
      const height = Math.min(window.innerHeight, p.y + p.height) - y;
      if (width <= 2 || height <= 2 || p.covered) return { x: 0, y: 0, width: 1, height: 1, visible: false };
      return { x, y, width, height, visible: true };
    };
    const follow = (p: PanePlace) => {
      const b = bounds(p);
      const text = JSON.stringify(b);
      if (text === last) return;
      last = text;
      const { visible, ...rect } = b;
      // asked again at the next change of the pane; one missed change is not worth a word
      member("browserSetBounds")?.(id, rect, visible)?.catch?.(() => undefined);
    };
    const start = async () => {
      const el = pane.current;
      if (!el) return;
      if (!shown.has(id)) {
        const { visible: _v, ...rect } = bounds(panePlace(el));
        await open(id, url, rect, siteChromeScript(siteOrigin(), SITE_CHROME_SELECTORS), null);
        shown.set(id, url);
        // a page asked for while the view was being opened
        const latest = workShell.get().urls[service.id];
        if (latest && latest !== url) {
          shown.set(id, latest);
          await member("browserNavigate")?.(id, latest);
        }
      }
      if (!live) return;
      stop = followPane(el, follow);
    };
    start().catch((e) => setError(errorText(e)));
    const unlisten = member("onBrowserEvent")?.((p: { id?: string; url?: string; loading?: boolean }) => {
      if (p?.id !== id) return;
      if (typeof p.loading === "boolean") setLoading(p.loading);
      if (typeof p.url === "string" && /^https?:/i.test(p.url)) {
        shown.set(id, p.url);
        setCurrent(p.url);
        workShell.rememberUrl(service.id, p.url);
      }
    });
    return () => {
      live = false;
      stop();
      // the view is leaving: nothing is left on screen to tell
      member("browserSetBounds")?.(id, { x: 0, y: 0, width: 1, height: 1 }, false)?.catch?.(() => undefined);
      Promise.resolve(unlisten)
        .then((un) => (typeof un === "function" ? un() : undefined))
        .catch(() => undefined);
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [service?.id, open]);

  // A page asked for while the view is open or its child view lives on (the last page remembered
  // for the service) is shown in it; the address the view itself reported is already there.
  useEffect(() => {
    if (!service || !open || !shown.has(id) || shown.get(id) === url) return;
    shown.set(id, url);
    member("browserNavigate")?.(id, url)?.catch?.((e: unknown) => setError(errorText(e)));
  }, [service, open, id, url]);

  if (!service) return null;
  const showError = (e: unknown) => setError(errorText(e));
  const action = (name: string) => member("browserAction")?.(id, name)?.catch?.(showError);
  return (
    <div className="service-view">
      <div className="service-toolbar">
        <button className="btn small" onClick={() => action("back")}>←</button>
        <button className="btn small" onClick={() => action("forward")}>→</button>
        <button className="btn small" onClick={() => action("reload")}>⟳</button>
        {loading ? <span className="muted" data-testid="service-loading">…</span> : null}
        <button
          className="btn small"
          onClick={() => member("openExternal")?.(current || url)?.catch?.(showError)}
        >
          Открыть в браузере
        </button>
      </div>
      {error ? (
        <div className="error-text" role="alert">
          Не удалось открыть {service.label}: <span data-no-translate>{error}</span>
        </div>
      ) : null}
      <div className="service-pane" data-testid="service-pane" ref={pane}>
        {open ? null : <iframe title={service.label} src={url} />}
      </div>
    </div>
  );
}
