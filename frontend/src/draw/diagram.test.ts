import { describe, expect, it } from "vitest";
import { boardBounds, diagramElements, type BoardElement } from "./diagram";

const ids = () => {
  let n = 0;
  return () => "e" + ++n;
};

type Box = { id: string; x: number; y: number; width: number; height: number; text: string };
const boxes = (elements: BoardElement[]) => elements.filter((e) => e.type !== "arrow") as unknown as Box[];
const arrows = (elements: BoardElement[]) => elements.filter((e) => e.type === "arrow");
const byText = (elements: BoardElement[], text: string) => boxes(elements).find((b) => b.text === text) as Box;
const overlap = (a: Box, b: Box) => a.x < b.x + b.width && b.x < a.x + a.width && a.y < b.y + b.height && b.y < a.y + a.height;

describe("diagram input checks", () => {
  it.each([
    [{ nodes: [] }, "Нужен хотя бы один узел в nodes."],
    [{}, "Нужен хотя бы один узел в nodes."],
    [{ nodes: "a, b" }, "Нужен хотя бы один узел в nodes."],
    [{ nodes: [{ id: "a" }, { id: "a" }] }, "Узел «a» повторяется в nodes — у каждого узла свой id."],
    [{ nodes: [null] }, "Узел 1 в nodes должен быть объектом {id, label}."],
    [{ nodes: Array.from({ length: 201 }, (_, i) => ({ id: "n" + i })) }, "Слишком много узлов: не больше 200 за один вызов."],
    [{ nodes: [{ id: "a" }], edges: { from: "a", to: "a" } }, "edges должен быть списком связей {from, to}."],
    [{ nodes: [{ id: "a" }], edges: [{ from: "a" }] }, "У связи 1 нужны from и to — id узлов из nodes."],
    [{ nodes: [{ id: "a" }], edges: [{ from: "a", to: "b" }] }, "Связь ссылается на неизвестный узел «b» — укажи id из nodes."],
    [{ nodes: [{ id: "a" }], direction: "up" }, "direction: down или right."],
  ])("%j is refused", (input, text) => {
    expect(diagramElements(input, ids())).toBe(text);
  });
});

describe("diagram layout", () => {
  const flow = {
    nodes: [{ id: "a", label: "Начало" }, { id: "b", label: "Проверка", shape: "diamond" }, { id: "c", label: "Да" }, { id: "d", label: "Нет" }, "Итог"],
    edges: [{ from: "a", to: "b" }, { from: "b", to: "c", label: "да" }, { source: "b", target: "d" }, { from: "c", to: "Итог" }, { from: "d", to: "Итог" }],
  };

  it.each([["down" as const], ["right" as const]])("lays a flow out in layers along the links (%s)", (direction) => {
    const d = diagramElements({ ...flow, direction }, ids());
    if (typeof d === "string") throw new Error(d);
    expect([d.nodes, d.edges]).toEqual([5, 5]);
    const along = (b: Box) => (direction === "down" ? b.y : b.x);
    const [a, b, c, dd, end] = ["Начало", "Проверка", "Да", "Нет", "Итог"].map((t) => byText(d.elements, t));
    expect(along(a)).toBeLessThan(along(b));
    expect(along(b)).toBeLessThan(along(c));
    expect(along(c)).toBe(along(dd));
    expect(along(dd)).toBeLessThan(along(end));
    const all = boxes(d.elements);
    for (const [i, x] of all.entries()) for (const y of all.slice(i + 1)) expect(overlap(x, y), x.text + " / " + y.text).toBe(false);
    expect(all.find((x) => x.text === "Проверка")).toMatchObject({ type: "diamond" });
    // each arrow is bound to its two boxes and runs from one's edge to the other's
    const link = arrows(d.elements).find((e) => e.text === "да") as Record<string, any>;
    expect(link.startBinding.elementId).toBe(b.id);
    expect(link.endBinding.elementId).toBe(c.id);
    const [dx, dy] = link.points[1];
    if (direction === "down") {
      expect([link.x, link.y]).toEqual([b.x + b.width / 2, b.y + b.height]);
      expect([link.x + dx, link.y + dy]).toEqual([c.x + c.width / 2, c.y]);
    } else {
      expect([link.x, link.y]).toEqual([b.x + b.width, b.y + b.height / 2]);
      expect([link.x + dx, link.y + dy]).toEqual([c.x, c.y + c.height / 2]);
    }
    expect(new Set(d.elements.map((e) => e.id)).size).toBe(d.elements.length);
  });

  it("places a cycle and a self-link without looping", () => {
    const d = diagramElements({ nodes: ["x", "y", "z"], edges: [{ from: "x", to: "y" }, { from: "y", to: "z" }, { from: "z", to: "x" }, { from: "y", to: "y" }] }, ids());
    if (typeof d === "string") throw new Error(d);
    expect(boxes(d.elements).map((b) => b.y)).toEqual([...boxes(d.elements).map((b) => b.y)].sort((p, q) => p - q));
    expect(arrows(d.elements)).toHaveLength(4);
  });

  it("goes to the right of what a board already holds", () => {
    const existing = [
      { id: "old1", type: "rectangle", x: -50, y: 40, width: 300, height: 100 },
      { id: "old2", type: "arrow", x: 400, y: 500, width: -100, height: 20 },
      { id: "gone", type: "rectangle", x: 5000, y: 0, width: 10, height: 10, isDeleted: true },
    ];
    expect(boardBounds(existing)).toEqual({ left: -50, top: 40, right: 400, bottom: 520 });
    const d = diagramElements({ nodes: ["a", "b"], edges: [{ from: "a", to: "b" }] }, ids(), existing);
    if (typeof d === "string") throw new Error(d);
    expect(Math.min(...d.elements.map((e) => e.x as number))).toBeGreaterThan(400);
    expect(Math.min(...boxes(d.elements).map((b) => b.y))).toBe(40);
  });
});
