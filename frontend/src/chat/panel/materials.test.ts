import { describe, expect, it } from "vitest";
import { boardCounts, boardPreview, filterMaterials, materialList, materialTab, noteText, readOutcome } from "./materials";
import { openMaterial, defaultLayout } from "../../layout/layout";

describe("material lists", () => {
  it.each([
    ["note", [{ id: "a", title: "A", purge: true }, { id: "b", title: " B ", updatedAt: "2026-01-02T00:00:00Z" }, { id: "", title: "x" }], ["b:B"]],
    ["note", [{ id: "t", title: "In trash", trashed: true }, { id: "u" }], ["u:Без названия"]],
    ["board", [{ id: "d", title: "Gone", deleted: true }, { id: "k", title: "Kept", trashed: false }], ["k:Kept"]],
    ["board", [{ id: "old", title: "Old", updatedAt: 1 }, { id: "new", title: "New", updatedAt: 5 }, { id: "mid", title: "Mid", createdAt: 3 }], ["new:New", "mid:Mid", "old:Old"]],
  ] as const)("%s list of %j", (kind, records, expected) => {
    expect(materialList(kind, records as never).map((i) => `${i.id}:${i.title}`)).toEqual(expected);
  });

  it("filters by title without regard to case", () => {
    const items = materialList("note", [{ id: "1", title: "План работ" }, { id: "2", title: "Список" }]);
    expect(filterMaterials(items, "  план ").map((i) => i.id)).toEqual(["1"]);
    expect(filterMaterials(items, "")).toHaveLength(2);
  });

  it("an entry opens a tab that the panel keeps once per record", () => {
    const [item] = materialList("board", [{ id: "b1", title: "Схема" }]);
    const t = materialTab("board", item);
    let layout = openMaterial(defaultLayout(), t.kind, t.params, { newId: (k) => `${k}-1` });
    layout = openMaterial(layout, t.kind, { ...t.params, title: "other" }, { newId: (k) => `${k}-2` });
    expect(layout.sideTabs.map((x) => x.id)).toEqual(["board-1"]);
    expect(layout.sideActive).toBe("board-1");
  });
});

describe("reading one record", () => {
  it.each([
    ["note", null, "gone"],
    ["note", { id: "n", purge: true }, "gone"],
    ["note", { id: "n", trashed: true }, "ready"],
    ["board", { id: "b", deleted: true }, "gone"],
    ["board", { id: "b" }, "ready"],
  ] as const)("%s %j is %s", (kind, record, phase) => {
    expect(readOutcome(kind, record as never).phase).toBe(phase);
  });
});

describe("note text", () => {
  it.each([
    ["", ""],
    [42, ""],
    ["plain words", "plain words"],
    ["<p>One</p><p>Two <b>bold</b></p>", "One\nTwo bold"],
    ["<ul><li>a</li><li>b</li></ul>", "• a\n• b"],
    ["<p>x</p><script>alert(1)</script><style>p{}</style><p>y</p>", "x\ny"],
    ["<img src=x onerror=alert(1)>caption", "caption"],
    ["a&amp;b<br>c", "a&b\nc"],
  ])("%j gives %j", (html, text) => {
    expect(noteText(html)).toBe(text);
  });

  it("never lets the note's markup run or load", () => {
    let ran = false;
    (window as { __ran?: () => void }).__ran = () => (ran = true);
    noteText('<img src="x" onerror="window.__ran()"><iframe src="javascript:window.__ran()"></iframe>text');
    expect(ran).toBe(false);
  });
});

describe("board preview", () => {
  it("counts figures and arrows and frames what is drawn", () => {
    const p = boardPreview([
      { type: "rectangle", x: 10, y: 20, width: 100, height: 50 },
      { type: "ellipse", x: 200, y: 0, width: -40, height: 30, text: " Узел " },
      { type: "arrow", x: 110, y: 45, width: 50, height: -20 },
      { type: "rectangle", x: 0, y: 0, width: 5, height: 5, isDeleted: true },
      { type: "text", x: "bad", y: 1, text: "Подпись" },
      null,
      "junk",
    ]);
    expect([p.figures, p.arrows]).toEqual([3, 1]);
    expect(boardCounts(p)).toBe("3 фигур и 1 стрелок");
    expect(p.texts).toEqual(["Узел", "Подпись"]);
    expect(p.shapes[1]).toMatchObject({ x: 160, width: 40 });
    expect(p.box).toEqual({ x: 10, y: 0, width: 190, height: 70 });
  });

  it.each([[undefined], [[]], [{ elements: 1 }]])("an empty board from %j", (elements) => {
    expect(boardPreview(elements)).toMatchObject({ figures: 0, arrows: 0, box: null });
  });
});
