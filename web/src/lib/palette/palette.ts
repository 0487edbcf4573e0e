// The command palette's matching and the window's keyboard shortcuts.
// Command of the original key chart is Control or Super here.

import { mark } from "../i18n/tr.svelte";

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

// The shortcut reference, in the order the help and the palette show it.
export const SHORTCUTS: { name: string; keys: string }[] = [
  { name: mark("New local shell"), keys: "Ctrl+T" },
  { name: mark("Close pane"), keys: "Ctrl+W" },
  { name: mark("Split right"), keys: "Ctrl+D" },
  { name: mark("Split down"), keys: "Ctrl+Shift+D" },
  { name: mark("Next pane"), keys: "Ctrl+]" },
  { name: mark("Previous pane"), keys: "Ctrl+[" },
  { name: mark("Next tab"), keys: "Ctrl+Tab" },
  { name: mark("Previous tab"), keys: "Ctrl+Shift+Tab" },
  { name: mark("Go to tab 1-9"), keys: "Ctrl+1 … Ctrl+9" },
  { name: mark("Detach pane to window"), keys: "Ctrl+Shift+E" },
  { name: mark("Command palette"), keys: "Ctrl+P" },
  { name: mark("Settings"), keys: "Ctrl+," },
  { name: mark("Toggle sidebar"), keys: "Ctrl+B" },
  { name: mark("Clear terminal"), keys: "Ctrl+K" },
  { name: mark("Find in terminal"), keys: "Ctrl+Shift+F" },
  { name: mark("Bigger / smaller / reset text"), keys: "Ctrl++  Ctrl+−  Ctrl+0" },
];

export const keysOf = (name: string) => SHORTCUTS.find((s) => s.name === name)?.keys ?? "";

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

type Keyish = Pick<KeyboardEvent, "key" | "ctrlKey" | "metaKey" | "shiftKey" | "altKey">;

// Control chords that a shell reads as control characters (^D, ^W, ^[ ...): inside a terminal
// they stay the terminal's; Super reaches the window from anywhere.
const SHELL_KEYS = /^[a-z[\]{}]$/;

export function keyAction(e: Keyish, inTerminal: boolean): KeyAction | null {
  if (e.key === "Tab" && e.ctrlKey && !e.metaKey) return e.shiftKey ? { a: "prevTab" } : { a: "nextTab" };
  if (!e.ctrlKey && !e.metaKey) return null;
  const k = e.key.length === 1 ? e.key.toLowerCase() : e.key;
  if (inTerminal && !e.metaKey && SHELL_KEYS.test(k) && !(k === "e" && e.shiftKey)) return null;
  if (k === "e" && e.shiftKey && !e.altKey) return { a: "detach" };
  switch (k) {
    case ",":
      return { a: "settings" };
    case "p":
      return { a: "palette" };
    case "b":
      return { a: "sidebar" };
    case "t":
      return { a: "newLocal" };
    case "w":
      return { a: "close" };
    case "d":
      return { a: "split", dir: e.shiftKey ? "col" : "row" };
    case "]":
    case "}":
      return e.shiftKey ? { a: "nextTab" } : { a: "nextPane" };
    case "[":
    case "{":
      return e.shiftKey ? { a: "prevTab" } : { a: "prevPane" };
    case "k":
      return { a: "clear" };
    case "+":
    case "=":
      return { a: "fontSize", delta: 1 };
    case "-":
    case "_":
      return { a: "fontSize", delta: -1 };
    case "0":
      return { a: "fontReset" };
  }
  if (/^[1-9]$/.test(k)) return { a: "gotoTab", index: Number(k) - 1 };
  return null;
}
