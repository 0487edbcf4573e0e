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

  test("only data the widget marks as the user's, from keys or pastes, is typed; the pointer's is the person's too", () => {
    const o = new InputOrigin();
    expect(o.take("\x1b[?1;2c")).toBe("widget"); // a query's answer
    o.keyboard();
    o.userInput();
    expect(o.take("l")).toBe("typed");
    expect(o.take("\x1b]11;rgb:0/0/0\x07")).toBe("widget"); // the mark is used up
    o.pointerEvent();
    o.userInput();
    expect(o.take("\x1b[A")).toBe("pointer"); // the wheel scrolling a full-screen program
    o.userInput();
    expect(o.take("\x1b[<0;3;4M")).toBe("pointer");
    expect(o.take("\x1b[I")).toBe("widget"); // a focus report
    expect(o.paste(() => o.take("two\nlines"))).toBe("typed");
    o.keyboard();
    o.userInput();
    expect(o.take("\x1b[<0;3;4M")).toBe("pointer"); // a mouse report is never typing
  });
});
