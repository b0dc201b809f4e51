import { afterEach, describe, expect, it } from "vitest";
import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { useAttachments } from "./useAttachments";

let root: Root | null = null;
afterEach(() => {
  act(() => root?.unmount());
  root = null;
});

describe("the draft's errors", () => {
  // a send clears them: with none to clear, the chat screen that holds the draft does not render again
  it("clearing a draft without errors renders nothing", () => {
    // what the screen draws under the draft's holder
    let renders = 0;
    function Screen() {
      renders++;
      return null;
    }
    let draft: ReturnType<typeof useAttachments> | null = null;
    function Probe() {
      draft = useAttachments("acc", "chat-errors");
      return <Screen />;
    }
    root = createRoot(document.createElement("div"));
    act(() => root!.render(<Probe />));
    const before = renders;
    const errors = draft!.errors;
    for (let i = 0; i < 3; i++) act(() => draft!.clearErrors());
    expect(renders).toBe(before);
    expect(draft!.errors).toBe(errors);
  });
});
