// Split-pane trees: a leaf holds one pane id, a split divides its area
// between `a` and `b` by `ratio`. Functions here return new trees.

export type Dir = "row" | "col";
export type PaneTree = { t: "leaf"; id: number } | { t: "split"; dir: Dir; ratio: number; a: PaneTree; b: PaneTree };

export const MIN_RATIO = 0.15;
export const MAX_RATIO = 0.85;

export function clampRatio(r: number): number {
  if (!Number.isFinite(r)) return 0.5;
  return Math.min(MAX_RATIO, Math.max(MIN_RATIO, r));
}

export function leaf(id: number): PaneTree {
  return { t: "leaf", id };
}

// Pane ids in left-to-right (top-to-bottom) order.
export function paneIds(tree: PaneTree): number[] {
  return tree.t === "leaf" ? [tree.id] : [...paneIds(tree.a), ...paneIds(tree.b)];
}

export function contains(tree: PaneTree, id: number): boolean {
  return tree.t === "leaf" ? tree.id === id : contains(tree.a, id) || contains(tree.b, id);
}

// The leaf `id` becomes a split of itself (a) and the new pane (b).
export function splitLeaf(tree: PaneTree, id: number, dir: Dir, newId: number): PaneTree {
  if (tree.t === "leaf") {
    return tree.id === id ? { t: "split", dir, ratio: 0.5, a: tree, b: leaf(newId) } : tree;
  }
  return { ...tree, a: splitLeaf(tree.a, id, dir, newId), b: splitLeaf(tree.b, id, dir, newId) };
}

// Removes the leaf; a split left with one side becomes that side. Null when
// nothing remains.
export function removeLeaf(tree: PaneTree, id: number): PaneTree | null {
  if (tree.t === "leaf") return tree.id === id ? null : tree;
  const a = removeLeaf(tree.a, id);
  const b = removeLeaf(tree.b, id);
  if (!a) return b;
  if (!b) return a;
  return a === tree.a && b === tree.b ? tree : { ...tree, a, b };
}

// A split is named by its path from the root: "a"/"b" steps, "" for the root.
export function setRatio(tree: PaneTree, path: string, ratio: number): PaneTree {
  if (tree.t === "leaf") return tree;
  if (path === "") return { ...tree, ratio: clampRatio(ratio) };
  const side = path[0] as "a" | "b";
  return { ...tree, [side]: setRatio(tree[side], path.slice(1), ratio) };
}

export type Rect = { x: number; y: number; w: number; h: number };
export type LeafBox = { id: number } & Rect;
// `area` is the split's own area; the gutter lies on its dividing line.
export type GutterBox = { path: string; dir: Dir; ratio: number; area: Rect };

// Lays the tree out in percentages of the work area.
export function layout(tree: PaneTree): { leaves: LeafBox[]; gutters: GutterBox[] } {
  const leaves: LeafBox[] = [];
  const gutters: GutterBox[] = [];
  const walk = (t: PaneTree, r: Rect, path: string) => {
    if (t.t === "leaf") {
      leaves.push({ id: t.id, ...r });
      return;
    }
    gutters.push({ path, dir: t.dir, ratio: t.ratio, area: r });
    if (t.dir === "row") {
      const wa = r.w * t.ratio;
      walk(t.a, { x: r.x, y: r.y, w: wa, h: r.h }, path + "a");
      walk(t.b, { x: r.x + wa, y: r.y, w: r.w - wa, h: r.h }, path + "b");
    } else {
      const ha = r.h * t.ratio;
      walk(t.a, { x: r.x, y: r.y, w: r.w, h: ha }, path + "a");
      walk(t.b, { x: r.x, y: r.y + ha, w: r.w, h: r.h - ha }, path + "b");
    }
  };
  walk(tree, { x: 0, y: 0, w: 100, h: 100 }, "");
  return { leaves, gutters };
}

// The ratio a pointer at (px, py) gives a split drawn in `box` (pixels).
export function ratioAt(dir: Dir, box: { left: number; top: number; width: number; height: number }, px: number, py: number): number {
  const r = dir === "row" ? (px - box.left) / box.width : (py - box.top) / box.height;
  return clampRatio(r);
}

// The least size of a pane in pixels: its head (title, split, detach and close buttons) and a few
// lines of terminal still fit.
export const MIN_PANE_W = 200;
export const MIN_PANE_H = 100;

export type Size = { w: number; h: number };

// The least size a subtree needs: panes side by side add up, stacked ones take the widest.
function least(t: PaneTree): Size {
  if (t.t === "leaf") return { w: MIN_PANE_W, h: MIN_PANE_H };
  const a = least(t.a);
  const b = least(t.b);
  return t.dir === "row" ? { w: a.w + b.w, h: Math.max(a.h, b.h) } : { w: Math.max(a.w, b.w), h: a.h + b.h };
}

// Whether the pane `id`, laid out in a work area of `area` pixels, can be halved in `dir` with
// both halves at least the least pane size. An area not measured yet refuses nothing.
export function roomToSplit(tree: PaneTree, id: number, dir: Dir, area: Size): boolean {
  if (area.w <= 0 || area.h <= 0) return true;
  const box = layout(tree).leaves.find((l) => l.id === id);
  if (!box) return false;
  return dir === "row" ? (box.w / 100) * area.w >= 2 * MIN_PANE_W : (box.h / 100) * area.h >= 2 * MIN_PANE_H;
}

// `ratio` for the split at `path`, kept where neither side gets below the least size of its panes
// (in a work area of `area` pixels) and within the ratio's own bounds. Where the split has no room
// for both sides at all, its ratio stays as it is.
export function fitRatio(tree: PaneTree, path: string, ratio: number, area: Size): number {
  const g = layout(tree).gutters.find((x) => x.path === path);
  let t = tree;
  for (const side of path) if (t.t === "split") t = t[side as "a" | "b"];
  if (!g || t.t !== "split") return clampRatio(ratio);
  const span = g.dir === "row" ? (g.area.w / 100) * area.w : (g.area.h / 100) * area.h;
  if (span <= 0) return clampRatio(ratio);
  const need = (s: PaneTree) => (g.dir === "row" ? least(s).w : least(s).h);
  const lo = Math.max(MIN_RATIO, need(t.a) / span);
  const hi = Math.min(MAX_RATIO, 1 - need(t.b) / span);
  if (lo > hi) return t.ratio;
  return Math.min(hi, Math.max(lo, Number.isFinite(ratio) ? ratio : 0.5));
}
