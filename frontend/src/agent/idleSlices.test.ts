import { describe, expect, it } from "vitest";
import { inIdleSlices } from "./idleSlices";

describe("work in idle slices", () => {
  it.each([
    // cost of each use in ms → uses run per quiet moment
    { cost: 3, uses: 7, slices: [3, 3, 1] },
    { cost: 0, uses: 5, slices: [5] },
    { cost: 20, uses: 2, slices: [1, 1] },
  ])("uses costing $cost ms run $slices a moment, in order, none before the first", ({ cost, uses, slices }) => {
    let clock = 0;
    const ran: number[] = [];
    const moments: Array<() => void> = [];
    inIdleSlices(Array.from({ length: uses }, (_, i) => () => { ran.push(i); clock += cost; }), (fn) => moments.push(fn), () => clock);
    expect(ran).toEqual([]);
    const perMoment: number[] = [];
    while (moments.length) {
      const before = ran.length;
      moments.shift()!();
      perMoment.push(ran.length - before);
    }
    expect(perMoment).toEqual(slices);
    expect(ran).toEqual([...Array(uses).keys()]);
  });
});
