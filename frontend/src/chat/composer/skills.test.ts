import { describe, expect, it } from "vitest";
import { offeredSkills } from "./skills";

describe("offered skills", () => {
  it("keeps well-formed entries once and leaves out the switched-off ones", () => {
    const list = [
      { id: "a", name: "pdf", description: "PDF" },
      { id: "a", name: "pdf", description: "again" },
      { id: "b", name: "отключённый", description: "" },
      { id: "", name: "без id" },
      { id: "c", name: "  " },
      { id: "d", name: "docx" },
      null,
      "строка",
    ];
    expect(offeredSkills(list, new Set(["отключённый"]))).toEqual([
      { id: "a", name: "pdf", description: "PDF" },
      { id: "d", name: "docx", description: "" },
    ]);
    expect(offeredSkills({ not: "a list" }, new Set())).toEqual([]);
  });
});
