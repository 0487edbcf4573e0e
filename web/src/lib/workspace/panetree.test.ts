import { describe, expect, test } from "vitest";
import { layout, leaf, paneIds, ratioAt, removeLeaf, setRatio, splitLeaf, type PaneTree } from "./panetree";

const round = (n: number) => Math.round(n * 100) / 100;

describe("pane tree", () => {
  test.each<[string, (t: PaneTree) => PaneTree | null, number[]]>([
    ["split right", (t) => splitLeaf(t, 1, "row", 2), [1, 2]],
    ["split an unknown leaf changes nothing", (t) => splitLeaf(t, 9, "row", 2), [1]],
    ["split twice nests", (t) => splitLeaf(splitLeaf(t, 1, "row", 2), 2, "row", 3), [1, 2, 3]],
    ["split the first of two puts the new pane between", (t) => splitLeaf(splitLeaf(t, 1, "row", 2), 1, "col", 3), [1, 3, 2]],
    ["close one side leaves the sibling whole", (t) => removeLeaf(splitLeaf(t, 1, "row", 2), 1), [2]],
    ["close the last pane empties the tree", (t) => removeLeaf(t, 1), []],
    ["close a middle pane keeps order", (t) => removeLeaf(splitLeaf(splitLeaf(t, 1, "row", 2), 2, "col", 3), 2), [1, 3]],
  ])("%s", (_name, op, ids) => {
    const out = op(leaf(1));
    expect(out ? paneIds(out) : []).toEqual(ids);
  });

  test("a closed pane's sibling split takes its parent's place", () => {
    const t = removeLeaf(splitLeaf(splitLeaf(leaf(1), 1, "row", 2), 2, "col", 3), 1)!;
    expect(t).toEqual({ t: "split", dir: "col", ratio: 0.5, a: leaf(2), b: leaf(3) });
  });

  test("splitting twice in one direction gives 50 %, 25 %, 25 %", () => {
    const t = splitLeaf(splitLeaf(leaf(1), 1, "row", 2), 2, "row", 3);
    expect(layout(t).leaves.map((l) => [l.id, round(l.x), round(l.w), l.h])).toEqual([
      [1, 0, 50, 100],
      [2, 50, 25, 100],
      [3, 75, 25, 100],
    ]);
  });

  test("column splits divide the height and report their gutters by path", () => {
    const t = setRatio(splitLeaf(splitLeaf(leaf(1), 1, "col", 2), 2, "row", 3), "", 0.3);
    const { leaves, gutters } = layout(t);
    expect(leaves.map((l) => [l.id, round(l.x), round(l.y), round(l.w), round(l.h)])).toEqual([
      [1, 0, 0, 100, 30],
      [2, 0, 30, 50, 70],
      [3, 50, 30, 50, 70],
    ]);
    expect(gutters.map((g) => [g.path, g.dir, g.ratio])).toEqual([
      ["", "col", 0.3],
      ["b", "row", 0.5],
    ]);
  });

  test.each([
    [0.05, 0.15],
    [0.95, 0.85],
    [0.4, 0.4],
    [Number.NaN, 0.5],
  ])("ratio %d is clamped to %d", (r, want) => {
    const t = setRatio(splitLeaf(leaf(1), 1, "row", 2), "", r);
    expect(t.t === "split" && t.ratio).toBe(want);
  });

  test.each([
    ["row", 150, 0, 0.5],
    ["row", 100, 0, 0.15],
    ["col", 0, 290, 0.85],
    ["col", 0, 125, 0.25],
  ] as const)("pointer in a %s split at (%d, %d) gives %d", (dir, x, y, want) => {
    expect(ratioAt(dir, { left: 100, top: 100, width: 100, height: 100 }, x, y)).toBeCloseTo(want);
  });
});
