import { useEffect, useState } from "react";
import { NARROW_WINDOW, isNarrowWindow } from "../sidebar/sidebarModel";

const currentlyNarrow = (max: number) => isNarrowWindow(window.innerWidth, max);

/** Whether the window is at most `max` CSS pixels wide, following every change of its width. */
export function useNarrowWindow(max = NARROW_WINDOW): boolean {
  const [narrow, setNarrow] = useState(() => currentlyNarrow(max));
  useEffect(() => {
    const sync = () => setNarrow(currentlyNarrow(max));
    // resize covers hosts whose media queries do not report a change of the window's size
    window.addEventListener("resize", sync);
    const query = typeof matchMedia === "function" ? matchMedia(`(max-width: ${max}px)`) : null;
    query?.addEventListener?.("change", sync);
    // the window may have been resized between the first render and this subscription
    sync();
    return () => {
      window.removeEventListener("resize", sync);
      query?.removeEventListener?.("change", sync);
    };
  }, [max]);
  return narrow;
}
