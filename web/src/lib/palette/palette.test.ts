import { describe, expect, test } from "vitest";
import { MAX_ROWS, SHORTCUTS, keyAction, rank, score, type PaletteItem } from "./palette";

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
  test("the reference list, Control in place of Command", () => {
    expect(SHORTCUTS.map((s) => `${s.name}=${s.keys}`)).toEqual([
      "New local shell=Ctrl+T",
      "Close pane=Ctrl+W",
      "Split right=Ctrl+D",
      "Split down=Ctrl+Shift+D",
      "Next pane=Ctrl+]",
      "Previous pane=Ctrl+[",
      "Next tab=Ctrl+Tab",
      "Previous tab=Ctrl+Shift+Tab",
      "Go to tab 1-9=Ctrl+1 … Ctrl+9",
      "Detach pane to window=Ctrl+Shift+E",
      "Command palette=Ctrl+P",
      "Settings=Ctrl+,",
      "Toggle sidebar=Ctrl+B",
      "Clear terminal=Ctrl+K",
      "Find in terminal=Ctrl+Shift+F",
      "Bigger / smaller / reset text=Ctrl++  Ctrl+−  Ctrl+0",
    ]);
  });

  const k = (key: string, mods = "") => ({ key, ctrlKey: mods.includes("c"), metaKey: mods.includes("m"), shiftKey: mods.includes("s"), altKey: mods.includes("a") });
  test.each<[string, ReturnType<typeof k>, boolean, unknown]>([
    ["Ctrl+Tab", k("Tab", "c"), true, { a: "nextTab" }],
    ["Ctrl+Shift+Tab", k("Tab", "cs"), false, { a: "prevTab" }],
    ["Super+Ctrl+Tab is not a tab switch", k("Tab", "cm"), false, null],
    ["Ctrl+Shift+E detaches, also in a terminal", k("E", "cs"), true, { a: "detach" }],
    ["Ctrl+Alt+Shift+E does not", k("E", "csa"), false, null],
    ["Ctrl+,", k(",", "c"), false, { a: "settings" }],
    ["Ctrl+P", k("p", "c"), false, { a: "palette" }],
    ["Ctrl+P in a terminal is the shell's", k("p", "c"), true, null],
    ["Super+P in a terminal", k("p", "m"), true, { a: "palette" }],
    ["Ctrl+D splits right", k("d", "c"), false, { a: "split", dir: "row" }],
    ["Ctrl+Shift+D splits down", k("D", "cs"), false, { a: "split", dir: "col" }],
    ["Ctrl+D in a terminal stays EOF", k("d", "c"), true, null],
    ["Ctrl+] next pane", k("]", "c"), false, { a: "nextPane" }],
    ["Ctrl+Shift+] (}) next tab", k("}", "cs"), false, { a: "nextTab" }],
    ["Ctrl+[ previous pane", k("[", "c"), false, { a: "prevPane" }],
    ["Super+Shift+{ previous tab", k("{", "ms"), true, { a: "prevTab" }],
    ["Ctrl+= bigger, also in a terminal", k("=", "c"), true, { a: "fontSize", delta: 1 }],
    ["Ctrl++", k("+", "cs"), false, { a: "fontSize", delta: 1 }],
    ["Ctrl+- smaller", k("-", "c"), true, { a: "fontSize", delta: -1 }],
    ["Ctrl+0 reset", k("0", "c"), true, { a: "fontReset" }],
    ["Ctrl+4 goes to the fourth tab", k("4", "c"), true, { a: "gotoTab", index: 3 }],
    ["Ctrl+K clears", k("k", "c"), false, { a: "clear" }],
    ["Ctrl+W closes", k("w", "c"), false, { a: "close" }],
    ["Ctrl+T opens a shell", k("t", "c"), false, { a: "newLocal" }],
    ["Ctrl+B toggles the sidebar", k("b", "c"), false, { a: "sidebar" }],
    ["plain keys pass", k("d"), false, null],
    ["other chords pass", k("x", "c"), false, null],
  ])("%s", (_n, e, inTerm, want) => expect(keyAction(e, inTerm)).toEqual(want));
});
