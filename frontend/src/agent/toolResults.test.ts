import { describe, expect, it } from "vitest";
import { AgentError } from "./agentError";
import { previewOf, shapeReceipt, type ResultPart } from "./toolResults";

const ref = (n: number) => ({ version: 1, kind: "media", id: String(n).padStart(64, "0"), sha256: "a".repeat(64), bytes: 10 });

function store() {
  const parts: ResultPart[] = [];
  return {
    parts,
    storePart: async (part: ResultPart) => {
      parts.push(part);
      return part.kind === "media" ? ref(part.index) : { kind: "text", id: "t" };
    },
  };
}

async function shapeError(result: unknown): Promise<string> {
  try {
    await shapeReceipt(result, { operationId: "r:1:0", trusted: false, ...store() });
  } catch (error) {
    return (error as AgentError).code;
  }
  return "none";
}

describe("receipts", () => {
  it.each([
    ["joined texts", { content: [{ type: "text", text: "a" }, { type: "text", text: "b" }] }, false, "succeeded", "a\nb"],
    ["an error", { content: [{ type: "text", text: "no" }], isError: true }, false, "failed", "ERROR:\nno"],
    ["trusted structure", { content: [{ type: "text", text: "x" }], structuredContent: { ok: 1 } }, true, "succeeded", '{"ok":1}'],
    ["echoed structure", { content: [{ type: "text", text: '{"ok":1}' }], structuredContent: { ok: 1 } }, false, "succeeded", '{"ok":1}'],
    [
      "untrusted structure",
      { content: [{ type: "text", text: "x" }], structuredContent: { ok: 1 } },
      false,
      "succeeded",
      '{"version":1,"content":[{"type":"text","text":"x"}],"structuredContent":{"ok":1},"isError":false}',
    ],
    ["structure alone", { structuredContent: { a: 1 } }, false, "succeeded", '{"version":1,"structuredContent":{"a":1},"isError":false}'],
    ["a string", "plain", false, "succeeded", "plain"],
  ])("%s", async (_name, result, trusted, status, data) => {
    const receipt = await shapeReceipt(result, { operationId: "r:1:0", trusted, ...store() });
    expect(receipt.status).toBe(status);
    expect(receipt.data).toBe(data);
  });

  it("stores media parts and keeps references", async () => {
    const s = store();
    const receipt = await shapeReceipt(
      { content: [{ type: "image", data: "AAAA", mimeType: "image/png" }, { type: "text", text: "t" }] },
      { operationId: "r:1:0", trusted: false, ...s },
    );
    expect(s.parts).toEqual([{ kind: "media", index: 0, data: "AAAA", mimeType: "image/png" }]);
    expect(receipt.mediaReferences).toEqual([ref(0)]);
    expect(receipt.data).not.toContain("AAAA");
  });

  it.each([
    ["nine images", { content: Array.from({ length: 9 }, () => ({ type: "image", data: "AA", mimeType: "image/png" })) }],
    ["a non-boolean isError", { content: [], isError: "yes" }],
    ["a function", { content: [{ type: "text", text: () => 1 }] }],
    ["data over 2 MiB", "x".repeat(2 * 1024 * 1024 + 1)],
  ])("refuses %s", async (_name, result) => {
    expect(await shapeError(result)).toBe("tool_result_invalid");
  });

  it("stores a result over 512 KiB and keeps a preview that names it", async () => {
    const s = store();
    const text = "y".repeat(600 * 1024);
    const receipt = await shapeReceipt(text, { operationId: "run:2:1", trusted: false, ...s });
    expect(s.parts).toEqual([{ kind: "text", index: 0, text }]);
    expect(receipt.dataReference).toEqual({ kind: "text", id: "t" });
    expect(receipt.data).toBe(
      "y".repeat(16384) +
        '\n[Предпросмотр, не полный результат: 614400 chars; velquin_read_result: operationId="run:2:1", offset=16384; no replay.]',
    );
  });

  it("never splits a surrogate pair in a preview", () => {
    expect(previewOf("a😀b", 2)).toBe("a");
    expect(previewOf("abc", 0)).toBe("ab");
  });
});
