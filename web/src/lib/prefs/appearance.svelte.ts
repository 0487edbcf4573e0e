// Theme, accent colour and terminal text size: stored locally, applied to the
// root element, announced so that preference sync carries them.

import { prefsChanged } from "./changes";
import { readText, writeText } from "./storage";

export type Theme = { id: string; name: string; dark: boolean };

export const THEMES: Theme[] = [
  { id: "classic", name: "Classic", dark: true },
  { id: "midnight", name: "Midnight", dark: true },
  { id: "black", name: "Black", dark: true },
  { id: "slate", name: "Slate", dark: true },
  { id: "tokyo", name: "Tokyo Night", dark: true },
  { id: "macchiato", name: "Macchiato", dark: true },
  { id: "onedark", name: "One Dark", dark: true },
  { id: "ember", name: "Ember", dark: true },
  { id: "solarized", name: "Solarized Dark", dark: true },
  { id: "light", name: "Light", dark: false },
  { id: "paper", name: "Warm Paper", dark: false },
];

export const ACCENTS: { id: string; name: string; value: string | null }[] = [
  { id: "theme", name: "Theme", value: null },
  { id: "blue", name: "Blue", value: "#38bdf8" },
  { id: "green", name: "Green", value: "#34d399" },
  { id: "purple", name: "Purple", value: "#c084fc" },
  { id: "amber", name: "Amber", value: "#f5b84a" },
  { id: "red", name: "Red", value: "#f87171" },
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
