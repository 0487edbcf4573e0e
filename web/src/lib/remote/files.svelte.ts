// The files of a viewer session, both ways: what goes out is read in parts and sent as the
// channel's buffer allows; what comes in is written through the back end, one chain of writes a file.

import { invoke, errorText } from "../ipc/backend";
import { INCOMING_FILE_ID_FLOOR, b64Size } from "./viewer";

export const PROGRESS_INTERVAL_MS = 250;
export const FILE_ROWS_KEEP = 30;

export type Msg = Record<string, unknown> & { t: string };
export type FileRow = {
  id: number;
  dir: "out" | "in";
  name: string;
  size: number;
  done: number;
  state: "sending" | "receiving" | "waiting" | "saved" | "received" | "stopped" | "refused" | "failed";
  note: string;
  path: string;
};

// What the files need of their session: its state (rows, the panel, control), whether it is live,
// and its channel.
export type FilesLink = {
  v: { files: FileRow[]; panel: boolean; unread: number; control: boolean };
  live: () => boolean;
  send: (m: Msg) => void;
  waitBuffer: () => Promise<boolean>;
};

export class ViewerFiles {
  private nextOut = 1;
  private cancelled = new Set<number>();
  private chains = new Map<number, Promise<unknown>>();
  // Incoming files stopped or failed: their writes still queued are skipped.
  private abandoned = new Set<number>();
  private progressAt = new Map<number, number>();

  constructor(private readonly s: FilesLink) {}

  // ---- files going out ----

  private row(id: number, dir: "in" | "out"): FileRow | undefined {
    return this.s.v.files.find((f) => f.id === id && f.dir === dir);
  }
  private addRow(r: FileRow): void {
    this.s.v.files = [...this.s.v.files.filter((f) => !(f.id === r.id && f.dir === r.dir)), r].slice(-FILE_ROWS_KEEP);
  }

  async send(paths: string[] | null): Promise<void> {
    if (!this.s.live() || !this.s.v.control) return;
    let picked: { path: string; name: string; size: number }[];
    try {
      picked = await invoke("remote_pick_files", { paths });
    } catch {
      return;
    }
    if (!picked.length) return;
    this.s.v.panel = true;
    this.s.v.unread = 0;
    for (const f of picked) await this.sendOne(f);
  }

  private async sendOne(f: { path: string; name: string; size: number }): Promise<void> {
    const id = this.nextOut++;
    this.addRow({ id, dir: "out", name: f.name, size: f.size, done: 0, state: "sending", note: "", path: "" });
    const row = () => this.row(id, "out")!;
    this.s.send({ t: "file", id, name: f.name, size: f.size });
    let offset = 0;
    let shown = 0;
    while (offset < f.size) {
      if (!this.s.live() || this.cancelled.has(id)) {
        if (this.s.live()) this.s.send({ t: "filecancel", id });
        row().state = "stopped";
        return;
      }
      // The wait ends when the buffer drains or the channel closes; the loop then sees which.
      if (!(await this.s.waitBuffer())) continue;
      if (!this.s.live() || this.cancelled.has(id)) continue;
      let data: string;
      try {
        data = await invoke("remote_file_read", { path: f.path, offset });
      } catch (e) {
        this.s.send({ t: "filecancel", id, reason: "the file could not be read" });
        Object.assign(row(), { state: "failed", note: errorText(e) });
        return;
      }
      if (!data) break;
      this.s.send({ t: "chunk", id, data });
      offset += b64Size(data);
      const now = Date.now();
      if (now - shown >= PROGRESS_INTERVAL_MS) {
        shown = now;
        row().done = offset;
      }
    }
    if (this.cancelled.has(id)) return;
    if (!this.s.live()) {
      row().state = "stopped";
      return;
    }
    this.s.send({ t: "filedone", id });
    Object.assign(row(), { done: offset, state: "waiting" });
  }

  stop(r: FileRow): void {
    if (r.dir === "out") {
      this.cancelled.add(r.id);
      return;
    }
    this.s.send({ t: "filecancel", id: r.id });
    const chain = this.chains.get(r.id);
    this.chains.delete(r.id);
    this.abandoned.add(r.id);
    void Promise.resolve(chain)
      .catch(() => {})
      .then(() => invoke("remote_file_cancel", { id: r.id }).catch(() => {}));
    r.state = "stopped";
  }

  // ---- files coming in ----

  // A file message of the host: "file", "chunk", "filedone", "filecancel" or "filesaved".
  message(m: Msg): void {
    const id = typeof m.id === "number" ? m.id : -1;
    if (id < 0) return;
    const str = (k: string) => (typeof m[k] === "string" ? (m[k] as string) : "");
    switch (m.t) {
      case "file": {
        const size = typeof m.size === "number" ? m.size : 0;
        this.addRow({ id, dir: "in", name: str("name"), size, done: 0, state: "receiving", note: "", path: "" });
        this.s.v.panel = true;
        this.s.v.unread = 0;
        this.chains.set(id, invoke("remote_file_begin", { id, name: str("name"), size }).catch((e) => this.inFailed(id, e)));
        break;
      }
      case "chunk": {
        const chain = this.chains.get(id);
        if (!chain) return;
        const data = str("data");
        const next = chain.then(async () => {
          if (this.abandoned.has(id)) return;
          try {
            const done = await invoke("remote_file_chunk", { id, data });
            const now = Date.now();
            if (now - (this.progressAt.get(id) ?? 0) >= PROGRESS_INTERVAL_MS) {
              this.progressAt.set(id, now);
              const r = this.row(id, "in");
              if (r) r.done = done;
            }
          } catch (e) {
            this.inFailed(id, e);
          }
        });
        this.chains.set(id, next);
        break;
      }
      case "filedone": {
        const chain = this.chains.get(id);
        if (!chain) return;
        this.chains.delete(id);
        void chain.then(async () => {
          const r = this.row(id, "in");
          if (!r || r.state !== "receiving" || this.abandoned.has(id)) return;
          try {
            const path = await invoke("remote_file_done", { id });
            Object.assign(r, { path, state: "received", done: r.size });
          } catch (e) {
            this.inFailed(id, e, true);
          }
        });
        break;
      }
      case "filecancel": {
        if (id >= INCOMING_FILE_ID_FLOOR) {
          const chain = this.chains.get(id);
          this.chains.delete(id);
          this.abandoned.add(id);
          void Promise.resolve(chain)
            .catch(() => {})
            .then(() => invoke("remote_file_cancel", { id }).catch(() => {}));
          const r = this.row(id, "in");
          if (r) Object.assign(r, { state: "stopped", note: str("reason") });
        } else {
          this.cancelled.add(id);
          const r = this.row(id, "out");
          if (r) Object.assign(r, { state: "refused", note: str("reason") });
        }
        break;
      }
      case "filesaved": {
        const r = this.row(id, "out");
        if (r) Object.assign(r, { state: "saved", note: str("name") });
        break;
      }
    }
  }

  private inFailed(id: number, e: unknown, afterDone = false): void {
    const r = this.row(id, "in");
    const pending = this.chains.has(id);
    if (!pending && !afterDone && r?.state !== "receiving") return;
    if (this.abandoned.has(id)) return;
    this.chains.delete(id);
    this.abandoned.add(id);
    this.s.send({ t: "filecancel", id, reason: "it could not be saved on the other computer" });
    invoke("remote_file_cancel", { id }).catch(() => {});
    if (r) Object.assign(r, { state: "failed", note: errorText(e) });
  }
}
