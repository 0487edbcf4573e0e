import { describe, expect, test } from "vitest";

// The interface's fonts have no full-width forms (they draw as empty boxes), and characters
// that default to emoji presentation come out of the colour emoji font: controls use the icon
// set instead. A character meant as text keeps its text presentation selector (U+FE0E).
const sources = import.meta.glob("./**/*.svelte", { query: "?raw", import: "default", eager: true }) as Record<string, string>;

const FULL_WIDTH = /[\uFF01-\uFF5E]/u;
const EMOJI = /[\u231A\u231B\u23E9-\u23EC\u23F0\u23F3\u23F8-\u23FA\u25FD\u25FE\u2614\u2615\u26A1\u26AA\u26AB\u26BD\u26BE\u26C4\u26C5\u26D4\u26EA\u26F2\u26F3\u26F5\u26FA\u26FD\u2705\u274C\u274E\u2753-\u2755\u2757\u2795-\u2797\u27B0\u27BF\u2B1B\u2B1C\u2B50\u2B55\u{1F000}-\u{1FAFF}](?!\uFE0E)/u;

describe("glyphs the fonts cannot draw as text", () => {
  test("the scan finds what it looks for", () => {
    expect(FULL_WIDTH.test("＋ New")).toBe(true);
    expect(EMOJI.test("<button>⏸</button>")).toBe(true);
    expect(EMOJI.test("🔒 locked")).toBe(true);
    expect(EMOJI.test("⚡\uFE0E")).toBe(false);
    expect(EMOJI.test("⚠ ↗ ⚙ ★ ✕")).toBe(false);
  });

  test.each(Object.keys(sources))("%s", (file) => {
    const bad = sources[file]
      .split("\n")
      .map((line, i) => [i + 1, line.replace(/\\uFE0E/g, "\uFE0E")] as const)
      .filter(([, line]) => !line.trim().startsWith("//") && !line.trim().startsWith("/*"))
      .filter(([, line]) => FULL_WIDTH.test(line) || EMOJI.test(line))
      .map(([n, line]) => `${n}: ${line.trim()}`);
    expect(bad).toEqual([]);
  });
});
