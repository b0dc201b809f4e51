import { afterEach, describe, expect, it, vi } from "vitest";
import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { NoticeProvider, useNotices, type NoticeContextValue } from "../context/NoticeContext";
import { NOTICE_SHOWN_MS, Notices } from "./Notices";

let root: Root | null = null;
afterEach(() => {
  act(() => root?.unmount());
  root = null;
  vi.useRealTimers();
});

function mount() {
  const api: { current?: NoticeContextValue } = {};
  function Probe() {
    api.current = useNotices();
    return null;
  }
  const container = document.createElement("div");
  root = createRoot(container);
  act(() =>
    root!.render(
      <NoticeProvider>
        <Probe />
        <Notices />
      </NoticeProvider>,
    ),
  );
  const titles = () => [...container.querySelectorAll(".notice-title")].map((e) => e.textContent);
  return { api, container, titles };
}

describe("notices", () => {
  it("go away by themselves, an error later than a plain one, and not while the pointer rests on one", () => {
    vi.useFakeTimers();
    const { api, container, titles } = mount();
    act(() => api.current!.notify("Сохранено"));
    act(() => api.current!.notify("Не удалось открыть", "нет программы", "error"));
    expect(titles()).toEqual(["Не удалось открыть", "Сохранено"]);
    act(() => vi.advanceTimersByTime(NOTICE_SHOWN_MS.notice));
    expect(titles()).toEqual(["Не удалось открыть"]);
    const error = container.querySelector(".notice.error")!;
    act(() => error.dispatchEvent(new MouseEvent("mouseover", { bubbles: true })));
    act(() => vi.advanceTimersByTime(NOTICE_SHOWN_MS.error * 2));
    expect(titles()).toEqual(["Не удалось открыть"]);
    act(() => error.dispatchEvent(new MouseEvent("mouseout", { bubbles: true })));
    act(() => vi.advanceTimersByTime(NOTICE_SHOWN_MS.error));
    expect(titles()).toEqual([]);
  });
});
