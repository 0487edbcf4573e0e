import { describe, expect, test } from "vitest";
import { RAIL_PX, columnsWidth, filePanelShown, storedPanelWidth } from "./filepanel";

describe("file panel beside an SSH terminal", () => {
  const need = columnsWidth(80, 13);
  test.each<[string, boolean | undefined, number, boolean]>([
    ["a whole 1280 px window keeps it", undefined, 1280 - 240, true],
    ["half of a 1280 px window collapses it", undefined, 520, false],
    ["just wide enough for 80 columns keeps it", undefined, RAIL_PX + 300 + need, true],
    ["one pixel less collapses it", undefined, RAIL_PX + 300 + need - 1, false],
    ["the user's open wins over a narrow pane", true, 300, true],
    ["the user's collapse wins over a wide pane", false, 3000, false],
  ])("%s", (_n, choice, paneW, want) => expect(filePanelShown(choice, paneW, 300, 13)).toBe(want));

  test("a bigger font needs more room; the stored width falls back to 300", () => {
    expect(columnsWidth(80, 20)).toBeGreaterThan(columnsWidth(80, 13));
    expect(columnsWidth(80, 13)).toBeGreaterThanOrEqual(80 * 13 * 0.6);
    expect([null, "", "abc", "-5", "420"].map(storedPanelWidth)).toEqual([300, 300, 300, 300, 420]);
  });
});

