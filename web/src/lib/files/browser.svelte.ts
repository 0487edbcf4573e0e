// One remote folder as the file panel shows it, and what the panel does to it.
import { errorText, invoke } from "../ipc/backend";
import type { EditEvent, Entry } from "../ipc/types";
import { tr } from "../i18n/tr.svelte";
import { confirm } from "../ui/confirm.svelte";
import { childPath, clickSelect, emptyText, hiddenCount, shownName, toggleSelect, visibleRows, type Selection, type SortState } from "./browse";

const ARM_MS = 3000;

export class FileBrowser {
  path = $state("");
  entries = $state<Entry[]>([]);
  loading = $state(false);
  error = $state("");
  sel = $state<Selection>({ names: new Set(), anchor: null });
  filter = $state("");
  sort = $state<SortState>({ column: "name", asc: true });
  hidden = $state(false);
  // A delete asks twice: the first click arms the row's button for a while.
  armed = $state<string | null>(null);
  edits = $state<EditEvent[]>([]);
  readonly rows = $derived(visibleRows(this.entries, { hidden: this.hidden, filter: this.filter, sort: this.sort }));
  readonly names = $derived(this.rows.map((e) => e.name));
  readonly hiddenOut = $derived(hiddenCount(this.entries, this.hidden));
  readonly empty = $derived(emptyText(this.entries, { hidden: this.hidden, filter: this.filter }));
  readonly selected = $derived(this.rows.filter((e) => this.sel.names.has(e.name)));
  private armTimer: ReturnType<typeof setTimeout> | undefined;
  private termId: () => number;
  private onlisting: (names: string[]) => void;

  constructor(termId: () => number, onlisting: (names: string[]) => void) {
    this.termId = termId;
    this.onlisting = onlisting;
  }

  // `stale`: the answer has been overtaken and is dropped.
  async list(p: string | null, stale = () => false): Promise<boolean> {
    this.loading = true;
    this.error = "";
    try {
      const l = await invoke("sftp_list", { termId: this.termId(), path: p });
      if (stale()) return false;
      this.path = l.path;
      this.entries = l.entries;
      this.sel = { names: new Set(), anchor: null };
      this.onlisting(l.entries.map((e) => e.name));
      return true;
    } catch (e) {
      // the server's own words ("channel error: No such file") do not say what failed
      this.error = p ? tr("Could not open the folder {path}: {why}", { path: p, why: errorText(e) }) : errorText(e);
      return false;
    } finally {
      this.loading = false;
    }
  }

  // Whatever the outcome, the folder is read again: a run that failed half-way has still changed it.
  async run(fn: () => Promise<unknown>): Promise<void> {
    let failure = "";
    try {
      await fn();
    } catch (e) {
      failure = errorText(e);
    }
    await this.list(this.path);
    if (failure) this.error = failure;
  }

  // A command whose failure is only shown.
  private attempt(p: Promise<unknown>): void {
    p.catch((e) => (this.error = errorText(e)));
  }

  open(e: Entry): void {
    if (e.kind === "dir") void this.list(childPath(this.path, e.name));
    else void this.download(e);
  }

  async download(e: Entry): Promise<void> {
    try {
      await invoke("sftp_download", { termId: this.termId(), remote: childPath(this.path, e.name), isDir: e.kind === "dir" });
    } catch (err) {
      this.error = errorText(err);
    }
  }

  async editLocally(e: Entry): Promise<void> {
    try {
      await invoke("sftp_edit", { termId: this.termId(), remote: childPath(this.path, e.name) });
    } catch (err) {
      this.error = errorText(err);
    }
  }

  click(ev: MouseEvent, e: Entry): void {
    this.sel = clickSelect(this.sel, this.names, e.name, { shift: ev.shiftKey, toggle: ev.ctrlKey || ev.metaKey });
  }

  toggle(name: string): void {
    this.sel = toggleSelect(this.sel, name);
  }

  clearSelection(): void {
    this.sel = { names: new Set(), anchor: null };
  }

  async bulkDelete(): Promise<void> {
    const items = this.selected;
    const n = items.length;
    const lines: ({ text: string; mono?: boolean } | string)[] = items
      .slice(0, 8)
      .map((e) => ({ text: (e.kind === "dir" ? "folder  " : "") + shownName(e.name), mono: true }));
    if (n > 8) lines.push(tr("…and {n} more", { n: n - 8 }));
    lines.push(tr("This cannot be undone. Folders are deleted with everything in them."));
    const ok = await confirm({
      title: tr(n === 1 ? "Delete {n} item?" : "Delete {n} items?", { n }),
      lines,
      danger: true,
      okLabel: tr("Delete"),
    });
    if (!ok) return;
    const base = this.path;
    await this.run(async () => {
      for (const e of items) await invoke("sftp_remove", { termId: this.termId(), path: childPath(base, e.name), recursive: e.kind === "dir" });
    });
  }

  armDelete(e: Entry): void {
    if (this.armed === e.name) {
      this.armed = null;
      clearTimeout(this.armTimer);
      void this.run(() => invoke("sftp_remove", { termId: this.termId(), path: childPath(this.path, e.name), recursive: e.kind === "dir" }));
      return;
    }
    this.armed = e.name;
    clearTimeout(this.armTimer);
    this.armTimer = setTimeout(() => (this.armed = null), ARM_MS);
  }

  mkdir(name: string): void {
    void this.run(() => invoke("sftp_mkdir", { termId: this.termId(), path: childPath(this.path, name) }));
  }

  rename(from: string, to: string): void {
    void this.run(() => invoke("sftp_rename", { termId: this.termId(), from: childPath(this.path, from), to: childPath(this.path, to) }));
  }

  chmod(name: string, mode: number): void {
    const at = childPath(this.path, name);
    void this.run(() => invoke("sftp_chmod", { termId: this.termId(), path: at, mode }));
  }

  upload(localPaths: string[], folder: string | null): void {
    this.attempt(invoke("sftp_upload", { termId: this.termId(), localPaths, remoteDir: folder ? childPath(this.path, folder) : this.path }));
  }

  // An edit in place changed state; a finished upload changed the folder.
  edited(ev: EditEvent): void {
    if (ev.state === "stopped") this.edits = this.edits.filter((x) => x.edit_id !== ev.edit_id);
    else {
      const i = this.edits.findIndex((x) => x.edit_id === ev.edit_id);
      this.edits = i >= 0 ? this.edits.map((x, k) => (k === i ? ev : x)) : [...this.edits, ev];
      if (ev.state === "uploaded") void this.list(this.path);
    }
  }

  stopEdit(editId: number): void {
    this.attempt(invoke("sftp_edit_stop", { editId }));
  }

  forceEdit(editId: number): void {
    this.attempt(invoke("sftp_edit_force", { editId }));
  }

  dispose(): void {
    clearTimeout(this.armTimer);
  }
}
