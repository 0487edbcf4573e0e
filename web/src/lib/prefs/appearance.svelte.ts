// Theme, accent colour and terminal text size: stored locally, applied to the
// root element, announced so that preference sync carries them.

import { prefsChanged } from "./changes";
import { readText, writeText } from "./storage";
import { mark } from "../i18n/tr.svelte";

export type Theme = { id: string; name: string; dark: boolean };

export const THEMES: Theme[] = [
  { id: "classic", name: mark("Classic"), dark: true },
  { id: "midnight", name: mark("Midnight"), dark: true },
  { id: "black", name: mark("Black"), dark: true },
  { id: "slate", name: mark("Slate"), dark: true },
  { id: "tokyo", name: mark("Tokyo Night"), dark: true },
  { id: "macchiato", name: mark("Macchiato"), dark: true },
  { id: "onedark", name: mark("One Dark"), dark: true },
  { id: "ember", name: mark("Ember"), dark: true },
  { id: "solarized", name: mark("Solarized Dark"), dark: true },
  { id: "light", name: mark("Light"), dark: false },
  { id: "paper", name: mark("Warm Paper"), dark: false },
];

export const ACCENTS: { id: string; name: string; value: string | null }[] = [
  { id: "theme", name: mark("Theme"), value: null },
  { id: "blue", name: mark("Blue"), value: "#38bdf8" },
  { id: "green", name: mark("Green"), value: "#34d399" },
  { id: "purple", name: mark("Purple"), value: "#c084fc" },
  { id: "amber", name: mark("Amber"), value: "#f5b84a" },
  { id: "red", name: mark("Red"), value: "#f87171" },
];

export const FONT_MIN = 9;
export const FONT_MAX = 28;
export const FONT_DEFAULT = 13;

export const AppearancePrefs = $state({ theme: "classic", accent: "theme", fontSize: FONT_DEFAULT });

export const isTheme = (id: unknown): id is string => THEMES.some((t) => t.id === id);
export const isAccent = (id: unknown): id is string => ACCENTS.some((a) => a.id === id);

export function loadAppearance(): void {
  const theme = readText("theme");
  if (isTheme(theme)) AppearancePrefs.theme = theme;
  const accent = readText("accent");
  if (isAccent(accent)) AppearancePrefs.accent = accent;
  const size = Number(readText("fontSize") ?? "");
  if (Number.isInteger(size) && size >= FONT_MIN && size <= FONT_MAX) AppearancePrefs.fontSize = size;
  applyAppearance();
}

export function applyAppearance(): void {
  if (typeof document === "undefined") return;
  const root = document.documentElement;
  root.setAttribute("data-theme", AppearancePrefs.theme);
  const accent = ACCENTS.find((a) => a.id === AppearancePrefs.accent)?.value;
  if (accent) root.style.setProperty("--accent", accent);
  else root.style.removeProperty("--accent");
  root.style.colorScheme = THEMES.find((t) => t.id === AppearancePrefs.theme)?.dark === false ? "light" : "dark";
}

export function setTheme(id: string): void {
  if (!isTheme(id)) return;
  AppearancePrefs.theme = id;
  writeText("theme", id);
  applyAppearance();
  prefsChanged();
}

export function setAccent(id: string): void {
  if (!isAccent(id)) return;
  AppearancePrefs.accent = id;
  writeText("accent", id);
  applyAppearance();
  prefsChanged();
}

export function setFontSize(n: number): void {
  const size = Math.min(FONT_MAX, Math.max(FONT_MIN, Math.round(n)));
  AppearancePrefs.fontSize = size;
  writeText("fontSize", String(size));
  prefsChanged();
}
