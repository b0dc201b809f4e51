import { afterEach, describe, expect, it } from "vitest";
import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { MessageList, WINDOW } from "./MessageList";
import type { ChatMessage } from "./history";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

let root: Root | null = null;
afterEach(() => {
  act(() => root?.unmount());
  root = null;
  document.body.innerHTML = "";
});

const turns = (n: number): ChatMessage[] =>
  Array.from({ length: n }, (_, i): ChatMessage[] => [
    { id: `user-${i}`, role: "user", content: `q${i}`, timestamp: i },
    { id: `asst-${i}`, role: "assistant", content: `a${i}`, timestamp: i },
  ]).flat();

describe("message list", () => {
  it("renders the newest messages of a long chat and older ones on request", () => {
    const container = document.createElement("div");
    document.body.append(container);
    root = createRoot(container);
    act(() => root!.render(<MessageList messages={turns(500)} streamingId={null} loading={false} />));
    const rows = () => container.querySelectorAll("[data-testid^=message-]").length;
    expect(rows()).toBe(WINDOW);
    expect(container.querySelector("[data-testid=message-user]")?.textContent).toBe(`q${500 - WINDOW / 2}`);
    const earlier = [...container.querySelectorAll("button")].find((b) => b.textContent === "Показать предыдущие сообщения")!;
    act(() => earlier.click());
    expect(rows()).toBe(2 * WINDOW);
  });
  it("shows a streaming answer without its actions and a failed one with its error once", () => {
    const container = document.createElement("div");
    document.body.append(container);
    root = createRoot(container);
    const messages: ChatMessage[] = [
      { id: "user-1", role: "user", content: "q", timestamp: 1 },
      { id: "asst-2", role: "assistant", content: "part\n\nОшибка: boom", isError: true, errorMessage: "boom", timestamp: 2 },
      { id: "asst-3", role: "assistant", content: "<think>x</think>stream", timestamp: 3 },
    ];
    act(() => root!.render(<MessageList messages={messages} streamingId="asst-3" loading={false} />));
    const answers = container.querySelectorAll("[data-testid=message-assistant]");
    expect(answers[0].textContent).toBe("partОшибка: boomКопировать");
    expect(answers[1].getAttribute("data-streaming")).toBe("true");
    expect(answers[1].textContent).toBe("stream");
  });
});
