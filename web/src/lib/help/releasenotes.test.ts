import { describe, expect, test } from "vitest";
import { inline, parseReleaseNotes } from "./releasenotes";
import notes from "./CHANGELOG.md?raw";
import { SHORTCUTS } from "../palette/palette";

describe("release notes", () => {
  test("versions, sub-headings, items with continuations, paragraphs; empty versions and link lines go", () => {
    const md = [
      "# Changelog",
      "Intro that is not shown.",
      "",
      "## [1.0.31] - 2026-12-01",
      "### Added",
      "- **Layouts** open with `fresh` connections",
      "  and report what is gone   ",
      "- second",
      "Plain paragraph.",
      "## [1.0.30]",
      "## 1.0.29",
      "- old",
      "[1.0.31]: https://example.invalid/compare",
      "## 1.0.1",
    ].join("\n");
    expect(parseReleaseNotes(md)).toEqual([
      { t: "version", text: "1.0.31 - 2026-12-01" },
      { t: "sub", parts: [{ t: "text", s: "Added" }] },
      {
        t: "item",
        parts: [
          { t: "bold", s: "Layouts" },
          { t: "text", s: " open with " },
          { t: "code", s: "fresh" },
          { t: "text", s: " connections and report what is gone" },
        ],
      },
      { t: "item", parts: [{ t: "text", s: "second" }] },
      { t: "para", parts: [{ t: "text", s: "Plain paragraph." }] },
      { t: "version", text: "1.0.29" },
      { t: "item", parts: [{ t: "text", s: "old" }] },
    ]);
  });

  test("an indented line after a paragraph is a paragraph; unmatched markers stay text", () => {
    expect(parseReleaseNotes("## 1\npara\n  indented\n- a ** b `c")).toEqual([
      { t: "version", text: "1" },
      { t: "para", parts: [{ t: "text", s: "para" }] },
      { t: "para", parts: [{ t: "text", s: "indented" }] },
      { t: "item", parts: [{ t: "text", s: "a ** b `c" }] },
    ]);
    expect(inline("x **y** `z`")).toEqual([{ t: "text", s: "x " }, { t: "bold", s: "y" }, { t: "text", s: " " }, { t: "code", s: "z" }]);
  });

  test("every key chord the shipped notes name is one the shortcut list has", () => {
    const chords = [...notes.matchAll(/`((?:Ctrl|Shift|Alt|F\d)[^`]*)`/g)].map((m) => m[1]);
    expect(chords.length).toBeGreaterThan(0);
    const known = SHORTCUTS.flatMap((s) => s.keys.split(/\s{2,}/));
    for (const c of chords) expect(known, c).toContain(c);
  });
});
