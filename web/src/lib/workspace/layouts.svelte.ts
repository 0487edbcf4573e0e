// Saved layouts and this device's last layout, as the main window uses them.

import type { Session } from "../ipc/types";
import type { ConfirmOptions } from "../ui/confirm.svelte";
import { LAYOUT_MAX_BYTES, layoutBytes, notOpen, planLayout, skippedSentence, storeWorkspace, type LayoutValue } from "./layout";
import { savedPaneSpec, type Workspace } from "./workspace.svelte";

export type LayoutRow = { id: string; name: string; layout: unknown };

export const LAST_LAYOUT_DELAY_MS = 800;

export type LayoutDeps = {
  layoutList: () => Promise<unknown[]>;
  layoutSave: (name: string, layout: unknown, id?: string | null) => Promise<unknown>;
  layoutDelete: (id: string) => Promise<unknown>;
  layoutLastGet: () => Promise<unknown>;
  layoutLastSet: (layout: unknown) => Promise<unknown>;
  sessions: () => Session[];
  restoreLast: () => boolean;
  confirm: (o: ConfirmOptions) => Promise<boolean>;
  notice: (title: string, lines: string[]) => Promise<unknown>;
  errorText: (e: unknown) => string;
  tr: (text: string, params?: Record<string, unknown>) => string;
};

const isRow = (r: unknown): r is LayoutRow =>
  typeof r === "object" && r !== null && typeof (r as LayoutRow).id === "string" && typeof (r as LayoutRow).name === "string";

export class Layouts {
  list = $state<LayoutRow[]>([]);
  private ws: Workspace;
  private deps: LayoutDeps;
  private started = false;
  private timer: ReturnType<typeof setTimeout> | undefined;
  private lastWritten = "";
  // The session before this one: the last layout as the window found it at its first unlock, or the
  // workspace a lock closed. The stored last layout follows every change, so it is the window as it
  // is now and cannot be it.
  private before: unknown = null;

  constructor(ws: Workspace, deps: LayoutDeps) {
    this.ws = ws;
    this.deps = deps;
  }

  current(): LayoutValue {
    return storeWorkspace(this.ws.tabs, (id) => this.ws.pane(id), this.ws.activeTab);
  }

  async reload(): Promise<void> {
    try {
      this.list = (await this.deps.layoutList()).filter(isRow);
    } catch {
      this.list = [];
    }
  }

  // Opens a layout value; the counts of opened and skipped panes.
  open(value: unknown): { opened: number; skipped: number } {
    const plan = planLayout(value, this.deps.sessions(), savedPaneSpec, () => this.ws.localSpec());
    this.ws.openPlan(plan);
    return { opened: plan.opened, skipped: plan.skipped };
  }

  async openSaved(row: LayoutRow): Promise<void> {
    const { skipped } = this.open(row.layout);
    if (skipped > 0) {
      const s = skippedSentence(skipped);
      await this.deps.notice(this.deps.tr("Some sessions are gone"), [this.deps.tr(s.text, s.params)]);
    }
  }

  // `name` comes from the name prompt, already trimmed.
  async save(name: string): Promise<void> {
    try {
      await this.deps.layoutSave(name, this.current(), null);
    } catch (e) {
      await this.deps.notice(this.deps.tr("Could not save the layout"), [this.deps.errorText(e)]);
    }
    await this.reload();
  }

  async remove(row: LayoutRow): Promise<void> {
    const { tr } = this.deps;
    const ok = await this.deps.confirm({
      title: tr('Delete layout "{name}"?', { name: row.name }),
      danger: true,
      okLabel: tr("Delete"),
      lines: [tr("The sessions themselves are not affected.")],
    });
    if (!ok) return;
    await this.deps.layoutDelete(row.id);
    await this.reload();
  }

  private async storedLast(): Promise<unknown> {
    try {
      return await this.deps.layoutLastGet();
    } catch {
      return null;
    }
  }

  // Open now: this window's panes, then those in windows of their own, each as a tab.
  private openNow(): LayoutValue {
    const now = this.current();
    return { ...now, groups: [...now.groups, ...this.ws.outside().map((pane) => ({ root: { t: "leaf" as const, pane } }))] };
  }

  // The session before, but only what of it is not open now.
  async reopenLast(): Promise<void> {
    // before the first unlock nothing was written over the stored one yet
    const v = this.started ? this.before : await this.storedLast();
    if (v) this.open(notOpen(v, this.openNow()));
  }

  // A lock that closes every session ends this one (the windows of their own too): it is the
  // session before from now on.
  sessionEnds(): void {
    const now = this.openNow();
    if (now.groups.length) this.before = now;
  }

  // Once per window, at the first unlock with the connections loaded. The
  // last-layout writer starts only afterwards, so it never overwrites what
  // could still be restored.
  async firstUnlock(): Promise<void> {
    if (this.started) return;
    await this.reload();
    this.before = await this.storedLast();
    if (this.deps.restoreLast() && this.before) this.open(this.before);
    this.lastWritten = JSON.stringify(this.current());
    this.started = true;
  }

  // Called on every change of the workspace while unlocked.
  changed(): void {
    if (!this.started) return;
    const value = this.current();
    const text = JSON.stringify(value);
    clearTimeout(this.timer);
    if (!value.groups.length || text === this.lastWritten) return;
    this.timer = setTimeout(() => {
      this.lastWritten = text;
      if (layoutBytes(value) <= LAYOUT_MAX_BYTES) this.deps.layoutLastSet(value).catch(() => {});
    }, LAST_LAYOUT_DELAY_MS);
  }

  dispose(): void {
    clearTimeout(this.timer);
  }
}
