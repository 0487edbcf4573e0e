import { afterEach, describe, expect, test, vi } from "vitest";
import { LanguagePref, effectiveLanguage, tr } from "./tr.svelte";
import { it as itTable } from "./it";

afterEach(() => {
  LanguagePref.pref = "auto";
  vi.unstubAllGlobals();
});

describe("translations", () => {
  test.each([
    ["auto", "it-IT", "it"],
    ["auto", "de-DE", "en"],
    ["auto", "", "en"],
    ["en", "it-IT", "en"],
    ["ro", "de-DE", "ro"],
    ["xx", "it-IT", "en"],
  ])("pref %s with web view language %s -> %s", (pref, nav, expected) => {
    vi.stubGlobal("navigator", { language: nav });
    LanguagePref.pref = pref;
    expect(effectiveLanguage()).toBe(expected);
  });

  test.each([
    ["{n} min ago", undefined, "{n} min ago"],
    ["{n} min ago", { n: 5 }, "5 min ago"],
    ["{a} and {b}", { a: 1 }, "1 and {b}"],
    ["{a}{a}", { a: "x" }, "xx"],
  ])("placeholders of %s with %o", (text, params, expected) => {
    LanguagePref.pref = "en";
    expect(tr(text, params as Record<string, unknown> | undefined)).toBe(expected);
  });

  test("a table entry replaces the English text and keeps its placeholders", () => {
    const [key, value] = Object.entries(itTable).find(([k]) => k.includes("{")) ?? Object.entries(itTable)[0] ?? [];
    if (!key) return;
    LanguagePref.pref = "it";
    expect(tr(key, { n: 2, name: "x" })).toBe(tr(value, { n: 2, name: "x" }));
  });
});
