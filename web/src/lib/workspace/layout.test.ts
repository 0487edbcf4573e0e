import { describe, expect, test } from "vitest";
import { LAYOUT_MAX_BYTES, layoutBytes, notOpen, planLayout, skippedSentence, storeWorkspace, type LayoutValue, type PlanTree } from "./layout";
import { Workspace, savedPaneSpec } from "./workspace.svelte";
import { paneIds } from "./panetree";
import type { Session } from "../ipc/types";

const tr = (t: string, p?: Record<string, unknown>) => t.replace(/\{(\w+)\}/g, (_m, k) => String(p?.[k]));
const ws = () => new Workspace({ termClose: async () => null, confirm: async () => true, confirmClose: () => false, tr });
const web: Session = { id: "s1", name: "web", host: "h", port: 22, user: "", kind: "ssh", env: "production" };
const db: Session = { id: "s2", name: "db", host: "d", port: 23, user: "", kind: "telnet" };
const local = () => ws().localSpec();
const plan = (v: unknown, sessions: Session[] = [web, db]) => planLayout(v, sessions, savedPaneSpec, local);
const leafOf = (kind: string, sessionId: string | null = null) => ({ t: "leaf", pane: { kind, sessionId, title: "old title", env: "", sftp: false, ftpTls: null } });
const split = (a: unknown, b: unknown, ratio: unknown = 0.5, dir = "row") => ({ t: "split", dir, ratio, a, b });
const shape = (t: PlanTree): unknown => (t.t === "leaf" ? t.spec.title : [t.dir, t.ratio, shape(t.a), shape(t.b)]);

describe("storing the workspace", () => {
  test("Home leaves vanish, splits that lose a side collapse, active counts stored tabs only", () => {
    const w = ws();
    w.openSaved(web);
    w.split("col");
    w.newLocal();
    w.focus(1);
    const v = storeWorkspace(w.tabs, (id) => w.pane(id), w.activeTab);
    expect(v.v).toBe(1);
    expect(v.active).toBe(0);
    expect(v.groups.map((g) => g.root.t)).toEqual(["split", "leaf"]);
    const root = v.groups[0].root as Extract<typeof v.groups[0]["root"], { t: "split" }>;
    expect([root.dir, root.ratio]).toEqual(["col", 0.5]);
    expect(root.a).toEqual({ t: "leaf", pane: { kind: "ssh", sessionId: "s1", title: "web", env: "production", sftp: true, ftpTls: null } });
    expect(v.groups[1].root).toEqual({ t: "leaf", pane: { kind: "local", sessionId: null, title: "Local shell", env: "", sftp: false, ftpTls: null } });
  });

  test("a workspace with only Home stores no tabs; the size is measured as the back end counts it", () => {
    const w = ws();
    expect(storeWorkspace(w.tabs, (id) => w.pane(id), w.activeTab)).toEqual({ v: 1, groups: [], active: 0 });
    expect(layoutBytes({ a: "é" })).toBe(10);
    expect(LAYOUT_MAX_BYTES).toBe(65536);
  });
});

describe("opening a layout value", () => {
  test.each<[string, unknown, { tabs: unknown[]; opened: number; skipped: number }]>([
    ["not an object", "x", { tabs: [], opened: 0, skipped: 0 }],
    ["groups not an array", { groups: {} }, { tabs: [], opened: 0, skipped: 0 }],
    ["fresh titles, not the stored ones", { groups: [{ root: leafOf("ssh", "s1") }, { root: leafOf("local") }] }, { tabs: ["web", "Local shell"], opened: 2, skipped: 0 }],
    ["a deleted connection is skipped and counted", { groups: [{ root: leafOf("ssh", "gone") }] }, { tabs: [], opened: 0, skipped: 1 }],
    ["unknown kinds and Home yield nothing, uncounted", { groups: [{ root: leafOf("home") }, { root: leafOf("vnc", "s1") }] }, { tabs: [], opened: 0, skipped: 0 }],
    ["ratio 0.95 opens at 0.85", { groups: [{ root: split(leafOf("local"), leafOf("ssh", "s1"), 0.95) }] }, { tabs: [["row", 0.85, "Local shell", "web"]], opened: 2, skipped: 0 }],
    ["ratio 0.05 opens at 0.15", { groups: [{ root: split(leafOf("local"), leafOf("local"), 0.05, "col") }] }, { tabs: [["col", 0.15, "Local shell", "Local shell"]], opened: 2, skipped: 0 }],
    ["ratio \"x\" opens at 0.5", { groups: [{ root: split(leafOf("local"), leafOf("local"), "x") }] }, { tabs: [["row", 0.5, "Local shell", "Local shell"]], opened: 2, skipped: 0 }],
    ["a split with a bad direction yields nothing", { groups: [{ root: split(leafOf("local"), leafOf("local"), 0.5, "diag") }] }, { tabs: [], opened: 0, skipped: 0 }],
    ["a side that is gone leaves the other alone", { groups: [{ root: split(leafOf("ssh", "gone"), leafOf("telnet", "s2")) }] }, { tabs: ["db"], opened: 1, skipped: 1 }],
  ])("%s", (_name, value, want) => {
    const p = plan(value);
    expect({ tabs: p.tabs.map(shape), opened: p.opened, skipped: p.skipped }).toEqual(want);
  });

  test("limits: 12 tabs, 25 panes, 12 levels", () => {
    const many = { groups: Array.from({ length: 30 }, () => ({ root: leafOf("ssh", "s1") })) };
    expect(plan(many).tabs.length).toBe(12);
    const ten = () => Array.from({ length: 9 }).reduce((acc: unknown) => split(acc, leafOf("ssh", "s1")), leafOf("ssh", "s1"));
    const thirty = { groups: [{ root: ten() }, { root: ten() }, { root: ten() }] };
    expect(plan(thirty).opened).toBe(25);
    // leaves past the limit are neither opened nor counted as skipped
    const after = { groups: [...Array.from({ length: 12 }, () => ({ root: split(split(leafOf("local"), leafOf("local")), leafOf("local")) }))] };
    expect(plan(after).opened).toBe(25);
    const chain = (depth: number): unknown => (depth === 0 ? leafOf("local") : split(chain(depth - 1), leafOf("ssh", "gone")));
    expect(plan({ groups: [{ root: chain(12) }] }).opened).toBe(1);
    expect(plan({ groups: [{ root: chain(13) }] }).opened).toBe(0);
  });

  test("opened into the workspace: new tabs at the end, stored active tab active (capped), focus on the first pane", () => {
    const w = ws();
    w.newLocal();
    const p = plan({ groups: [{ root: leafOf("local") }, { root: split(leafOf("ssh", "s1"), leafOf("telnet", "s2")) }], active: 1 });
    w.openPlan(p);
    expect(w.tabs.map((t) => paneIds(t.root))).toEqual([[0], [1], [2], [3, 4]]);
    expect(w.active).toBe(3);
    w.openPlan(plan({ groups: [{ root: leafOf("local") }], active: 7 }));
    expect(w.active).toBe(5);
    w.openPlan(plan({ groups: [{ root: leafOf("local") }], active: "2" }));
    expect(w.active).toBe(6);
    w.openPlan(plan({ groups: [] }));
    expect(w.active).toBe(6);
  });

  test.each([
    [1, "1 session in this layout no longer exists and was skipped."],
    [3, "3 sessions in this layout no longer exist and were skipped."],
  ])("skipped sentence for %i", (n, text) => {
    const s = skippedSentence(n);
    expect(tr(s.text, s.params)).toBe(text);
  });
});

describe("what of a stored layout is not open", () => {
  const value = (groups: unknown[], active = 0) => ({ v: 1, groups: groups.map((root) => ({ root })), active });
  const opened = (...roots: unknown[]) => value(roots) as LayoutValue;
  test.each<[string, unknown, LayoutValue, unknown]>([
    ["all of it open: nothing", value([leafOf("local"), split(leafOf("ssh", "s1"), leafOf("telnet", "s2"))], 1), opened(leafOf("local"), split(leafOf("ssh", "s1"), leafOf("telnet", "s2"))), value([], 0)],
    ["open in another arrangement still counts", value([split(leafOf("ssh", "s1"), leafOf("local"))]), opened(leafOf("local"), leafOf("ssh", "s1")), value([], 0)],
    ["each open pane stands for one leaf: two local shells stored, one open", value([leafOf("local"), leafOf("local")]), opened(leafOf("local")), value([leafOf("local")])],
    ["a split that loses a side is its other side", value([split(leafOf("ssh", "s1"), leafOf("telnet", "s2"))]), opened(leafOf("ssh", "s1")), value([leafOf("telnet", "s2")])],
    ["another connection of the same kind is not the same", value([leafOf("ssh", "s1")]), opened(leafOf("ssh", "s9")), value([leafOf("ssh", "s1")])],
    ["the active tab keeps its place among those left", value([leafOf("local"), leafOf("ssh", "s1"), leafOf("telnet", "s2")], 2), opened(leafOf("ssh", "s1")), value([leafOf("local"), leafOf("telnet", "s2")], 1)],
    ["an active tab that is open already gives way to the next", value([leafOf("local"), leafOf("ssh", "s1"), leafOf("telnet", "s2")], 1), opened(leafOf("ssh", "s1")), value([leafOf("local"), leafOf("telnet", "s2")], 1)],
    ["nothing open: the whole of it", value([leafOf("local")]), opened(), value([leafOf("local")])],
    ["not a layout: as it is", "x", opened(leafOf("local")), "x"],
  ])("%s", (_name, stored, open, want) => {
    expect(notOpen(stored, open)).toEqual(want);
  });
});
