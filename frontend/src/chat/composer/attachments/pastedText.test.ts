import { describe, expect, it } from "vitest";
import { createAttachment } from "../../../attachments";
import { PASTED_NAME, pastedText } from "./pastedText";

describe("a pasted text", () => {
  it.each([
    ["a message", "Привет", "inline"],
    ["the longest message", "x".repeat(12_000), "inline"],
    ["a long text", "x".repeat(178_000), "file"],
    // 90,001 two-byte letters: more than a text file may hold
    ["a text no file may hold", "ж".repeat(90_001), "refused"],
  ])("%s stays %s", (_name, text, kind) => {
    expect(pastedText(text).kind).toBe(kind);
  });

  it("comes in as a text file whose model text is its beginning", async () => {
    const text = "строка\n".repeat(3000);
    const pasted = pastedText(text);
    if (pasted.kind !== "file") throw new Error("not a file");
    const a = await createAttachment(pasted.file, null);
    expect(a).toMatchObject({ name: PASTED_NAME, kind: "file" });
    expect(a.content).toBe(text.slice(0, 12_000));
  });

  it("that is refused says what to do", () => {
    const pasted = pastedText("ж".repeat(100_000));
    expect(pasted.kind === "refused" && pasted.error).toMatch(/^Вставленный текст больше .+: сохраните его файлом в папке проекта/);
  });
});
