// A terminal tab: a terminal emulator over one of the core's pseudo-terminal sessions. The
// emulator draws the shell's output (colours, cursor moves, `clear`) in a screen of its own that
// scrolls inside the tab, and turns keys and pastes into the bytes the shell reads.
import { useEffect, useRef, useState } from "react";
import type { Terminal } from "@xterm/xterm";
import type { FitAddon } from "@xterm/addon-fit";
import { errorText, member } from "../../bridge/bridge";
import { detectPlatform } from "../../platform/environment";
import type { Tab } from "../../layout/layout";
import type { TabContext } from "./tabContext";
import { terminalInput, terminalResizer } from "./terminalInput";
import { subscribe } from "./panelEvents";

/** Keys the page, not the shell, answers: paste with Ctrl+V or Ctrl+Shift+V, copy with Ctrl+Shift+C. */
export function isClipboardKey(e: Pick<KeyboardEvent, "type" | "key" | "ctrlKey" | "shiftKey" | "altKey" | "metaKey">, mac: boolean): boolean {
  if (e.type !== "keydown" || mac || !e.ctrlKey || e.altKey || e.metaKey) return false;
  const key = e.key.toLowerCase();
  return key === "v" || (e.shiftKey && key === "c");
}

const DEFAULT_SIZE = { cols: 100, rows: 30 };

interface Screen {
  term: Terminal;
  fit: FitAddon;
}

function cssColour(el: HTMLElement, name: string, fallback: string): string {
  return getComputedStyle(el).getPropertyValue(name).trim() || fallback;
}

async function makeScreen(box: HTMLElement): Promise<Screen> {
  const [{ Terminal }, { FitAddon }] = await Promise.all([import("@xterm/xterm"), import("@xterm/addon-fit"), import("@xterm/xterm/css/xterm.css")]);
  const term = new Terminal({
    cursorBlink: true,
    fontFamily: "ui-monospace, 'DejaVu Sans Mono', monospace",
    fontSize: 12,
    scrollback: 5000,
    theme: {
      background: cssColour(box, "--bg", "#0e0e10"),
      foreground: cssColour(box, "--text", "#ececf1"),
      cursor: cssColour(box, "--text", "#ececf1"),
      selectionBackground: cssColour(box, "--active-bg", "#25223f"),
    },
  });
  const fit = new FitAddon();
  term.loadAddon(fit);
  try {
    term.open(box);
  } catch (e) {
    term.dispose();
    throw e;
  }
  const mac = detectPlatform() === "macos";
  term.attachCustomKeyEventHandler((e) => !isClipboardKey(e, mac));
  return { term, fit };
}

// The size that fills the box, when the box is on screen.
function fitted(screen: Screen): { cols: number; rows: number } | null {
  const size = screen.fit.proposeDimensions();
  if (!size || !Number.isFinite(size.cols) || !Number.isFinite(size.rows) || size.cols < 1 || size.rows < 1) return null;
  screen.fit.fit();
  return { cols: screen.term.cols, rows: screen.term.rows };
}

export function TerminalTab({ tab, ctx }: { tab: Tab; ctx: TabContext }) {
  const [error, setError] = useState<string | null>(null);
  const [ended, setEnded] = useState(false);
  const cwd = tab.params.projectPath ?? ctx.projectPath ?? "";
  const box = useRef<HTMLDivElement>(null);
  const screen = useRef<Screen | null>(null);
  const visible = useRef(ctx.visible);
  visible.current = ctx.visible;

  useEffect(() => {
    const open = member("terminalOpen");
    if (!open) {
      setError("Терминал доступен только в приложении.");
      return;
    }
    let live = true;
    // output that comes before the screen is drawn
    const early: string[] = [];
    const input = terminalInput(
      (data) => Promise.resolve(member("terminalWrite")?.(tab.id, data)),
      (e) => setError(errorText(e)),
    );
    const offOut = subscribe("onTerminalOutput", (p) => {
      if (p.id !== tab.id) return;
      const data = String(p.data ?? "");
      if (screen.current) screen.current.term.write(data);
      else early.push(data);
    });
    const offExit = subscribe("onTerminalExit", (p) => p.id === tab.id && setEnded(true));
    const start = async () => {
      let size = DEFAULT_SIZE;
      try {
        const made = box.current ? await makeScreen(box.current) : null;
        if (!live) return made?.term.dispose();
        if (made) {
          screen.current = made;
          made.term.onData((data) => input.push(data));
          const resize = terminalResizer((cols, rows) => Promise.resolve(member("terminalResize")?.(tab.id, cols, rows)));
          made.term.onResize(({ cols, rows }) => resize(cols, rows));
          size = fitted(made) ?? size;
          for (const data of early.splice(0)) made.term.write(data);
          if (visible.current) made.term.focus();
        }
      } catch (e) {
        setError(`Экран терминала не открылся: ${errorText(e)}`);
      }
      if (!live) return;
      await open(tab.id, cwd || null, size.cols, size.rows).catch((e: unknown) => live && setError(errorText(e)));
    };
    void start();
    return () => {
      live = false;
      input.close();
      offOut();
      offExit();
      screen.current?.term.dispose();
      screen.current = null;
      void member("terminalClose")?.(tab.id)?.catch?.(() => undefined);
    };
  }, [tab.id, cwd]);

  // The screen fills the tab and follows the panel's size while shown.
  useEffect(() => {
    const el = box.current;
    if (!ctx.visible || !el) return;
    let frame = 0;
    const refit = () => {
      cancelAnimationFrame(frame);
      frame = requestAnimationFrame(() => screen.current && fitted(screen.current));
    };
    refit();
    const observer = typeof ResizeObserver === "function" ? new ResizeObserver(refit) : null;
    observer?.observe(el);
    return () => {
      cancelAnimationFrame(frame);
      observer?.disconnect();
    };
  }, [ctx.visible]);

  return (
    <div className="tab-terminal">
      {error ? <div className="error-text" role="alert">{error}</div> : null}
      <div ref={box} className="terminal-screen" data-testid="terminal-output" data-no-translate data-own-keys />
      {ended ? <div className="muted">Сеанс терминала завершён.</div> : null}
    </div>
  );
}
