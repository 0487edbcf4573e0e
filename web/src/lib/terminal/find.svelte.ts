// The find bar of a terminal pane. Its text stays for the next time it opens.
import type { SearchAddon } from "@xterm/addon-search";

export class TerminalFind {
  open = $state(false);
  text = $state("");
  miss = $state(false);
  input: HTMLInputElement | undefined = $state();
  private search: () => SearchAddon | undefined;
  private closed: () => void;

  constructor(search: () => SearchAddon | undefined, closed: () => void) {
    this.search = search;
    this.closed = closed;
  }

  find(backward = false): void {
    const search = this.search();
    if (!search) return;
    if (!this.text) {
      this.miss = false;
      search.clearDecorations();
      return;
    }
    const opts = { caseSensitive: false, decorations: { matchOverviewRuler: "#888", activeMatchColorOverviewRuler: "#fa0" } };
    const found = backward ? search.findPrevious(this.text, opts) : search.findNext(this.text, opts);
    this.miss = !found;
  }

  show(): void {
    this.open = true;
    queueMicrotask(() => {
      this.input?.focus();
      this.input?.select();
    });
  }

  close(): void {
    this.open = false;
    this.search()?.clearDecorations();
    this.miss = false;
    this.closed();
  }
}

// Control-F stays with the shell (forward-char); Control-Shift-F finds.
export function isFindKey(e: KeyboardEvent): boolean {
  return e.type === "keydown" && (e.key === "f" || e.key === "F") && (e.metaKey || (e.ctrlKey && e.shiftKey)) && !e.altKey;
}
