import { describe, expect, test } from "vitest";
import { InputOrigin, isMouseReport } from "./origin";

describe("input origin", () => {
  test.each([
    ["\x1b[<0;10;5M", true],
    ["\x1b[<35;1;1m", true],
    ["\x1b[M #$", true],
    ["\x1b[32;10;5M", true],
    ["\x1b[A", false],
    ["\x1b[M", false],
    ["M", false],
  ])("mouse report %j: %s", (d, want) => expect(isMouseReport(d)).toBe(want));

  test("only data the widget marks as the user's, from keys or pastes, counts", () => {
    const o = new InputOrigin();
    expect(o.take("\x1b[?1;2c")).toBe(false); // a query's answer
    o.keyboard();
    o.userInput();
    expect(o.take("l")).toBe(true);
    expect(o.take("\x1b]11;rgb:0/0/0\x07")).toBe(false); // the mark is used up
    o.pointerEvent();
    o.userInput();
    expect(o.take("\x1b[A")).toBe(false); // the wheel scrolling a full-screen program
    o.userInput();
    expect(o.take("\x1b[<0;3;4M")).toBe(false);
    expect(o.paste(() => o.take("two\nlines"))).toBe(true);
    o.keyboard();
    o.userInput();
    expect(o.take("\x1b[<0;3;4M")).toBe(false); // a mouse report is never typing
  });
});
