import { describe, expect, it } from "vitest";
import { terminalInput, terminalResizer } from "./terminalInput";
import { isClipboardKey } from "./TerminalTab";

// A write the test settles by hand, as a bridge call whose answer comes later.
function slowWrites() {
  const writes: { data: string; settle: (error?: Error) => void }[] = [];
  const write = (data: string) =>
    new Promise<void>((resolve, reject) => writes.push({ data, settle: (error) => (error ? reject(error) : resolve()) }));
  return { writes, write };
}
const tick = () => new Promise((r) => setTimeout(r, 0));

describe("terminal input", () => {
  it("sends one write at a time and what was typed meanwhile as the next one, in order", async () => {
    const { writes, write } = slowWrites();
    const input = terminalInput(write, () => undefined);
    for (const key of "echo hi\r") input.push(key);
    expect(writes.map((w) => w.data)).toEqual(["e"]);
    writes[0].settle();
    await tick();
    expect(writes.map((w) => w.data)).toEqual(["e", "cho hi\r"]);
    input.push("x");
    expect(writes).toHaveLength(2);
    writes[1].settle();
    await tick();
    expect(writes.map((w) => w.data).join("")).toBe("echo hi\rx");
  });

  it("drops the keys behind a failed write, reports it, and goes on with later keys", async () => {
    const { writes, write } = slowWrites();
    const errors: unknown[] = [];
    const input = terminalInput(write, (e) => errors.push(e));
    input.push("a");
    input.push("b");
    writes[0].settle(new Error("терминал закрыт"));
    await tick();
    expect(errors).toEqual([new Error("терминал закрыт")]);
    expect(writes).toHaveLength(1);
    input.push("c");
    expect(writes.map((w) => w.data)).toEqual(["a", "c"]);
  });

  it("sends nothing more once closed", async () => {
    const { writes, write } = slowWrites();
    const errors: unknown[] = [];
    const input = terminalInput(write, (e) => errors.push(e));
    input.push("a");
    input.push("b");
    input.close();
    writes[0].settle(new Error("late"));
    await tick();
    input.push("c");
    expect(writes.map((w) => w.data)).toEqual(["a"]);
    expect(errors).toEqual([]);
  });
});

describe("terminal size", () => {
  it("sends one size at a time, then only the newest of those that came meanwhile, past a failed call", async () => {
    const sizes: { size: string; settle: (error?: Error) => void }[] = [];
    const resize = terminalResizer(
      (cols, rows) => new Promise<void>((resolve, reject) => sizes.push({ size: `${cols}x${rows}`, settle: (e) => (e ? reject(e) : resolve()) })),
    );
    resize(80, 24);
    resize(100, 30);
    resize(120, 40);
    expect(sizes.map((s) => s.size)).toEqual(["80x24"]);
    sizes[0].settle(new Error("нет терминала"));
    await tick();
    expect(sizes.map((s) => s.size)).toEqual(["80x24", "120x40"]);
    sizes[1].settle();
    await tick();
    resize(90, 20);
    expect(sizes.map((s) => s.size)).toEqual(["80x24", "120x40", "90x20"]);
  });
});

describe("keys the page answers in a terminal", () => {
  const key = (k: string, mods: Partial<Record<"ctrlKey" | "shiftKey" | "altKey" | "metaKey", boolean>> = {}, type = "keydown") => ({
    type, key: k, ctrlKey: false, shiftKey: false, altKey: false, metaKey: false, ...mods,
  });
  it.each([
    ["Ctrl+V pastes", key("v", { ctrlKey: true }), false, true],
    ["Ctrl+Shift+V pastes", key("V", { ctrlKey: true, shiftKey: true }), false, true],
    ["Ctrl+Shift+C copies", key("C", { ctrlKey: true, shiftKey: true }), false, true],
    ["Ctrl+C interrupts the shell", key("c", { ctrlKey: true }), false, false],
    ["a plain v is typed", key("v"), false, false],
    ["Ctrl+Alt+V goes to the shell", key("v", { ctrlKey: true, altKey: true }), false, false],
    ["the key's release is not a paste", key("v", { ctrlKey: true }, "keyup"), false, false],
    ["on a Mac, Cmd+V pastes by itself and Ctrl+V is the shell's", key("v", { ctrlKey: true }), true, false],
  ])("%s", (_name, event, mac, page) => {
    expect(isClipboardKey(event, mac)).toBe(page);
  });
});
