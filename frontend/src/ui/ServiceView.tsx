import { useEffect, useRef, useState } from "react";
import { useShell } from "../context/AppContext";
import { member, errorText } from "../bridge/bridge";
import { serviceById } from "../shell/workShell";
import { SITE_ORIGIN } from "../boot/site";
import { coveredBy } from "../shell/modalLayer";

const opened = new Set<string>();

export function ServiceView() {
  const { shell, workShell } = useShell();
  const service = serviceById(shell.service);
  const pane = useRef<HTMLDivElement | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [loading, setLoading] = useState(false);
  const [current, setCurrent] = useState<string>("");
  const open = member("browserOpen");
  const id = `svc-${service?.id ?? "none"}`;
  const home = service?.page ? SITE_ORIGIN + service.page : SITE_ORIGIN;
  const url = (service && shell.urls[service.id]) || home;

  useEffect(() => {
    if (!service || !open) return;
    let last = "";
    let frame = 0;
    const bounds = () => {
      const el = pane.current;
      if (!el) return { x: 0, y: 0, width: 1, height: 1, visible: false };
      const r = el.getBoundingClientRect();
      const x = Math.max(0, r.left);
      const y = Math.max(0, r.top);
      const width = Math.min(window.innerWidth, r.right) - x;
      const height = Math.min(window.innerHeight, r.bottom) - y;
      const covered = coveredBy({ x, y, width, height }) || !!document.querySelector("[data-backdrop]");
      if (width <= 2 || height <= 2 || covered) return { x: 0, y: 0, width: 1, height: 1, visible: false };
      return { x, y, width, height, visible: true };
    };
    const follow = () => {
      const b = bounds();
      const text = JSON.stringify(b);
      if (text !== last) {
        last = text;
        const { visible, ...rect } = b;
        // asked again at the next change of the pane; one missed frame is not worth a word
        member("browserSetBounds")?.(id, rect, visible)?.catch?.(() => undefined);
      }
      frame = requestAnimationFrame(follow);
    };
    const start = async () => {
      if (!opened.has(id)) {
        const { visible: _v, ...rect } = bounds();
        await open(id, url, rect, null, null);
        opened.add(id);
      }
      frame = requestAnimationFrame(follow);
    };
    start().catch((e) => setError(errorText(e)));
    const unlisten = member("onBrowserEvent")?.((p: { id?: string; url?: string; loading?: boolean }) => {
      if (p?.id !== id) return;
      if (typeof p.loading === "boolean") setLoading(p.loading);
      if (typeof p.url === "string" && /^https?:/i.test(p.url)) {
        setCurrent(p.url);
        workShell.rememberUrl(service.id, p.url);
      }
    });
    const onNavigate = (e: Event) => {
      const d = (e as CustomEvent).detail as { service?: string; url?: string };
      if (d?.service !== service.id || !d.url) return;
      member("browserNavigate")?.(id, d.url)?.catch?.((e: unknown) => setError(errorText(e)));
      workShell.rememberUrl(service.id, d.url);
    };
    window.addEventListener("velquin:service-navigate", onNavigate);
    return () => {
      cancelAnimationFrame(frame);
      window.removeEventListener("velquin:service-navigate", onNavigate);
      // the view is leaving: nothing is left on screen to tell
      member("browserSetBounds")?.(id, { x: 0, y: 0, width: 1, height: 1 }, false)?.catch?.(() => undefined);
      Promise.resolve(unlisten)
        .then((un) => (typeof un === "function" ? un() : undefined))
        .catch(() => undefined);
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [service?.id, open]);

  if (!service) return null;
  const shown = (e: unknown) => setError(errorText(e));
  const action = (name: string) => member("browserAction")?.(id, name)?.catch?.(shown);
  return (
    <div className="service-view">
      <div className="service-toolbar">
        <button className="btn small" onClick={() => action("back")}>←</button>
        <button className="btn small" onClick={() => action("forward")}>→</button>
        <button className="btn small" onClick={() => action("reload")}>⟳</button>
        {loading ? <span className="muted">…</span> : null}
        <button
          className="btn small"
          onClick={() => member("openExternal")?.(current || url)?.catch?.(shown)}
        >
          Открыть в браузере
        </button>
      </div>
      {error ? (
        <div className="error-text" role="alert">
          Не удалось открыть {service.label}: <span data-no-translate>{error}</span>
        </div>
      ) : null}
      <div className="service-pane" ref={pane}>
        {open ? null : <iframe title={service.label} src={url} />}
      </div>
    </div>
  );
}
