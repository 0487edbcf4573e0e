// The command palette's matching and the window's keyboard shortcuts.
// Command of the original key chart is Control or Super here.

import { mark } from "../i18n/tr.svelte";
import { isTabKey } from "../ui/tabkey";

export type PaletteItem = { title: string; sub?: string; keys?: string; run: () => void };

export const MAX_ROWS = 60;

// 1 for an empty query; 1000 minus the position of a substring match; else
// the letters in order: 500 minus 10 for each that does not follow the
// previous one directly, 0 when one is missing.
export function score(query: string, text: string): number {
  if (!query) return 1;
  const at = text.indexOf(query);
  if (at >= 0) return 1000 - at;
  let s = 500;
  let pos = -1;
  for (const ch of query) {
    const i = text.indexOf(ch, pos + 1);
    if (i < 0) return 0;
    if (pos >= 0 && i !== pos + 1) s -= 10;
    pos = i;
  }
  return s;
}

export function rank(items: PaletteItem[], rawQuery: string): PaletteItem[] {
  const q = rawQuery.trim().toLowerCase();
  return items
    .map((item, i) => ({ item, i, s: score(q, (item.title + " " + (item.sub ?? "")).toLowerCase()) }))
    .filter((x) => x.s > 0)
    .sort((x, y) => y.s - x.s || x.i - y.i)
    .slice(0, MAX_ROWS)
    .map((x) => x.item);
}

// The shortcut reference, in the order the help and the palette show it. The window's chords are
// Control+Shift with the key so that they work from a terminal too, where plain Control with a key
// is the program's (^D, ^W, ^P, ^Q, ^_ ...); outside a terminal the plain forms do the same. Tabs
// also move with Control+Page Up/Down and the text size changes with Control and +, − or 0, as in
// the desktop's terminals (the widget makes no byte of these).
export const SHORTCUTS: { name: string; keys: string }[] = [
  { name: mark("New local shell"), keys: "Ctrl+Shift+T" },
  { name: mark("Close pane"), keys: "Ctrl+Shift+W" },
  { name: mark("Split right"), keys: "Ctrl+Shift+D" },
  { name: mark("Split down"), keys: "Ctrl+Shift+O" },
  { name: mark("Next pane"), keys: "Ctrl+Shift+]" },
  { name: mark("Previous pane"), keys: "Ctrl+Shift+[" },
  { name: mark("Next tab"), keys: "Ctrl+Tab  Ctrl+Page Down" },
  { name: mark("Previous tab"), keys: "Ctrl+Shift+Tab  Ctrl+Page Up" },
  { name: mark("Go to tab 1-9"), keys: "Ctrl+Shift+1 … Ctrl+Shift+9" },
  { name: mark("Detach pane to window"), keys: "Ctrl+Shift+E" },
  { name: mark("Command palette"), keys: "Ctrl+Shift+P" },
  { name: mark("Settings"), keys: "Ctrl+Shift+," },
  { name: mark("Toggle sidebar"), keys: "Ctrl+Shift+B" },
  { name: mark("Clear terminal"), keys: "Ctrl+Shift+K" },
  { name: mark("Find in terminal"), keys: "Ctrl+Shift+F" },
  { name: mark("Copy in a terminal"), keys: "Ctrl+Shift+C" },
  { name: mark("Paste in a terminal"), keys: "Ctrl+Shift+V" },
  { name: mark("Bigger / smaller / reset text"), keys: "Ctrl++  Ctrl+−  Ctrl+0" },
  { name: mark("Full screen"), keys: "F11" },
  { name: mark("Quit"), keys: "Ctrl+Shift+Q" },
];

export const keysOf = (name: string) => SHORTCUTS.find((s) => s.name === name)?.keys ?? "";
// The first chord of a row, for tooltips: "New local shell (Ctrl+Shift+T)".
export const chordOf = (name: string) => keysOf(name).split("  ")[0];
export const withChord = (text: string, name: string) => `${text} (${chordOf(name)})`;

export type KeyAction =
  | { a: "nextTab" }
  | { a: "prevTab" }
  | { a: "detach" }
  | { a: "settings" }
  | { a: "palette" }
  | { a: "sidebar" }
  | { a: "newLocal" }
  | { a: "close" }
  | { a: "split"; dir: "row" | "col" }
  | { a: "nextPane" }
  | { a: "prevPane" }
  | { a: "clear" }
  | { a: "fontSize"; delta: number }
  | { a: "fontReset" }
  | { a: "gotoTab"; index: number };

// While a dialog is open the window's keys must not act on the panes and tabs behind it (Control+
// Shift+W closed the pane under an open editor); only the palette's and the settings' own toggles
// and the text size still answer.
const OVER_DIALOGS = new Set<KeyAction["a"]>(["palette", "settings", "fontSize", "fontReset"]);
export const answersOverDialog = (act: KeyAction) => OVER_DIALOGS.has(act.a);

type Keyish = Pick<KeyboardEvent, "key" | "ctrlKey" | "metaKey" | "shiftKey" | "altKey"> & { code?: string };

const LETTERS: Record<string, KeyAction> = {
  t: { a: "newLocal" },
  w: { a: "close" },
  d: { a: "split", dir: "row" },
  o: { a: "split", dir: "col" },
  e: { a: "detach" },
  p: { a: "palette" },
  b: { a: "sidebar" },
  k: { a: "clear" },
};

export function keyAction(e: Keyish, inTerminal: boolean): KeyAction | null {
  if (!e.ctrlKey || e.metaKey || e.altKey) return null;
  if (isTabKey(e)) return e.shiftKey ? { a: "prevTab" } : { a: "nextTab" };
  if (e.key === "PageDown") return { a: "nextTab" };
  if (e.key === "PageUp") return { a: "prevTab" };
  const k = e.key.length === 1 ? e.key.toLowerCase() : e.key;
  switch (k) {
    case "+":
    case "=":
      return { a: "fontSize", delta: 1 };
    case "-":
      return { a: "fontSize", delta: -1 };
    case "0":
      return { a: "fontReset" };
  }
  // Plain Control with a key is the program's inside a terminal (Control+_ is undo in readline
  // and emacs, Control+3 is Escape); with Shift it is the window's everywhere. Shift changes the
  // digit's and the comma's character: their key's position tells them.
  if (e.shiftKey) {
    const digit = /^Digit([1-9])$/.exec(e.code ?? "");
    if (digit) return { a: "gotoTab", index: Number(digit[1]) - 1 };
    if (e.code === "Comma") return { a: "settings" };
  }
  // Control+_ is Control+Shift+minus on most layouts.
  if (inTerminal && (!e.shiftKey || k === "_")) return null;
  if (k === "_") return { a: "fontSize", delta: -1 };
  if (k === ",") return { a: "settings" };
  if (/^[1-9]$/.test(k)) return { a: "gotoTab", index: Number(k) - 1 };
  // Detach and split down came with Shift from the start: no plain-Control form.
  if (!e.shiftKey && (k === "e" || k === "o")) return null;
  // Shift turns the brackets into braces on most layouts; the key's position tells them apart.
  if (k === "]" || k === "}" || e.code === "BracketRight") return { a: "nextPane" };
  if (k === "[" || k === "{" || e.code === "BracketLeft") return { a: "prevPane" };
  return LETTERS[k] ?? null;
}
