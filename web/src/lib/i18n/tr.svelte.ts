// Translations: the interface's texts are English and double as keys of one
// table per language. Texts kept in tables are marked with `mark` and
// translated where they are shown.

import { readText, writeText } from "../prefs/storage";
import { prefsChanged } from "../prefs/changes";
import { sq } from "./sq";
import { it } from "./it";
import { ro } from "./ro";

export type LanguageChoice = "auto" | "en" | "sq" | "it" | "ro";

const TABLES: Record<string, Record<string, string>> = { sq, it, ro };

export const LANGUAGES: { id: LanguageChoice; label: string }[] = [
  { id: "auto", label: mark("Automatic") },
  { id: "en", label: "English" },
  { id: "sq", label: "Shqip" },
  { id: "it", label: "Italiano" },
  { id: "ro", label: "Română" },
];

export const LanguagePref = $state({ pref: "auto" as string });

export function loadLanguage(): void {
  LanguagePref.pref = readText("lang") ?? "auto";
}

function browserLanguage(): string {
  const nav = typeof navigator === "undefined" ? "" : navigator.language || "";
  return nav.slice(0, 2).toLowerCase() || "en";
}

export function effectiveLanguage(): string {
  const pref = LanguagePref.pref;
  if (pref && pref !== "auto") return pref === "en" || TABLES[pref] ? pref : "en";
  const lang = browserLanguage();
  return TABLES[lang] ? lang : "en";
}

export function tr(text: string, params?: Record<string, unknown>): string {
  const table = TABLES[effectiveLanguage()];
  let out = table?.[text] ?? text;
  if (params) {
    out = out.replace(/\{(\w+)\}/g, (whole, name: string) =>
      Object.prototype.hasOwnProperty.call(params, name) ? String(params[name]) : whole,
    );
  }
  return out;
}

export function mark(text: string): string {
  return text;
}

export function setLanguage(choice: string): void {
  LanguagePref.pref = choice;
  writeText("lang", choice);
  prefsChanged();
}
