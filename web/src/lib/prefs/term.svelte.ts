// Terminal preferences: what every terminal pane follows at once.

import { normaliseColours, builtinScheme, type ColourKey } from "../terminal/schemes";
import { prefsChanged } from "./changes";
import { isObject, readJson, writeJson } from "./storage";

export type TermPrefsShape = {
  copyOnSelect: boolean;
  rightClickPaste: boolean;
  links: boolean;
  fileLinks: boolean;
  highlight: boolean;
  prompt: boolean;
  cursorStyle: "block" | "bar" | "underline";
  cursorBlink: boolean;
  scrollback: number;
  fontName: string;
  lineHeight: number;
  scheme: string;
  custom: Record<ColourKey, string> | null;
  confirmClose: boolean;
};

export const TERM_DEFAULTS: TermPrefsShape = {
  copyOnSelect: false,
  rightClickPaste: false,
  links: true,
  fileLinks: true,
  highlight: true,
  prompt: true,
  cursorStyle: "block",
  cursorBlink: true,
  scrollback: 10000,
  fontName: "",
  lineHeight: 1,
  scheme: "app",
  custom: null,
  confirmClose: false,
};

export const TermPrefs: TermPrefsShape = $state({ ...TERM_DEFAULTS });

const BOOLEANS = ["copyOnSelect", "rightClickPaste", "links", "fileLinks", "highlight", "prompt", "cursorBlink", "confirmClose"] as const;
export const SCROLLBACKS = [1000, 5000, 10000, 50000, 100000];
export const LINE_HEIGHTS = [1, 1.1, 1.2, 1.3, 1.4, 1.5];
const CURSOR_STYLES = ["block", "bar", "underline"];

const FONT_CODES: [string, string][] = [
  ["", "sf"],
  ["Menlo", "menlo"],
  ["Monaco", "monaco"],
  ["Andale Mono", "andale"],
  ["Courier New", "courier"],
];

export function fontCode(name: string): string {
  return FONT_CODES.find(([n]) => n === name)?.[1] ?? "sf";
}

export function cleanFontName(name: string): string {
  return name
    .replace(/["';{}<>\n\r\t]/g, "")
    .replace(/\s+/g, " ")
    .trim()
    .slice(0, 60);
}

const BASE_STACK = `"SF Mono", Menlo, "Symbols Nerd Font Mono", monospace`;

export function fontStack(name: string): string {
  const clean = cleanFontName(name);
  if (!clean || clean === "SF Mono") return BASE_STACK;
  return `"${clean}", ${BASE_STACK}`;
}

// Applies the reading rules to `into`: every valid member is taken, anything
// else keeps its current value.
export function mergeInto(into: TermPrefsShape, src: unknown): void {
  if (!isObject(src)) return;
  for (const k of BOOLEANS) if (typeof src[k] === "boolean") into[k] = src[k] as boolean;
  if (typeof src.cursorStyle === "string" && CURSOR_STYLES.includes(src.cursorStyle))
    into.cursorStyle = src.cursorStyle as TermPrefsShape["cursorStyle"];
  if (typeof src.scrollback === "number" && SCROLLBACKS.includes(src.scrollback)) into.scrollback = src.scrollback;
  if (typeof src.fontName === "string") into.fontName = cleanFontName(src.fontName);
  else if (typeof src.font === "string") into.fontName = FONT_CODES.find(([, c]) => c === src.font)?.[0] ?? "";
  if (typeof src.lineHeight === "number" && LINE_HEIGHTS.includes(src.lineHeight)) into.lineHeight = src.lineHeight;
  if (isObject(src.custom)) into.custom = normaliseColours(src.custom);
  if (typeof src.scheme === "string") {
    const s = src.scheme;
    if (s === "app" || builtinScheme(s) || (s === "custom" && into.custom)) into.scheme = s;
  }
}

export function mergeTermPrefs(src: unknown): void {
  mergeInto(TermPrefs, src);
}

export function loadTermPrefs(): void {
  mergeInto(TermPrefs, readJson("termPrefs"));
}

export function storedTermPrefs(p: TermPrefsShape = TermPrefs): Record<string, unknown> {
  return { ...$state.snapshot(p), font: fontCode(p.fontName) };
}

export function setTermPrefs(patch: Partial<TermPrefsShape>): void {
  const clean: Record<string, unknown> = { ...patch };
  if (typeof patch.fontName === "string") clean.fontName = cleanFontName(patch.fontName);
  if (patch.custom) clean.custom = normaliseColours(patch.custom);
  Object.assign(TermPrefs, clean);
  writeJson("termPrefs", storedTermPrefs());
  prefsChanged();
}
