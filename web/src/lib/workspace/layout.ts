// Layouts: the stored form of a workspace (tabs and their split trees), and
// the plan for opening one again with fresh connections.

import type { Session } from "../ipc/types";
import { kindOf } from "../connections/vocab";
import { clampRatio, type Dir, type PaneTree } from "./panetree";
import type { Pane, PaneKind, PaneSpec, Tab } from "./pane";
import { mark } from "../i18n/tr.svelte";

export type LayoutPane = {
  kind: string;
  sessionId: string | null;
  title: string;
  env: string;
  sftp: boolean;
  ftpTls: string | null;
};
export type LayoutNode = { t: "leaf"; pane: LayoutPane } | { t: "split"; dir: Dir; ratio: number; a: LayoutNode; b: LayoutNode };
export type LayoutValue = { v: 1; groups: { root: LayoutNode }[]; active: number };

// What the back end keeps at most, as compact JSON text.
export const LAYOUT_MAX_BYTES = 65536;
export const MAX_TABS = 12;
export const MAX_DEPTH = 12;
export const MAX_PANES = 25;
const PANE_KINDS = ["local", "ssh", "telnet", "serial", "mosh", "ftp"];

export function layoutPane(p: Pane): LayoutPane {
  return { kind: p.kind, sessionId: p.sessionId ?? null, title: p.title, env: p.env || "", sftp: !!p.sftp, ftpTls: p.ftpTls ?? null };
}

function storeNode(tree: PaneTree, pane: (id: number) => Pane | undefined): LayoutNode | null {
  if (tree.t === "leaf") {
    const p = pane(tree.id);
    if (!p || p.kind === "home") return null;
    return { t: "leaf", pane: layoutPane(p) };
  }
  const a = storeNode(tree.a, pane);
  const b = storeNode(tree.b, pane);
  if (a && b) return { t: "split", dir: tree.dir, ratio: tree.ratio, a, b };
  return a ?? b;
}

export function storeWorkspace(tabs: Tab[], pane: (id: number) => Pane | undefined, activeTab: Tab | undefined): LayoutValue {
  const groups: { root: LayoutNode }[] = [];
  let active = 0;
  for (const tab of tabs) {
    const root = storeNode(tab.root, pane);
    if (!root) continue;
    if (tab === activeTab) active = groups.length;
    groups.push({ root });
  }
  return { v: 1, groups, active };
}

export function layoutBytes(value: unknown): number {
  return new TextEncoder().encode(JSON.stringify(value)).length;
}

// A tree of new panes still to be made.
export type PlanTree = { t: "leaf"; spec: PaneSpec } | { t: "split"; dir: Dir; ratio: number; a: PlanTree; b: PlanTree };
export type LayoutPlan = { tabs: PlanTree[]; active: number; opened: number; skipped: number };

const isObj = (v: unknown): v is Record<string, unknown> => typeof v === "object" && v !== null && !Array.isArray(v);

export function planLayout(value: unknown, sessions: Session[], spec: (s: Session) => PaneSpec, local: () => PaneSpec): LayoutPlan {
  const plan: LayoutPlan = { tabs: [], active: 0, opened: 0, skipped: 0 };
  const groups = isObj(value) && Array.isArray(value.groups) ? value.groups.slice(0, MAX_TABS) : [];

  const read = (node: unknown, depth: number): PlanTree | null => {
    if (depth > MAX_DEPTH || !isObj(node)) return null;
    if (node.t === "leaf") {
      if (plan.opened >= MAX_PANES) return null;
      const p = isObj(node.pane) ? node.pane : {};
      const kind = typeof p.kind === "string" ? p.kind : "";
      if (!PANE_KINDS.includes(kind)) return null;
      let made: PaneSpec;
      if (kind === "local") made = local();
      else {
        const s = sessions.find((x) => x.id === p.sessionId);
        if (!s) {
          plan.skipped++;
          return null;
        }
        made = spec(s);
        // the stored kind decides only which leaves open; the pane is what the connection is now
        if (kindOf(s) === "vnc" || kindOf(s) === "rdp") return null;
      }
      plan.opened++;
      return { t: "leaf", spec: made };
    }
    if (node.t === "split" && (node.dir === "row" || node.dir === "col")) {
      const ratio = typeof node.ratio === "number" ? clampRatio(node.ratio) : 0.5;
      const a = read(node.a, depth + 1);
      const b = read(node.b, depth + 1);
      if (a && b) return { t: "split", dir: node.dir, ratio, a, b };
      return a ?? b;
    }
    return null;
  };

  for (const g of groups) {
    const tree = isObj(g) ? read(g.root, 0) : null;
    if (tree) plan.tabs.push(tree);
  }
  plan.active = isObj(value) && typeof value.active === "number" && Number.isFinite(value.active) ? Math.trunc(value.active) : 0;
  return plan;
}

// What a stored leaf opens: every local shell is alike, a connection is its saved connection.
const leafKey = (pane: unknown): string => {
  const p = isObj(pane) ? pane : {};
  return p.kind === "local" ? "local" : `${String(p.kind)}\n${String(p.sessionId)}`;
};

// The part of a stored layout that is not open already: each open pane stands for one stored leaf
// of the same kind and connection, taken in tab order, and a split that loses a side is its other
// side, as in storing. The stored active tab keeps its place among the tabs that are left.
export function notOpen(value: unknown, open: LayoutValue): unknown {
  if (!isObj(value) || !Array.isArray(value.groups)) return value;
  const have = new Map<string, number>();
  const count = (node: LayoutNode) => {
    if (node.t === "leaf") have.set(leafKey(node.pane), (have.get(leafKey(node.pane)) ?? 0) + 1);
    else (count(node.a), count(node.b));
  };
  for (const g of open.groups) count(g.root);
  const left = (node: unknown, depth: number): unknown => {
    if (depth > MAX_DEPTH || !isObj(node)) return node;
    if (node.t === "leaf") {
      const k = leafKey(node.pane);
      const n = have.get(k) ?? 0;
      if (!n) return node;
      have.set(k, n - 1);
      return null;
    }
    if (node.t !== "split") return node;
    const a = left(node.a, depth + 1);
    const b = left(node.b, depth + 1);
    return a && b ? { ...node, a, b } : (a ?? b);
  };
  const active = typeof value.active === "number" && Number.isFinite(value.active) ? Math.trunc(value.active) : 0;
  const groups: unknown[] = [];
  let at = 0;
  value.groups.slice(0, MAX_TABS).forEach((g, i) => {
    const root = isObj(g) ? left(g.root, 0) : null;
    if (!root) return;
    if (i < active) at++;
    groups.push({ ...(g as object), root });
  });
  return { ...value, groups, active: at };
}

export function isPaneKind(k: string): k is PaneKind {
  return PANE_KINDS.includes(k);
}

// "1 session in this layout no longer exists and was skipped."
export function skippedSentence(n: number): { text: string; params: { n: number } } {
  return n === 1
    ? { text: mark("{n} session in this layout no longer exists and was skipped."), params: { n } }
    : { text: mark("{n} sessions in this layout no longer exist and were skipped."), params: { n } };
}
