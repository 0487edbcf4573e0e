import { describe, expect, test } from "vitest";
import { openHere } from "./openhere";
import type { PaneApi } from "./paneapi";
import type { HeldWhy } from "../workspace/pane";

const WHYS: HeldWhy[] = ["prompt", "typing", "eof", "fullscreen", "busy", "other", "unknown", "unanswered"];

// A pane whose shell cannot take `cd` now, for the reason given: all that opening here asks of it.
const pane = (why: HeldWhy): PaneApi => ({ cd: () => why }) as Pick<PaneApi, "cd"> as PaneApi;

describe("open terminal here", () => {
  // The reason is set inside "…, so nothing was typed into it": a reason that holds a "so" clause
  // of its own reads as two consequences chained.
  test.each(WHYS)("held for %s: one sentence with one consequence, and a new tab", (why) => {
    let opened = 0;
    const { typed, said } = openHere(pane(why), "/srv/www", () => opened++);
    expect(typed).toBe(false);
    expect(opened).toBe(1);
    expect(said.match(/\bso\b/g)).toEqual(["so"]);
    expect(said).toMatch(/, so nothing was typed into it: a new tab asks the server for a shell in this folder\.$/);
    if (why === "eof") expect(said).toMatch(/Control\+D rather than Enter/);
  });
});
