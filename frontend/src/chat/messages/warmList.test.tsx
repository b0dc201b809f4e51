import { describe, expect, it, vi } from "vitest";
import { ChatAnswer } from "./ChatAnswer";
import type { AnswerBodyProps } from "./MessageList";
import { warmMessageList } from "./warmList";

describe("warming the message list", () => {
  it("draws a turn's stages with the real answer and leaves nothing in the page", () => {
    const drawn: string[] = [];
    const errors = vi.spyOn(console, "error").mockImplementation(() => undefined);
    const Answer = (p: AnswerBodyProps) => {
      drawn.push(`${p.streaming ? "live" : "done"}:${p.message.content.length > 0}`);
      return <ChatAnswer message={p.message} streaming={p.streaming} />;
    };
    warmMessageList(Answer);
    expect(drawn).toEqual(["live:false", "live:true", "done:true"]);
    // the test runner's own note that the renders ran outside act() is no fault of the warm-up
    expect(errors.mock.calls.filter((c) => !String(c[0]).includes("not wrapped in act"))).toEqual([]);
    expect(document.body.innerHTML).toBe("");
    errors.mockRestore();
  });
  it("swallows a failing answer body: the warm-up only means less was warmed", () => {
    const errors = vi.spyOn(console, "error").mockImplementation(() => undefined);
    const Broken = () => {
      throw new Error("broken");
    };
    // a render error React reported as uncaught would reach the page's error handlers (and fail this run)
    expect(() => warmMessageList(Broken)).not.toThrow();
    errors.mockRestore();
  });
});
