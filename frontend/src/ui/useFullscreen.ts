import { useEffect, useState } from "react";
import { member } from "../bridge/bridge";
import { createFullscreenTracker, fullscreenState, type FullscreenView, type ScreenFacts } from "../shell/fullscreen";

function screenFacts(): ScreenFacts {
  return {
    documentFullscreen: document.fullscreenElement != null,
    innerWidth: window.innerWidth,
    innerHeight: window.innerHeight,
    availWidth: window.screen?.availWidth ?? 0,
    availHeight: window.screen?.availHeight ?? 0,
  };
}

/** The window's full-screen state, with a short mark while it changes. */
export function useFullscreen(): FullscreenView {
  const [view, setView] = useState<FullscreenView>({ fullscreen: false, transitioning: false });
  useEffect(() => {
    const ask = member("isFullscreen");
    const tracker = createFullscreenTracker({
      query: () => fullscreenState(ask ? () => ask() : undefined, screenFacts),
      schedule: {
        frame: (run) => requestAnimationFrame(run),
        cancelFrame: (h) => cancelAnimationFrame(h),
        later: (run, ms) => window.setTimeout(run, ms),
        cancelLater: (h) => window.clearTimeout(h),
      },
      onChange: setView,
    });
    const request = () => tracker.request();
    const resized = () => tracker.resized();
    tracker.request();
    window.addEventListener("resize", resized);
    window.addEventListener("focus", request);
    document.addEventListener("visibilitychange", request);
    document.addEventListener("fullscreenchange", request);
    return () => {
      window.removeEventListener("resize", resized);
      window.removeEventListener("focus", request);
      document.removeEventListener("visibilitychange", request);
      document.removeEventListener("fullscreenchange", request);
      tracker.dispose();
    };
  }, []);
  return view;
}
