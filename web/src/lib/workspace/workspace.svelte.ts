// The main window's workspace: panes, and tabs that arrange them in split
// trees. Pane and tab ids are never reused within a window; pane 0 and tab 0
// are Home.

import type { DetachSpec, Session } from "../ipc/types";
import type { PaneApi } from "../terminal/paneapi";
import { isDesktop, kindOf } from "../connections/vocab";
import type { ConfirmOptions } from "../ui/confirm.svelte";
import { handBack } from "./detached.svelte";
import { contains, fitRatio, leaf, paneIds, removeLeaf, roomToSplit, setRatio, splitLeaf, type Dir, type PaneTree, type Size, MIN_PANE_H, MIN_PANE_W } from "./panetree";
import { MultiExec, isProduction } from "./multiexec.svelte";
import { layoutPane, type LayoutPane, type LayoutPlan, type PlanTree } from "./layout";
import { macroDelay, playSteps } from "../macros/macros";
import { token } from "../terminal/cwdhook";
import { openedTitle } from "../terminal/openhere";
import type { Pane, PaneKind, PaneSpec, Tab } from "./pane";

export type { Pane, PaneKind, PaneSpec, Tab };

export type WorkspaceDeps = {
  termClose: (id: number) => Promise<unknown>;
  confirm: (opts: ConfirmOptions) => Promise<boolean>;
  confirmClose: () => boolean;
  tr: (text: string, params?: Record<string, unknown>) => string;
  // Tells the person why something they asked for did not happen.
  say?: (text: string) => void;
};

export function savedPaneSpec(s: Session): PaneSpec {
  const kind = kindOf(s);
  return {
    title: s.name,
    kind: kind as PaneKind,
    sessionId: s.id,
    scheme: s.scheme || "",
    sftp: kind === "ssh" ? s.sftp !== false : false,
    follow: kind === "ssh" ? !!s.follow : false,
    env: s.env || "",
    ftpTls: s.ftp_tls,
    startup: s.startup || "",
    startDir: s.start_dir || "",
  };
}

const HOME: Pane = { id: 0, title: "Home", kind: "home", sftp: false, follow: false, env: "", startup: "", startDir: "", scheme: "" };

export class Workspace {
  panes: Pane[] = $state([{ ...HOME }]);
  tabs: Tab[] = $state([{ gid: 0, root: leaf(0), focus: 0 }]);
  active = $state(0);
  // The work area's size in pixels, where every tab's panes are laid out (0 until measured).
  area: Size = $state({ w: 0, h: 0 });
  // Each live pane's handle, released with the pane so its widget can go.
  private handles = new Map<number, PaneApi>();
  // Panes moved into windows of their own, by terminal id: open still, until they come back or
  // their terminal ends.
  private out = new Map<number, LayoutPane>();
  // Terminals whose move out has begun: one that ends or comes back before the move settles is
  // not out.
  private leaving = new Set<number>();
  private nextPane = 1;
  private nextGid = 1;
  private deps: WorkspaceDeps;
  multi: MultiExec;

  constructor(deps: WorkspaceDeps) {
    this.deps = deps;
    this.multi = new MultiExec({
      panes: () => this.panes,
      pane: (id) => this.pane(id),
      api: (id) => this.api(id),
      confirm: (o) => deps.confirm(o),
      tr: deps.tr,
    });
  }

  pane(id: number): Pane | undefined {
    return this.panes.find((p) => p.id === id);
  }

  setApi(id: number, api: PaneApi): void {
    if (this.pane(id)) this.handles.set(id, api);
  }

  api(id: number): PaneApi | undefined {
    return this.handles.get(id);
  }

  tabOf(paneId: number): Tab | undefined {
    return this.tabs.find((t) => contains(t.root, paneId));
  }

  get activeTab(): Tab {
    return this.tabOf(this.active) ?? this.tabs[0];
  }

  get activePane(): Pane | undefined {
    return this.pane(this.active);
  }

  // Panes of a saved connection, Home excluded, in pane order.
  panesOf(sessionId: string): Pane[] {
    return this.panes.filter((p) => p.id !== 0 && p.sessionId === sessionId);
  }

  openPane(spec: PaneSpec): Pane {
    const id = this.nextPane++;
    this.panes.push({ ...spec, id });
    this.tabs.push({ gid: this.nextGid++, root: leaf(id), focus: id });
    this.active = id;
    // the reactive copy: changes made through it reach the views
    return this.pane(id)!;
  }

  // False for remote desktops: they do not open in a pane.
  openSaved(s: Session): boolean {
    if (isDesktop(kindOf(s))) return false;
    const p = this.openPane(savedPaneSpec(s));
    if (!isProduction(p)) this.multi.join(p);
    return true;
  }

  // Goes to the last pane of the connection, else opens it.
  activateSaved(s: Session): boolean {
    const existing = this.panesOf(s.id);
    if (existing.length) {
      this.focus(existing[existing.length - 1].id);
      return true;
    }
    return this.openSaved(s);
  }

  // A terminal handed back by a detached window: a new tab that attaches to it.
  reattach(spec: DetachSpec): Pane {
    this.out.delete(spec.term_id);
    this.leaving.delete(spec.term_id);
    return this.openPane({ ...this.specPane(spec), attachId: spec.term_id });
  }

  // Terminal `termId` begins to move into a window of its own.
  movingOut(termId: number): void {
    this.leaving.add(termId);
  }

  // Pane `id` now shows in a window of its own, with terminal `termId`.
  movedOut(id: number, termId: number): void {
    const p = this.pane(id);
    if (p && this.leaving.delete(termId)) this.out.set(termId, layoutPane(p));
  }

  terminalEnded(termId: number): void {
    this.out.delete(termId);
    this.leaving.delete(termId);
  }

  // What the windows of their own show, as stored layouts name panes.
  outside(): LayoutPane[] {
    return [...this.out.values()];
  }

  // A pane like the one a detached window shows.
  specPane(spec: DetachSpec): PaneSpec {
    return {
      title: spec.title,
      kind: spec.kind as PaneKind,
      sessionId: spec.session_id ?? undefined,
      sftp: !!spec.sftp,
      follow: !!spec.follow,
      env: spec.env || "",
      scheme: spec.scheme || "",
      startup: "",
      startDir: "",
    };
  }

  // What a detached window needs of a pane; none for Home, FTP and panes without a terminal yet.
  detachSpec(id: number): DetachSpec | undefined {
    const p = this.pane(id);
    if (!p || p.id === 0 || p.kind === "home" || p.kind === "ftp" || p.termId === undefined) return undefined;
    return handBack(p.termId, p);
  }

  // A second connection like `src`'s, in a new tab named after `path`, whose shell starts there
  // with nothing typed (its start-up lines are not run again).
  openHere(src: PaneSpec, path: string): Pane {
    return this.openPane({
      title: openedTitle(src.title, path),
      kind: src.kind,
      sessionId: src.sessionId,
      sftp: src.sftp,
      follow: src.followNow ?? src.follow,
      env: src.env,
      scheme: src.scheme,
      startup: "",
      startDir: "",
      openDir: path,
      openMark: token(16),
    });
  }

  localSpec(): PaneSpec {
    return { title: this.deps.tr("Local shell"), kind: "local", sftp: false, follow: false, env: "", startup: "", startDir: "", scheme: "" };
  }

  newLocal(): Pane {
    const p = this.openPane(this.localSpec());
    this.multi.join(p);
    return p;
  }

  // New tabs after the existing ones, each focused on its first pane; the
  // stored active tab becomes active. Nothing open is closed.
  openPlan(plan: LayoutPlan): void {
    const first = this.tabs.length;
    const build = (t: PlanTree): PaneTree => {
      if (t.t === "leaf") {
        const id = this.nextPane++;
        this.panes.push({ ...t.spec, id });
        return leaf(id);
      }
      return { t: "split", dir: t.dir, ratio: t.ratio, a: build(t.a), b: build(t.b) };
    };
    for (const tree of plan.tabs) {
      const root = build(tree);
      this.tabs.push({ gid: this.nextGid++, root, focus: paneIds(root)[0] });
    }
    if (this.tabs.length > first) {
      const at = Math.min(this.tabs.length - 1, Math.max(first, first + plan.active));
      this.active = this.tabs[at].focus;
    }
  }

  split(dir: Dir): Pane | undefined {
    const src = this.activePane;
    const tab = this.activeTab;
    if (!src || src.id === 0 || !tab) return undefined;
    if (!roomToSplit(tab.root, src.id, dir, this.area)) {
      this.deps.say?.(
        dir === "row"
          ? this.deps.tr("No room to split this pane right: each half would be narrower than {n} pixels.", { n: MIN_PANE_W })
          : this.deps.tr("No room to split this pane down: each half would be lower than {n} pixels.", { n: MIN_PANE_H }),
      );
      return undefined;
    }
    const pane: Pane = {
      id: this.nextPane++,
      title: src.title,
      kind: src.kind,
      sessionId: src.sessionId,
      sftp: src.sftp,
      follow: src.follow,
      env: src.env,
      ftpTls: src.ftpTls,
      startup: src.startup,
      startDir: src.startDir,
      scheme: src.scheme,
      // A tab opened in a folder is titled after it: its split starts there the same way, so that
      // the title says where this shell is too. Its start's mark is its own.
      ...(src.openDir === undefined ? {} : { openDir: src.openDir, openMark: token(16) }),
    };
    this.panes.push(pane);
    tab.root = splitLeaf(tab.root, src.id, dir, pane.id);
    tab.focus = pane.id;
    this.active = pane.id;
    if (!isProduction(src) && src.kind !== "ftp") this.multi.join(this.pane(pane.id)!);
    return this.pane(pane.id);
  }

  focus(id: number): void {
    const tab = this.tabOf(id);
    if (!tab) return;
    tab.focus = id;
    this.active = id;
  }

  // Cyclic, in the tree's left-to-right order.
  stepPane(delta: 1 | -1): void {
    const ids = paneIds(this.activeTab.root);
    const i = ids.indexOf(this.active);
    this.focus(ids[(i + delta + ids.length) % ids.length]);
  }

  gotoTab(index: number): void {
    const n = this.tabs.length;
    const tab = this.tabs[((index % n) + n) % n];
    this.active = tab.focus;
  }

  stepTab(delta: 1 | -1): void {
    this.gotoTab(this.tabs.indexOf(this.activeTab) + delta);
  }

  setRatio(gid: number, path: string, ratio: number): void {
    const tab = this.tabs.find((t) => t.gid === gid);
    if (tab) tab.root = setRatio(tab.root, path, fitRatio(tab.root, path, ratio, this.area));
  }

  closePane(id: number, keep = false): void {
    if (id === 0) return;
    const pane = this.pane(id);
    if (!pane) return;
    const tab = this.tabOf(id);
    const tabIndex = tab ? this.tabs.indexOf(tab) : -1;
    this.panes = this.panes.filter((p) => p.id !== id);
    this.handles.delete(id);
    this.multi.drop(id);
    if (this.recording.paneId === id) this.stopRecording();
    if (!keep && pane.termId !== undefined) this.deps.termClose(pane.termId).catch(() => {});
    if (!tab) return;
    const root = removeLeaf(tab.root, id);
    if (root) {
      tab.root = root;
      if (tab.focus === id) tab.focus = paneIds(root)[0];
      if (this.active === id) this.active = tab.focus;
      return;
    }
    this.tabs.splice(tabIndex, 1);
    if (this.active === id) this.active = (this.tabs[tabIndex - 1] ?? this.tabs[0]).focus;
  }

  // Macro recording: what the user types into one pane.
  recording = $state({ on: false, paneId: -1 });
  private recorded = "";

  startRecording(): boolean {
    const p = this.activePane;
    if (!p || p.id === 0) return false;
    this.recording = { on: true, paneId: p.id };
    this.recorded = "";
    return true;
  }

  // The recorded text; recording ends.
  stopRecording(): string {
    const text = this.recorded;
    this.recording = { on: false, paneId: -1 };
    this.recorded = "";
    return text;
  }

  // Into the active terminal, and the other MultiExec targets when it is one.
  async playMacro(m: { steps: string; delay_ms?: number }, sleep = (ms: number) => new Promise<void>((r) => setTimeout(r, ms))): Promise<void> {
    const id = this.active;
    const h = this.api(id);
    if (!h || !h.isReady()) return;
    await playSteps(m.steps ?? "", macroDelay(m), (text) => {
      // the person's own keys: typed at once, like a paste
      h.write(text);
      if (this.multi.isTarget(id)) this.multi.toOthers(id, text);
    }, sleep);
  }

  // Input that the user typed or pasted into a pane (never the widget's own answers).
  userInput(id: number, data: string): void {
    if (this.recording.on && this.recording.paneId === id) this.recorded += data;
    this.multi.typed(id, data);
  }

  private live(p: Pane | undefined): boolean {
    return !!p && p.termId !== undefined && !p.ended;
  }

  async closePaneAsk(id: number): Promise<void> {
    const pane = this.pane(id);
    if (!pane || id === 0) return;
    if (this.deps.confirmClose() && this.live(pane)) {
      const { tr } = this.deps;
      const ok = await this.deps.confirm({
        title: tr("Close “{title}”?", { title: pane.title }),
        lines: [tr("Its connection ends and anything still running in it stops.")],
        danger: true,
        okLabel: tr("Close"),
      });
      if (!ok) return;
    }
    this.closePane(id);
  }

  async closeTabAsk(gid: number): Promise<void> {
    const tab = this.tabs.find((t) => t.gid === gid);
    if (!tab || gid === 0) return;
    const ids = paneIds(tab.root);
    const live = ids.map((i) => this.pane(i)).filter((p) => this.live(p));
    if (this.deps.confirmClose() && live.length > 0) {
      const { tr } = this.deps;
      const ok = await this.deps.confirm({
        title:
          live.length === 1
            ? tr("Close “{title}”?", { title: live[0]!.title })
            : tr("Close this tab and its {n} panes?", { n: live.length }),
        lines: [tr("Their connections end and anything still running in them stops.")],
        danger: true,
        okLabel: tr("Close"),
      });
      if (!ok) return;
    }
    for (const id of ids) this.closePane(id);
  }

  // After a lock that closed every session: only Home remains.
  dropAllButHome(): void {
    this.panes = this.panes.filter((p) => p.id === 0);
    this.handles.clear();
    this.out.clear();
    this.leaving.clear();
    if (this.multi.on) this.multi.off("");
    this.stopRecording();
    this.tabs = this.tabs.filter((t) => t.gid === 0);
    this.active = 0;
  }
}
