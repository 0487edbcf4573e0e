import { describe, expect, test } from "vitest";
import { contrastRatio, contrastWarning } from "./contrast";
import { fontChips, fontInstalled } from "./fonts";

describe("contrast", () => {
  test.each<[string, string | undefined, string | undefined, string | null]>([
    ["white on near-white", "#ffffff", "#f0f0f0", "1.1"],
    ["black on white", "#000000", "#ffffff", null],
    ["black on white, three digits", "#000", "#fff", null],
    ["three digits count as six", "#777", "#777777", "1.0"],
    ["a value that is not a colour gives 1", "red", "#000000", "1.0"],
    ["a missing colour gives 1", undefined, "#000000", "1.0"],
    ["grey just under 4.5", "#777777", "#ffffff", "4.5"],
    ["grey at 4.5 or above", "#767676", "#ffffff", null],
  ])("%s", (_n, fg, bg, want) => expect(contrastWarning(fg, bg)).toBe(want));

  test("the ratio is symmetric and 21 at most", () => {
    expect(contrastRatio("#000000", "#ffffff")).toBeCloseTo(21, 5);
    expect(contrastRatio("#ffffff", "#000000")).toBeCloseTo(21, 5);
  });
});

describe("installed fonts", () => {
  // A measure in which only the listed families have widths of their own.
  const measureWith = (installed: string[]) => (font: string) => {
    const first = /^72px "([^"]+)"/.exec(font)?.[1];
    const generic = font.endsWith("serif") && !font.endsWith("monospace") ? 500 : 600;
    return first && installed.includes(first) ? 610 : generic;
  };
  test("a family that changes the width is installed; a failing measure counts as not", () => {
    const m = measureWith(["Hack"]);
    expect(fontInstalled("Hack", m)).toBe(true);
    expect(fontInstalled("Nope", m)).toBe(false);
    expect(fontInstalled("Hack", null)).toBe(false);
    expect(fontInstalled("Hack", () => {
      throw new Error("no canvas");
    })).toBe(false);
  });
  test("chips: the default first, then the installed ones in their order", () => {
    expect(fontChips((n) => ["Hack", "JetBrains Mono", "Fira Code"].includes(n))).toEqual(["", "JetBrains Mono", "Fira Code", "Hack"]);
  });
});
