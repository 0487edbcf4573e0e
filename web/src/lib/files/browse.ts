// The file panel's pure parts: paths, the visible rows in order, texts of sizes, dates and modes,
// selection, bookmarks and the permission bits.

import type { Entry } from "./kinds";
import { readJson, writeJson } from "../prefs/storage";
import { mark } from "../i18n/tr.svelte";

// A remote name as the user reads it: bytes that are not UTF-8 (carried as U+10FF00 + byte) as
// \xHH, so that "a\xff" and "a\ufffd" never look alike; white space at either end, which a page
// would not show, as "␣" for a space and \xHH or \uHHHH for the others, so that " a" and "a" read
// apart; and anywhere in it a character a page shows as nothing or as another one (a control, a
// direction override or isolate, a zero-width or soft hyphen, white space other than a space, and
// the others of no look of their own: a combining grapheme joiner, a variation selector, a Hangul
// filler, the blank Braille pattern), so that "/srv/\u202Edorp" does not read as "/srv/prod", nor
// "/srv/prod\u3164" as "/srv/prod". A character, unlike a carried byte, is
// written \uHHHH from U+0080 on. The marks' own characters are marked too (a backslash as \\, a
// "␣" as \u2423), so that a name holding a mark written out never reads as the name it stands for.
const UNSEEN = /[\p{Cc}\p{Cf}\p{Zl}\p{Zp}\p{Default_Ignorable_Code_Point}\u2800]|[^\S ]/u;

export function shownName(name: string): string {
  const hex = (n: number) => "\\x" + n.toString(16).padStart(2, "0").toUpperCase();
  const chars = [...name];
  let lead = 0;
  while (lead < chars.length && /\s/u.test(chars[lead])) lead++;
  let trail = chars.length;
  while (trail > lead && /\s/u.test(chars[trail - 1])) trail--;
  return chars
    .map((ch, i) => {
      const c = ch.codePointAt(0)!;
      const end = i < lead || i >= trail;
      if (c >= 0x10ff00) return hex(c - 0x10ff00);
      if (ch === "\\") return "\\\\";
      if (ch === " ") return end ? "␣" : ch;
      if (!end && ch !== "␣" && !UNSEEN.test(ch)) return ch;
      return c < 0x80 ? hex(c) : "\\u" + c.toString(16).toUpperCase().padStart(4, "0");
    })
    .join("");
}

export function childPath(path: string, name: string): string {
  return path === "/" ? "/" + name : path + "/" + name;
}

export function parentPath(path: string): string {
  const trimmed = path.replace(/\/+$/, "");
  const cut = trimmed.slice(0, trimmed.lastIndexOf("/"));
  return cut || "/";
}

// "/" first, then one crumb per segment, each naming the path up to it.
export function crumbs(path: string): { name: string; path: string }[] {
  const out = [{ name: "/", path: "/" }];
  let at = "";
  for (const seg of path.split("/").filter(Boolean)) {
    at += "/" + seg;
    out.push({ name: seg, path: at });
  }
  return out;
}

export type SortColumn = "name" | "size" | "date" | "perms" | "owner";
export type SortState = { column: SortColumn; asc: boolean };

// The columns with their labels; the date's label differs between the sort menu and the headers.
export const columnLabels = (date: string): [SortColumn, string][] => [
  ["name", mark("Name")],
  ["size", mark("Size")],
  ["date", date],
  ["perms", mark("Permissions")],
  ["owner", mark("Owner")],
];

const natural = new Intl.Collator(undefined, { numeric: true, sensitivity: "base" });
const owner = (e: Entry) => `${e.user ?? ""}:${e.group ?? ""}`;

function compare(a: Entry, b: Entry, column: SortColumn): number {
  switch (column) {
    case "size":
      return (a.size ?? 0) - (b.size ?? 0);
    case "date":
      return (a.mtime ?? 0) - (b.mtime ?? 0);
    case "perms":
      return (a.perms ?? "").localeCompare(b.perms ?? "");
    case "owner":
      return owner(a).localeCompare(owner(b));
    default:
      return natural.compare(a.name, b.name);
  }
}

const isHidden = (e: Entry) => e.name.startsWith(".");

// How many names the hidden toggle leaves out now.
export function hiddenCount(entries: Entry[], hidden: boolean): number {
  return hidden ? 0 : entries.filter(isHidden).length;
}

// What an empty list says: a folder with nothing in it, one whose every name is hidden (and how to
// show them), or one whose names the filter leaves out.
export function emptyText(entries: Entry[], opts: { hidden: boolean; filter: string }): { text: string; n?: number; filter?: string } {
  if (!entries.length) return { text: mark("Empty folder. Drop files here to upload.") };
  const n = hiddenCount(entries, opts.hidden);
  if (n === entries.length)
    return {
      text: n === 1 ? mark("{n} hidden item: its name starts with a dot. Show it with .* in the toolbar.") : mark("{n} hidden items: their names start with a dot. Show them with .* in the toolbar."),
      n,
    };
  return { text: mark("No name in this folder contains “{filter}”."), filter: opts.filter.trim() };
}

// Folders first; hidden names only when asked for; the filter ignores case and the blanks around it.
export function visibleRows(entries: Entry[], opts: { hidden: boolean; filter: string; sort: SortState }): Entry[] {
  const q = opts.filter.trim().toLowerCase();
  const rows = entries.filter((e) => (opts.hidden || !isHidden(e)) && (!q || e.name.toLowerCase().includes(q)));
  const dir = opts.sort.asc ? 1 : -1;
  return rows.sort((a, b) => {
    const fa = a.kind === "dir" ? 0 : 1;
    const fb = b.kind === "dir" ? 0 : 1;
    if (fa !== fb) return fa - fb;
    return compare(a, b, opts.sort.column) * dir;
  });
}

// Clicking a header: the same column flips; another starts descending, but name ascending.
export function headerSort(s: SortState, column: SortColumn): SortState {
  if (s.column === column) return { column, asc: !s.asc };
  return { column, asc: column === "name" };
}

export function sizeText(n: number | null | undefined): string {
  if (n === null || n === undefined) return "";
  if (n < 1024) return `${n} B`;
  const units = ["KB", "MB", "GB", "TB"];
  let v = n / 1024;
  let i = 0;
  while (v >= 1024 && i < units.length - 1) {
    v /= 1024;
    i++;
  }
  return `${v < 10 ? v.toFixed(1) : Math.round(v).toFixed(0)} ${units[i]}`;
}

const two = (n: number) => String(n).padStart(2, "0");

export function dateText(mtime: number | null | undefined): string {
  if (!mtime) return "";
  const d = new Date(mtime * 1000);
  return `${d.getFullYear()}-${two(d.getMonth() + 1)}-${two(d.getDate())} ${two(d.getHours())}:${two(d.getMinutes())}`;
}

export function modeText(mode: number | null | undefined): string {
  return ((mode ?? 0) & 0o7777).toString(8).padStart(3, "0");
}

// ---- selection ----

export type Selection = { names: Set<string>; anchor: string | null };

// A click on `name` among the visible rows, in their order.
export function clickSelect(sel: Selection, visible: string[], name: string, mods: { shift: boolean; toggle: boolean }): Selection {
  if (mods.shift && sel.anchor !== null && visible.includes(sel.anchor)) {
    const a = visible.indexOf(sel.anchor);
    const b = visible.indexOf(name);
    const [lo, hi] = a <= b ? [a, b] : [b, a];
    return { names: new Set(visible.slice(lo, hi + 1)), anchor: sel.anchor };
  }
  if (mods.toggle) return toggleSelect(sel, name);
  return { names: new Set([name]), anchor: name };
}

export function toggleSelect(sel: Selection, name: string): Selection {
  const names = new Set(sel.names);
  if (names.has(name)) names.delete(name);
  else names.add(name);
  return { names, anchor: name };
}

// ---- bookmarks ----

export const BOOKMARKS_KEPT = 30;

export function bookmarkKeyOf(key: string | null | undefined): string {
  return "sftpBm:" + (key || "default");
}

export function loadBookmarks(key: string | null | undefined): string[] {
  const v = readJson(bookmarkKeyOf(key));
  return Array.isArray(v) ? v.filter((p): p is string => typeof p === "string") : [];
}

// Takes the path off the list, or appends it and keeps the last 30; written at once.
export function toggleBookmark(key: string | null | undefined, list: string[], path: string): string[] {
  const next = list.includes(path) ? list.filter((p) => p !== path) : [...list, path].slice(-BOOKMARKS_KEPT);
  writeJson(bookmarkKeyOf(key), next);
  return next;
}

// ---- permissions ----

export const PERMISSION_BITS = 0o777;
const SPECIAL_BITS = 0o7000;

// The dialog's starting value: the permission bits and the setuid, setgid and sticky bits, so that
// applying without a change keeps them.
export function startMode(mode: number | null | undefined): number {
  return (mode ?? 0) & (SPECIAL_BITS | PERMISSION_BITS);
}

export function octalField(value: number): string {
  return value.toString(8).padStart(value & SPECIAL_BITS ? 4 : 3, "0");
}

// Three octal digits set the permission bits and keep the special ones; four set all twelve.
// Any other text leaves the value as it was.
export function parseOctal(text: string, value: number): number {
  const t = text.trim();
  if (!/^[0-7]{3,4}$/.test(t)) return value;
  const n = parseInt(t, 8);
  return t.length === 4 ? n : (value & SPECIAL_BITS) | n;
}

// As ls shows it: s/S for setuid and setgid, t/T for sticky.
export function permsPreview(value: number, isDir: boolean): string {
  const bit = (b: number, c: string) => (value & b ? c : "-");
  const exec = (x: number, special: number, on: string) => {
    const hasX = (value & x) !== 0;
    if (value & special) return hasX ? on : on.toUpperCase();
    return hasX ? "x" : "-";
  };
  return (
    (isDir ? "d" : "-") +
    bit(0o400, "r") +
    bit(0o200, "w") +
    exec(0o100, 0o4000, "s") +
    bit(0o40, "r") +
    bit(0o20, "w") +
    exec(0o10, 0o2000, "s") +
    bit(0o4, "r") +
    bit(0o2, "w") +
    exec(0o1, 0o1000, "t")
  );
}

// ---- transfers ----

export function percentOf(j: { done: number; total: number | null; state: string }): number | null {
  if (j.state === "done") return 100;
  if (!j.total || j.total <= 0) return null;
  return Math.min(100, Math.round((j.done / j.total) * 100));
}

// ---- visible window of a long list ----

// Which rows of a list of `count` rows of `rowHeight` px to draw for a viewport, with a margin.
export function rowWindow(count: number, rowHeight: number, scrollTop: number, height: number, margin = 8): { start: number; end: number } {
  const first = Math.floor(Math.max(0, scrollTop) / rowHeight);
  const shown = Math.ceil(Math.max(height, rowHeight) / rowHeight) + 1;
  return { start: Math.max(0, first - margin), end: Math.min(count, first + shown + margin) };
}
