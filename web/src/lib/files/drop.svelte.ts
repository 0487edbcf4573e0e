// Files dragged from the desktop onto a file panel: the folder row under the pointer, then the upload.
import type { FileDrop } from "../ipc/types";

export class UploadDrop {
  dragging = $state(false);
  folder = $state<string | null>(null);
  private list: () => HTMLElement | undefined;
  private upload: (paths: string[], folder: string | null) => void;

  constructor(list: () => HTMLElement | undefined, upload: (paths: string[], folder: string | null) => void) {
    this.list = list;
    this.upload = upload;
  }

  // The folder row under a point of the window (device pixels), inside the panel's list; undefined
  // when the page cannot tell.
  private folderAt(x: number, y: number): string | null | undefined {
    const list = this.list();
    if (typeof document.elementFromPoint !== "function" || !list) return undefined;
    const ratio = window.devicePixelRatio || 1;
    const el = document.elementFromPoint(x / ratio, y / ratio);
    const row = el?.closest<HTMLElement>("[data-folder]");
    return row && list.contains(row) ? (row.dataset.folder ?? null) : null;
  }

  event(d: FileDrop): void {
    if (d.type === "leave") {
      this.dragging = false;
      this.folder = null;
      return;
    }
    if (d.type !== "drop") {
      this.dragging = true;
      this.folder = this.folderAt(d.x, d.y) ?? null;
      return;
    }
    const at = this.folderAt(d.x, d.y);
    const folder = at === undefined ? this.folder : at;
    this.dragging = false;
    this.folder = null;
    if (!d.paths?.length) return;
    this.upload(d.paths, folder);
  }
}
