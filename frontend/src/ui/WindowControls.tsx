import { useCallback, useEffect, useState } from "react";
import { member, memberByName, type MemberName } from "../bridge/bridge";
import { host } from "../platform/host";
import { detectPlatform } from "../platform/environment";

// The desktop window is frameless on Windows and Linux: the page draws its controls.
export function drawsWindowControls(): boolean {
  const platform = detectPlatform();
  return host()?.kind === "desktop" && (platform === "windows" || platform === "linux");
}

export function WindowControls() {
  const [maximized, setMaximized] = useState(false);
  const ask = useCallback(() => {
    member("isMaximized")?.()
      ?.then?.((v: unknown) => setMaximized(v === true))
      // only the button's icon depends on it
      ?.catch?.(() => undefined);
  }, []);
  useEffect(() => {
    ask();
    window.addEventListener("resize", ask);
    return () => window.removeEventListener("resize", ask);
  }, [ask]);
  // the window manager's own controls stay at hand when the core cannot move the window
  const call = (name: MemberName) => memberByName(name)?.()?.catch?.(() => undefined);
  return (
    <div className="window-controls">
      <button className="icon-btn" aria-label="Свернуть" onClick={() => call("minimize")}>
        –
      </button>
      <button
        className="icon-btn"
        aria-label={maximized ? "Восстановить" : "Развернуть"}
        onClick={() => Promise.resolve(call("toggleMaximize")).then(ask)}
      >
        □
      </button>
      <button className="icon-btn" aria-label="Закрыть" onClick={() => call("close")}>
        ×
      </button>
    </div>
  );
}

// Before the workspace there is no top bar: this strip lets the window be moved and closed.
export function StepTitlebar() {
  if (!drawsWindowControls()) return null;
  return (
    <header className="step-titlebar" data-drag-region="">
      <WindowControls />
    </header>
  );
}
