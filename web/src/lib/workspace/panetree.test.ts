import { describe, expect, test } from "vitest";
import { MIN_PANE_H, MIN_PANE_W, fitRatio, layout, leaf, paneIds, ratioAt, removeLeaf, roomToSplit, setRatio, splitLeaf, type PaneTree } from "./panetree";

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

  // Three panes: 1 on the left half, 2 over 3 on the right half.
  const three = splitLeaf(splitLeaf(leaf(1), 1, "row", 2), 2, "col", 3);

  test.each<[string, PaneTree, number, "row" | "col", { w: number; h: number }, boolean]>([
    ["a wide pane splits right", leaf(1), 1, "row", { w: 2 * MIN_PANE_W, h: 300 }, true],
    ["a pane narrower than two least widths does not", leaf(1), 1, "row", { w: 2 * MIN_PANE_W - 1, h: 300 }, false],
    ["a low pane does not split down", leaf(1), 1, "col", { w: 1000, h: 2 * MIN_PANE_H - 1 }, false],
    ["a half that is wide enough splits again", three, 1, "row", { w: 4 * MIN_PANE_W, h: 300 }, true],
    ["a quarter of the height is measured, not the area", three, 3, "col", { w: 1000, h: 3 * MIN_PANE_H }, false],
    ["an area not measured yet refuses nothing", leaf(1), 1, "row", { w: 0, h: 0 }, true],
    ["an unknown pane is not split", leaf(1), 9, "row", { w: 1000, h: 1000 }, false],
  ])("%s", (_name, tree, id, dir, area, want) => {
    expect(roomToSplit(tree, id, dir, area)).toBe(want);
  });

  test.each<[string, string, number, { w: number; h: number }, number]>([
    ["a drag within bounds keeps its ratio", "", 0.4, { w: 1000, h: 600 }, 0.4],
    ["the left pane keeps its least width", "", 0.16, { w: 1000, h: 600 }, MIN_PANE_W / 1000],
    ["the right side keeps room for its stacked panes' least width", "", 0.84, { w: 1000, h: 600 }, 1 - MIN_PANE_W / 1000],
    ["the stacked split keeps the lower pane's least height", "b", 0.9, { w: 1000, h: 400 }, 1 - MIN_PANE_H / 400],
    ["a split with no room for both sides stays where it is", "b", 0.2, { w: 1000, h: 150 }, 0.5],
    ["a large area still keeps the ratio's own bounds", "", 0.01, { w: 10000, h: 600 }, 0.15],
  ])("%s", (_name, path, r, area, want) => {
    expect(fitRatio(three, path, r, area)).toBeCloseTo(want);
  });
});
