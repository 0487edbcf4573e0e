import { describe, expect, test } from "vitest";
import { MAX_ROWS, SHORTCUTS, answersOverDialog, chordOf, keyAction, withChord, rank, score, type PaletteItem } from "./palette";

describe("palette scoring and sorting", () => {
  test.each<[string, string, number]>([
    ["", "anything", 1],
    ["spl", "split pane right ", 1000],
    ["pane", "split pane right ", 994],
    ["nlsh", "new local shell ", 480],
    ["nls", "new local shell ", 480],
    ["nl", "new local shell ", 490],
    ["abc", "xaxbxc", 480],
    ["ab", "xab", 1000 - 1],
    ["zz", "new local shell ", 0],
    ["sn", "new local shell ", 0],
  ])("%j in %j scores %i", (q, text, want) => expect(score(q, text)).toBe(want));

  const item = (title: string, sub?: string): PaletteItem => ({ title, sub, run: () => {} });

  test("best first, equal scores keep list order, second line counts, at most 60 rows", () => {
    const items = [item("Split pane down"), item("Some paLE thing"), item("Split pane right"), item("Network tools", "Ping, traceroute")];
    expect(rank(items, "  SPL ").map((i) => i.title)).toEqual(["Split pane down", "Split pane right", "Some paLE thing"]);
    expect(rank(items, "traceroute").map((i) => i.title)).toEqual(["Network tools"]);
    expect(rank(items, "qqq")).toEqual([]);
    const many = Array.from({ length: 200 }, (_, i) => item(`Connect: host${i}`));
    expect(rank(many, "").length).toBe(MAX_ROWS);
    expect(rank(many, "host1")[0].title).toBe("Connect: host1");
  });
});

describe("shortcuts", () => {
  test("the reference list: Control+Shift for the window's chords, the Linux terminal convention", () => {
    expect(SHORTCUTS.map((s) => `${s.name}=${s.keys}`)).toEqual([
      "New local shell=Ctrl+Shift+T",
      "Close pane=Ctrl+Shift+W",
      "Split right=Ctrl+Shift+D",
      "Split down=Ctrl+Shift+O",
      "Next pane=Ctrl+Shift+]",
      "Previous pane=Ctrl+Shift+[",
      "Next tab=Ctrl+Tab  Ctrl+Page Down",
      "Previous tab=Ctrl+Shift+Tab  Ctrl+Page Up",
      "Go to tab 1-9=Ctrl+Shift+1 … Ctrl+Shift+9",
      "Detach pane to window=Ctrl+Shift+E",
      "Command palette=Ctrl+Shift+P",
      "Settings=Ctrl+Shift+,",
      "Toggle sidebar=Ctrl+Shift+B",
      "Clear terminal=Ctrl+Shift+K",
      "Find in terminal=Ctrl+Shift+F",
      "Copy in a terminal=Ctrl+Shift+C",
      "Paste in a terminal=Ctrl+Shift+V",
      "Bigger / smaller / reset text=Ctrl++  Ctrl+−  Ctrl+0",
      "Full screen=F11",
      "Quit=Ctrl+Shift+Q",
    ]);
    expect(chordOf("Next tab")).toBe("Ctrl+Tab");
    expect(withChord("Split right", "Split right")).toBe("Split right (Ctrl+Shift+D)");
  });

  const k = (key: string, mods = "", code?: string) => ({
    key,
    code,
    ctrlKey: mods.includes("c"),
    metaKey: mods.includes("m"),
    shiftKey: mods.includes("s"),
    altKey: mods.includes("a"),
  });
  // The chords as the reference writes them, pressed on a US layout.
  const SHIFTED: Record<string, string> = { "1": "!", "9": "(", ",": "<", "+": "+" };
  const CODES: Record<string, string> = { ",": "Comma", "-": "Minus", "+": "Equal", "=": "Equal", "]": "BracketRight", "[": "BracketLeft" };
  function pressed(chord: string) {
    const parts = chord.endsWith("++") ? [...chord.slice(0, -2).split("+"), "+"] : chord.split("+");
    const name = parts.at(-1)!.replace("−", "-").replace(" ", "");
    const shift = parts.includes("Shift") || name === "+";
    const code = /^[0-9]$/.test(name) ? "Digit" + name : CODES[name] ?? (name.length === 1 ? "Key" + name : name);
    const key = shift ? (SHIFTED[name] ?? name) : name.length === 1 ? name.toLowerCase() : name;
    return { key, code, ctrlKey: parts.includes("Ctrl"), shiftKey: shift, metaKey: false, altKey: false };
  }
  // Handled elsewhere: by the terminal pane (find, copy, paste) and by the window's menu.
  const NOT_HERE = new Set(["Find in terminal", "Copy in a terminal", "Paste in a terminal", "Full screen", "Quit"]);
  test("every chord the reference shows acts from inside a terminal and outside one", () => {
    const chords = SHORTCUTS.filter((s) => !NOT_HERE.has(s.name)).flatMap((s) => s.keys.split(/ {2}| … /).map((c) => [s.name, c] as const));
    expect(chords.length).toBeGreaterThan(15);
    for (const [name, c] of chords)
      for (const inTerm of [true, false]) expect(keyAction(pressed(c), inTerm), `${name}: ${c} ${inTerm ? "in" : "outside"} a terminal`).not.toBeNull();
  });

  // Every chord the reference shows does its action from a terminal; plain Control+letter there is the shell's.
  test.each<[string, ReturnType<typeof k>, boolean, unknown]>([
    ["Ctrl+Tab", k("Tab", "c"), true, { a: "nextTab" }],
    ["Ctrl+Shift+Tab", k("Tab", "cs"), true, { a: "prevTab" }],
    // WebKitGTK under X: Shift turned the key into ISO_Left_Tab, which it does not name
    ["Ctrl+Shift+Tab as WebKitGTK reports it, in a terminal", k("Unidentified", "cs", "Tab"), true, { a: "prevTab" }],
    ["Ctrl+Shift+Tab as WebKitGTK reports it, outside one", k("Unidentified", "cs", "Tab"), false, { a: "prevTab" }],
    ["Shift+Tab without Control passes", k("Unidentified", "s", "Tab"), true, null],
    ["Ctrl+Page Down", k("PageDown", "c"), true, { a: "nextTab" }],
    ["Ctrl+Page Up", k("PageUp", "c"), false, { a: "prevTab" }],
    ["Super+Ctrl+Tab is not a tab switch", k("Tab", "cm"), false, null],
    ["Ctrl+Shift+T in a terminal", k("T", "cs"), true, { a: "newLocal" }],
    ["Ctrl+Shift+W in a terminal", k("W", "cs"), true, { a: "close" }],
    ["Ctrl+Shift+D splits right in a terminal", k("D", "cs"), true, { a: "split", dir: "row" }],
    ["Ctrl+Shift+O splits down in a terminal", k("O", "cs"), true, { a: "split", dir: "col" }],
    ["Ctrl+Shift+E detaches in a terminal", k("E", "cs"), true, { a: "detach" }],
    ["Ctrl+Shift+P opens the palette in a terminal", k("P", "cs"), true, { a: "palette" }],
    ["Ctrl+Shift+B in a terminal", k("B", "cs"), true, { a: "sidebar" }],
    ["Ctrl+Shift+K clears in a terminal", k("K", "cs"), true, { a: "clear" }],
    ["Ctrl+Shift+] (}) next pane in a terminal", k("}", "cs", "BracketRight"), true, { a: "nextPane" }],
    ["Ctrl+Shift+[ on a layout without braces", k("ü", "cs", "BracketLeft"), true, { a: "prevPane" }],
    ["Ctrl+Shift+, (<) opens settings in a terminal", k("<", "cs", "Comma"), true, { a: "settings" }],
    ["Ctrl+, outside a terminal", k(",", "c", "Comma"), false, { a: "settings" }],
    ["Ctrl+, in a terminal is the program's", k(",", "c", "Comma"), true, null],
    ["Ctrl+= bigger in a terminal", k("=", "c"), true, { a: "fontSize", delta: 1 }],
    ["Ctrl++ (Ctrl+Shift+=) bigger in a terminal", k("+", "cs", "Equal"), true, { a: "fontSize", delta: 1 }],
    ["Ctrl+- smaller in a terminal", k("-", "c", "Minus"), true, { a: "fontSize", delta: -1 }],
    ["Ctrl+_ (Ctrl+Shift+-) in a terminal is undo, not smaller", k("_", "cs", "Minus"), true, null],
    ["Ctrl+_ outside a terminal", k("_", "cs", "Minus"), false, { a: "fontSize", delta: -1 }],
    ["Ctrl+0 reset", k("0", "c"), true, { a: "fontReset" }],
    ["Ctrl+Shift+4 ($) goes to the fourth tab in a terminal", k("$", "cs", "Digit4"), true, { a: "gotoTab", index: 3 }],
    ["Ctrl+Shift+1 on a layout whose digits need Shift", k("1", "cs", "Digit1"), true, { a: "gotoTab", index: 0 }],
    ["Ctrl+4 outside a terminal", k("4", "c", "Digit4"), false, { a: "gotoTab", index: 3 }],
    ["Ctrl+1 in a terminal is the program's", k("1", "c", "Digit1"), true, null],
    ["Ctrl+3 (Escape) in a terminal is the program's", k("3", "c", "Digit3"), true, null],
    ["Ctrl+Q in a terminal is the program's (XON)", k("q", "c", "KeyQ"), true, null],
    ["Ctrl+Q is not the window's outside one either", k("q", "c", "KeyQ"), false, null],
    ["Ctrl+D in a terminal stays EOF", k("d", "c"), true, null],
    ["Ctrl+P in a terminal stays history", k("p", "c"), true, null],
    ["Ctrl+W in a terminal stays the shell's", k("w", "c"), true, null],
    ["Ctrl+[ in a terminal stays Escape", k("[", "c"), true, null],
    ["Ctrl+Shift+C is the terminal's copy", k("C", "cs"), true, null],
    ["Ctrl+Shift+V is the terminal's paste", k("V", "cs"), true, null],
    ["Ctrl+P outside a terminal", k("p", "c"), false, { a: "palette" }],
    ["Ctrl+D outside a terminal", k("d", "c"), false, { a: "split", dir: "row" }],
    ["Ctrl+] outside a terminal", k("]", "c"), false, { a: "nextPane" }],
    ["Ctrl+E has no plain form", k("e", "c"), false, null],
    ["Ctrl+Alt+Shift+E does not detach", k("E", "csa"), false, null],
    ["Super+P does nothing", k("p", "m"), false, null],
    ["plain keys pass", k("d"), false, null],
    ["other chords pass", k("x", "c"), false, null],
  ])("%s", (_n, e, inTerm, want) => expect(keyAction(e, inTerm)).toEqual(want));
});

describe("keys over a dialog", () => {
  test.each([
    [{ a: "close" }, false],
    [{ a: "split", dir: "row" }, false],
    [{ a: "newLocal" }, false],
    [{ a: "gotoTab", index: 0 }, false],
    [{ a: "palette" }, true],
    [{ a: "settings" }, true],
    [{ a: "fontSize", delta: 1 }, true],
  ] as const)("%o answers: %s", (act, want) => expect(answersOverDialog(act)).toBe(want));
});
