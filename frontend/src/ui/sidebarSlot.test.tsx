// A view's navigation stands in the service sidebar while the sidebar is shown, and beside the
// view once it is hidden.
import { act, useState } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, expect, it } from "vitest";
import { InSidebar, SidebarSlotProvider, useSidebarSlotRef } from "./sidebarSlot";

let root: Root | null = null;
afterEach(() => {
  act(() => root?.unmount());
  root = null;
  document.body.innerHTML = "";
});

function Slot() {
  return <aside className="slot" ref={useSidebarSlotRef()} />;
}

let show: (v: boolean) => void = () => undefined;
function Shell() {
  const [shown, setShown] = useState(true);
  show = setShown;
  return (
    <SidebarSlotProvider>
      {shown ? <Slot /> : null}
      <main className="view">
        <InSidebar>
          <input className="nav" defaultValue="typed" />
        </InSidebar>
      </main>
    </SidebarSlotProvider>
  );
}

it("moves the navigation between the sidebar and the view", async () => {
  const container = document.createElement("div");
  document.body.append(container);
  root = createRoot(container);
  await act(async () => root?.render(<Shell />));
  expect(document.querySelector(".slot .nav")).not.toBeNull();
  expect(document.querySelector(".view .nav")).toBeNull();

  await act(async () => show(false));
  expect(document.querySelector(".slot")).toBeNull();
  expect(document.querySelector(".view .nav")).not.toBeNull();

  await act(async () => show(true));
  expect(document.querySelector(".slot .nav")).not.toBeNull();
});
