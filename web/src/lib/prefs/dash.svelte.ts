// How Home and the sidebar list the saved connections.

import { prefsChanged } from "./changes";
import { isObject, readJson, writeJson } from "./storage";

export type DashView = "list" | "cards" | "details";
export type DashGroupBy = "group" | "kind" | "none";
export type DashSort = "name" | "host" | "added" | "used";

export type DashShape = {
  view: DashView;
  groupBy: DashGroupBy;
  sort: DashSort;
  dir: 1 | -1;
  status: boolean;
  identify: boolean;
  collapsed: Record<string, true>;
  sideCollapsed: Record<string, true>;
};

export const DashPrefs: DashShape = $state({
  view: "cards",
  groupBy: "group",
  sort: "name",
  dir: 1,
  status: true,
  identify: true,
  collapsed: {},
  sideCollapsed: {},
});

const VIEWS = ["list", "cards", "details"];
const GROUPINGS = ["group", "kind", "none"];
const SORTS = ["name", "host", "added", "used"];

// The members of `src` that are valid dash options (collapse maps excluded).
export function checkDash(src: unknown): Partial<DashShape> {
  const out: Partial<DashShape> = {};
  if (!isObject(src)) return out;
  if (typeof src.view === "string" && VIEWS.includes(src.view)) out.view = src.view as DashView;
  if (typeof src.groupBy === "string" && GROUPINGS.includes(src.groupBy)) out.groupBy = src.groupBy as DashGroupBy;
  if (typeof src.sort === "string" && SORTS.includes(src.sort)) out.sort = src.sort as DashSort;
  if (src.dir === 1 || src.dir === -1) out.dir = src.dir;
  if (typeof src.status === "boolean") out.status = src.status;
  if (typeof src.identify === "boolean") out.identify = src.identify;
  return out;
}

function trueKeys(v: unknown): Record<string, true> {
  const out: Record<string, true> = {};
  if (isObject(v)) for (const [k, x] of Object.entries(v)) if (x === true) out[k] = true;
  return out;
}

export function readDash(src: unknown): Partial<DashShape> {
  const out = checkDash(src);
  if (!isObject(src)) return out;
  out.collapsed = trueKeys(src.collapsed);
  out.sideCollapsed = trueKeys(isObject(src.sideCollapsed) ? src.sideCollapsed : src.collapsed);
  return out;
}

export function loadDash(): void {
  Object.assign(DashPrefs, readDash(readJson("dash")));
}

export function saveDash(patch: Partial<DashShape>): void {
  Object.assign(DashPrefs, patch);
  const snap = $state.snapshot(DashPrefs);
  writeJson("dash", { ...snap, collapsed: { ...snap.collapsed }, sideCollapsed: { ...snap.sideCollapsed } });
  const keys = Object.keys(patch);
  if (keys.some((k) => k !== "collapsed" && k !== "sideCollapsed")) prefsChanged();
}

export function toggleCollapsed(key: string, where: "home" | "side"): void {
  const field = where === "side" ? "sideCollapsed" : "collapsed";
  const next = { ...DashPrefs[field] };
  if (next[key]) delete next[key];
  else next[key] = true;
  saveDash({ [field]: next });
}
