// The sidebar of a service other than the assistant holds that service's own navigation, which
// its view owns: the view portals it into the sidebar, and keeps it beside itself while the
// sidebar is hidden, so its list is never out of reach.
import { createContext, useContext, useState, type ReactNode } from "react";
import { createPortal } from "react-dom";

interface Slot {
  slot: HTMLElement | null;
  setSlot(el: HTMLElement | null): void;
}

const SidebarSlotContext = createContext<Slot>({ slot: null, setSlot: () => undefined });

export function SidebarSlotProvider({ children }: { children: ReactNode }) {
  const [slot, setSlot] = useState<HTMLElement | null>(null);
  return <SidebarSlotContext.Provider value={{ slot, setSlot }}>{children}</SidebarSlotContext.Provider>;
}

/** The element the service sidebar offers, for its callback ref. */
export function useSidebarSlotRef() {
  return useContext(SidebarSlotContext).setSlot;
}

/** Its children in the service sidebar when it is shown, else where they stand. */
export function InSidebar({ children }: { children: ReactNode }) {
  const { slot } = useContext(SidebarSlotContext);
  return slot ? createPortal(children, slot) : <>{children}</>;
}
