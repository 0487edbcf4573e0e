// A terminal's share of the desktop's selections. The web view may not read what other programs put
// on the clipboard, so reads go through the back end. As in every X11 terminal, selecting text sets
// the primary selection and a middle click pastes it; the web view's own answer to a middle click
// (a paste event carrying the clipboard) is stopped.

import { api } from "../api";

// A paste event this soon after a middle button press is the web view's, not the user's.
export const MIDDLE_PASTE_MS = 1_000;
// Selection changes arrive on every pointer move of a drag; the primary selection takes the last.
export const PRIMARY_SETTLE_MS = 150;

export const readSelection = (primary = false): Promise<string> => api.pasteText(primary).catch(() => "");

export type SelectionTerm = {
  // Whether the program in the terminal asked for mouse reports (a middle click is then its own).
  mouseReports(): boolean;
  // Given the read itself, not its text: keys typed while the back end reads come after the paste.
  paste(text: string | Promise<string>): void;
};

export function installSelections(el: HTMLElement, term: SelectionTerm, now: () => number = Date.now): () => void {
  let middleAt = -Infinity;
  const down = (e: MouseEvent) => {
    if (e.button !== 1) return;
    middleAt = now();
    e.preventDefault();
  };
  const up = (e: MouseEvent) => {
    if (e.button !== 1) return;
    middleAt = now();
    e.preventDefault();
    if (term.mouseReports() && !e.shiftKey) return;
    term.paste(readSelection(true));
  };
  const paste = (e: ClipboardEvent) => {
    e.preventDefault();
    e.stopPropagation();
    if (now() - middleAt < MIDDLE_PASTE_MS) return;
    const text = e.clipboardData?.getData("text/plain") ?? "";
    term.paste(text || readSelection());
  };
  el.addEventListener("mousedown", down, true);
  el.addEventListener("mouseup", up, true);
  el.addEventListener("paste", paste, true);
  return () => {
    el.removeEventListener("mousedown", down, true);
    el.removeEventListener("mouseup", up, true);
    el.removeEventListener("paste", paste, true);
  };
}

// Hands the settled selection to the primary selection; returns the function for the widget's
// selection-change notices and the one that stops it.
export function primaryFollows(selection: () => string, wait = PRIMARY_SETTLE_MS): { changed: () => void; stop: () => void } {
  let timer: ReturnType<typeof setTimeout> | undefined;
  return {
    changed: () => {
      clearTimeout(timer);
      timer = setTimeout(() => {
        const text = selection();
        if (text) api.copyText(text, true).catch(() => {});
      }, wait);
    },
    stop: () => clearTimeout(timer),
  };
}
