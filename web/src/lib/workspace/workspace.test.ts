import { describe, expect, test, vi } from "vitest";
import { Workspace, savedPaneSpec } from "./workspace.svelte";
import { paneIds } from "./panetree";
import type { Session } from "../ipc/types";
import { Channel } from "../ipc/backend";
import { FakeBackend } from "../testing/fakeBackend";
import { openTerminal, startupPlan } from "../terminal/open";

function ws(opts: { confirmClose?: boolean; answer?: boolean } = {}) {
  const closed: number[] = [];
  const asked: string[] = [];
  const said: string[] = [];
  const w = new Workspace({
    termClose: async (id) => closed.push(id),
    confirm: async (o) => {
      asked.push(o.title);
      return opts.answer ?? true;
    },
    confirmClose: () => opts.confirmClose ?? false,
    tr: (t, p) => t.replace(/\{(\w+)\}/g, (_m, k) => String(p?.[k])),
    say: (t) => said.push(t),
  });
  return { w, closed, asked, said };
}

const ssh: Session = { id: "s1", name: "web", host: "h", port: 22, user: "u", kind: "ssh", sftp: false, follow: true, env: "production", start_dir: "/srv", startup: "uptime" };

const shape = (w: Workspace) => ({
  tabs: w.tabs.map((t) => paneIds(t.root)),
  active: w.active,
});

describe("workspace operations", () => {
  test.each<[string, (w: Workspace) => void, { tabs: number[][]; active: number }]>([
    ["starts with Home", () => {}, { tabs: [[0]], active: 0 }],
    ["a local shell opens in a new active tab", (w) => w.newLocal(), { tabs: [[0], [1]], active: 1 }],
    ["Home cannot be split", (w) => w.split("row"), { tabs: [[0]], active: 0 }],
    ["split right puts the new pane after and focuses it", (w) => (w.newLocal(), w.split("row")), { tabs: [[0], [1, 2]], active: 2 }],
    ["closing the focused pane of a split focuses the first pane", (w) => (w.newLocal(), w.split("row"), w.closePane(2)), { tabs: [[0], [1]], active: 1 }],
    ["closing the last pane of the active tab activates the tab before", (w) => (w.newLocal(), w.newLocal(), w.closePane(2)), { tabs: [[0], [1]], active: 1 }],
    ["closing the first tab's pane activates Home", (w) => (w.newLocal(), w.newLocal(), w.focus(1), w.closePane(1)), { tabs: [[0], [2]], active: 0 }],
    ["closing a background pane keeps the active one", (w) => (w.newLocal(), w.split("col"), w.newLocal(), w.closePane(1)), { tabs: [[0], [2], [3]], active: 3 }],
    ["Home is never closed", (w) => w.closePane(0), { tabs: [[0]], active: 0 }],
    ["ids are not reused", (w) => (w.newLocal(), w.closePane(1), w.newLocal()), { tabs: [[0], [2]], active: 2 }],
    ["next pane cycles within the tab", (w) => (w.newLocal(), w.split("row"), w.split("row"), w.stepPane(1)), { tabs: [[0], [1, 2, 3]], active: 1 }],
    ["previous pane cycles backwards", (w) => (w.newLocal(), w.split("row"), w.focus(1), w.stepPane(-1)), { tabs: [[0], [1, 2]], active: 2 }],
    ["go to tab by index is cyclic", (w) => (w.newLocal(), w.newLocal(), w.gotoTab(4)), { tabs: [[0], [1], [2]], active: 1 }],
    ["next tab from the last wraps to Home", (w) => (w.newLocal(), w.stepTab(1)), { tabs: [[0], [1]], active: 0 }],
    ["a lock with closing keeps only Home", (w) => (w.newLocal(), w.split("row"), w.dropAllButHome()), { tabs: [[0]], active: 0 }],
  ])("%s", (_n, op, want) => {
    const { w } = ws();
    op(w);
    expect(shape(w)).toEqual(want);
  });

  test("a split copies the connection, not the terminal", () => {
    const { w } = ws();
    const p = w.openPane(savedPaneSpec(ssh));
    p.termId = 7;
    const q = w.split("col")!;
    expect(q).toMatchObject({ sessionId: "s1", kind: "ssh", env: "production", startDir: "/srv", startup: "uptime", follow: true, sftp: false });
    expect(q.termId).toBeUndefined();
  });

  test("a folder opened here: a new tab of the same connection whose terminal starts in it, nothing typed", async () => {
    const { w } = ws();
    const src = w.openPane(savedPaneSpec(ssh));
    for (const kind of ["ssh", "local"] as const) {
      const fake = new FakeBackend({ term_open_ssh: () => 5, term_open_local: () => 6 });
      const p = w.openHere({ ...src, kind }, "/srv/www");
      expect(p).toMatchObject({ sessionId: "s1", openDir: "/srv/www", startDir: "", startup: "" });
      expect(startupPlan(p).commands).toEqual([]);
      await openTerminal(p, 80, 24, new Channel(() => {}));
      expect(fake.called(`term_open_${kind}`)).toEqual([expect.objectContaining({ dir: "/srv/www", cols: 80, rows: 24 })]);
      FakeBackend.restore();
    }
  });

  test("a split of a folder tab carries its title and starts its own shell in that folder, with a mark of its own", async () => {
    const { w } = ws();
    const src = w.openPane(savedPaneSpec(ssh));
    const here = w.openHere(src, "/srv/www");
    const fake = new FakeBackend({ term_open_ssh: () => 5 });
    for (const dir of ["row", "col"] as const) {
      w.focus(here.id);
      const q = w.split(dir)!;
      expect(q).toMatchObject({ title: here.title, openDir: "/srv/www", startDir: "", startup: "" });
      expect(q.openMark).toMatch(/^[0-9a-z]{8,}$/i);
      expect(q.openMark).not.toBe(here.openMark);
      await openTerminal(q, 80, 24, new Channel(() => {}));
      expect(fake.called("term_open_ssh").at(-1)).toMatchObject({ dir: "/srv/www", mark: q.openMark });
    }
    FakeBackend.restore();
    // a split of a tab that opened no folder opens none either
    w.focus(src.id);
    expect(w.split("row")!.openDir).toBeUndefined();
  });

  test("a pane too small to halve is not split, and the person is told why; a drag keeps each pane's least size", () => {
    const { w, said } = ws();
    w.area = { w: 800, h: 300 };
    w.newLocal();
    w.split("row");
    w.split("row");
    expect(said).toEqual([]);
    const before = shape(w);
    expect(w.split("row")).toBeUndefined();
    expect(shape(w)).toEqual(before);
    expect(said).toEqual(["No room to split this pane right: each half would be narrower than 200 pixels."]);
    expect(w.split("col")).toBeDefined();
    expect(w.split("col")).toBeUndefined();
    expect(said[1]).toBe("No room to split this pane down: each half would be lower than 100 pixels.");
    const gid = w.activeTab.gid;
    w.setRatio(gid, "", 0.15);
    const root = w.activeTab.root;
    expect(root.t === "split" && root.ratio).toBe(0.25);
  });

  test("saved pane spec: SSH file panel on unless switched off; other kinds never", () => {
    expect(savedPaneSpec({ ...ssh, sftp: undefined })).toMatchObject({ kind: "ssh", sftp: true, follow: true });
    expect(savedPaneSpec({ ...ssh, kind: "telnet", sftp: true, follow: true })).toMatchObject({ kind: "telnet", sftp: false, follow: false });
    expect(savedPaneSpec({ ...ssh, kind: undefined })).toMatchObject({ kind: "ssh" });
  });

  test("going to a saved connection picks its last pane, else opens it", () => {
    const { w } = ws();
    w.openSaved(ssh);
    w.split("row");
    w.newLocal();
    w.activateSaved(ssh);
    expect(w.active).toBe(2);
    expect(w.activateSaved({ ...ssh, id: "other" })).toBe(true);
    expect(w.tabs).toHaveLength(4);
    expect(w.openSaved({ ...ssh, id: "d", kind: "vnc" })).toBe(false);
  });

  test("closing sends term_close unless the terminal is kept", () => {
    const { w, closed } = ws();
    const a = w.newLocal();
    a.termId = 11;
    const b = w.newLocal();
    b.termId = 12;
    w.closePane(a.id);
    w.closePane(b.id, true);
    expect(closed).toEqual([11]);
  });

  test.each([
    ["asks for a connected pane", { termId: 3 }, true, ["Close “Local shell”?"], [[0]]],
    ["does not ask for an ended pane", { termId: 3, ended: true }, true, [], [[0]]],
    ["does not ask while it is still connecting", {}, true, [], [[0]]],
    ["a no keeps the pane", { termId: 3 }, false, ["Close “Local shell”?"], [[0], [1]]],
  ])("closing a pane with confirm-close on %s", async (_n, state, answer, asked, tabs) => {
    const t = ws({ confirmClose: true, answer });
    Object.assign(t.w.newLocal(), state);
    await t.w.closePaneAsk(1);
    expect(t.asked).toEqual(asked);
    expect(shape(t.w).tabs).toEqual(tabs);
  });

  test("closing a tab counts its connected panes in the question", async () => {
    const t = ws({ confirmClose: true });
    t.w.newLocal().termId = 1;
    t.w.split("row")!.termId = 2;
    t.w.split("row");
    await t.w.closeTabAsk(1);
    expect(t.asked).toEqual(["Close this tab and its 2 panes?"]);
    expect(shape(t.w)).toEqual({ tabs: [[0]], active: 0 });
  });

  test("confirm-close off closes at once", async () => {
    const t = ws({ confirmClose: false });
    t.w.newLocal().termId = 1;
    const spy = vi.fn();
    await t.w.closeTabAsk(1).then(spy);
    expect(t.asked).toEqual([]);
    expect(t.w.tabs).toHaveLength(1);
  });
});

describe("pane handles", () => {
  test("a pane's handle goes with the pane, by close or by a lock that drops every session", () => {
    const { w } = ws();
    const handle = () => ({ write() {}, isReady: () => true, clear() {}, getText: () => "", cd: () => "" as const, why: () => "" as const, injectCwdHook() {}, hookNow() {}, takeWaitingLines: () => ({ jobs: [] }), giveBackLines() {}, letGo: async () => undefined, sent: async () => {}, settled: () => undefined, focus() {}, hasKeyboard: () => false, focusedHere: () => false });
    const a = w.newLocal();
    const b = w.split("row")!;
    w.setApi(a.id, handle());
    w.setApi(b.id, handle());
    w.closePane(b.id);
    expect([w.api(a.id) !== undefined, w.api(b.id)]).toEqual([true, undefined]);
    w.setApi(b.id, handle()); // a late handle of a pane already gone is not kept
    expect(w.api(b.id)).toBeUndefined();
    w.dropAllButHome();
    expect(w.api(a.id)).toBeUndefined();
  });
});

test("a reattached terminal opens in a new active tab that attaches to it", () => {
  const { w } = ws();
  w.newLocal();
  const p = w.reattach({ term_id: 42, title: "web", kind: "ssh", session_id: "s1", sftp: true, follow: false, env: "", scheme: "nord" });
  expect(shape(w)).toEqual({ tabs: [[0], [1], [2]], active: 2 });
  expect(p).toMatchObject({ kind: "ssh", sessionId: "s1", attachId: 42, sftp: true, scheme: "nord" });
});
