// Terminal panes in the real main window (jsdom, fake back end): a pane's back-end tab lives as
// long as the pane, whatever happens to the layout and the preferences around it.
import { afterEach, beforeEach, describe, expect, test, vi } from "vitest";
import { mount, unmount } from "svelte";
import MainWindow from "./views/MainWindow.svelte";
import { FakeBackend } from "../lib/testing/fakeBackend";
import { $$, cleanUp, settle } from "../lib/testing/dom";
import { freshStores } from "../lib/testing/stores";
import { AppearancePrefs, setFontSize } from "../lib/prefs/appearance.svelte";
import { TERM_DEFAULTS, TermPrefs, setTermPrefs } from "../lib/prefs/term.svelte";
import { applyPrefs } from "../lib/prefs/sync";
import type { Channel } from "../lib/ipc/backend";
import { TestId } from "../lib/testid";
import { KEY_ALONE_MS } from "../lib/terminal/lonekey";

let app: ReturnType<typeof mount> | undefined;
const termIds = () => $$(TestId.Terminal).map((t) => t.dataset.termId);
const rowsText = (t: HTMLElement) => t.querySelector(".xterm-rows")?.textContent ?? "";

beforeEach(() => {
  freshStores();
  Object.assign(AppearancePrefs, { theme: "classic", accent: "theme", fontSize: 13 });
  Object.assign(TermPrefs, structuredClone(TERM_DEFAULTS));
  localStorage.clear();
});
afterEach(() => {
  if (app) unmount(app);
  app = undefined;
  cleanUp();
});

// A back end whose local shells answer with ids from 7 up; `hold` keeps the next open waiting.
function shells() {
  const channels = new Map<number, Channel>();
  let next = 7;
  let held: ((id: number) => void) | undefined;
  const fake = new FakeBackend({
    app_info: () => ({ name: "Zavik Deck", version: "1.0.31", platform: "linux", user: "u", sync_server: null }),
    vault_status: () => ({ exists: true, unlocked: true }),
    vault_lock: () => null,
    session_list: () => [],
    group_list: () => [],
    settings_get: () => null,
    settings_put: () => true,
    term_open_local: ({ onData }) => {
      const id = next++;
      channels.set(id, onData);
      if (!shells.hold) return id;
      return new Promise<number>((r) => (held = () => r(id)));
    },
    term_write: () => null,
    term_resize: () => null,
    term_close: () => null,
    open_url: () => null,
  });
  const shells = {
    fake,
    hold: false,
    release: () => held?.(0),
    output: (id: number, text: string) => channels.get(id)!.receive(new TextEncoder().encode(text)),
    opens: () => fake.called("term_open_local").length,
    closes: () => fake.called("term_close").map((a) => (a as { id: number }).id),
  };
  return shells;
}

async function openShell() {
  app = mount(MainWindow, { target: document.body });
  await settle();
  $$(TestId.NewLocalShell)[0].click();
  await settle();
}

describe("terminal pane lifetime", () => {
  test("preferences reach the live widget; split, even out and close a neighbour: one open per pane, the first keeps its tab and output", async () => {
    const sh = shells();
    await openShell();
    expect(termIds()).toEqual(["7"]);
    sh.output(7, "first output\r\n");
    await vi.waitFor(() => expect(rowsText($$(TestId.Terminal)[0])).toContain("first output"));

    setFontSize(21);
    setTermPrefs({ cursorStyle: "bar", scrollback: 5000, lineHeight: 1.2, fontName: "DejaVu Sans Mono", scheme: "nord" });
    applyPrefs({ fontSize: 15, term: { cursorBlink: true } }); // as preference sync brings them
    await settle();
    expect([sh.opens(), sh.closes(), termIds()]).toEqual([1, [], ["7"]]);
    const first = $$(TestId.Terminal)[0];
    const css = [...first.querySelectorAll("style")].map((s) => s.textContent).join("\n");
    const rows = /\.xterm-rows \{[^}]*\}/.exec(css)?.[0] ?? "";
    expect(rows).toContain("font-size: 15px");
    expect(rows).toContain('font-family: "DejaVu Sans Mono"');
    expect(first.style.getPropertyValue("--term-bg")).toBe("#2e3440");

    $$(TestId.PaneSplitRight)[0].click();
    await settle();
    expect(termIds()).toEqual(["7", "8"]);
    $$(TestId.Gutter)[0].dispatchEvent(new MouseEvent("dblclick", { bubbles: true }));
    await settle();
    $$(TestId.PaneSplitDown)[1].click();
    await settle();
    expect(termIds()).toEqual(["7", "8", "9"]);
    $$(TestId.PaneClose)[1].click();
    await settle();

    expect([sh.opens(), sh.closes(), termIds()]).toEqual([3, [8], ["7", "9"]]);
    expect($$(TestId.Terminal)[0]).toBe(first);
    expect(rowsText(first)).toContain("first output");
  });

  test("a pane closed while its tab is still opening closes the id that arrives later", async () => {
    const sh = shells();
    sh.hold = true;
    await openShell();
    expect($$(TestId.Terminal)[0].dataset.state).toBe("connecting");
    $$(TestId.TitleTabClose)[0].click();
    await settle();
    expect($$(TestId.Terminal)).toEqual([]);
    expect(sh.closes()).toEqual([]);
    sh.release();
    await settle();
    expect(sh.closes()).toEqual([7]);
  });

  // The columns the C library gives them (wcwidth, as bash and ncurses programs count): the
  // cursor report after each line says where the widget put the cursor.
  test.each([
    ["a thumb with a skin tone", "a\u{1f44d}\u{1f3fd}b", 7],
    ["a flag", "\u{1f1e9}\u{1f1ea}", 3],
    ["a joined family", "\u{1f468}\u200d\u{1f469}\u200d\u{1f467}", 7],
    ["a watch and a check mark", "\u231a\u2705", 5],
  ])("emoji take the columns programs count for them: %s", async (_n, text, col) => {
    const sh = shells();
    await openShell();
    sh.output(7, text + "\x1b[6n");
    await vi.waitFor(() => expect(sh.fake.called("term_write")).toEqual([{ id: 7, data: `\x1b[1;${col}R` }]));
  });

  test("a closed tab reconnects on R pressed on its own, not on an r inside typing", async () => {
    const sh = shells();
    await openShell();
    sh.output(7, "$ ");
    sh.fake.emit("term-exit", { id: 7, code: 0 });
    await vi.waitFor(() => expect($$(TestId.Terminal)[0].dataset.state).toBe("closed"));
    const typed = $$(TestId.Terminal)[0].querySelector(".xterm-helper-textarea") as HTMLElement;
    typed.focus();
    const press = (key: string) => typed.dispatchEvent(new KeyboardEvent("keydown", { key, bubbles: true, cancelable: true }));
    const pause = () => new Promise((r) => setTimeout(r, KEY_ALONE_MS + 100));

    // typed at the dead terminal: clear, a word that starts with r, and R followed by more keys
    for (const word of [["c", "l", "e", "a", "r", "Enter"], ["r", "m"], ["R", "Shift", "e"]]) {
      await pause();
      for (const k of word) press(k);
      await pause();
      expect([sh.opens(), $$(TestId.Terminal)[0].dataset.state], word.join("")).toEqual([1, "closed"]);
    }
    await pause();
    press("Shift");
    press("R");
    await vi.waitFor(() => expect([sh.opens(), $$(TestId.Terminal)[0].dataset.state]).toEqual([2, "connected"]), { timeout: 3 * KEY_ALONE_MS });
    expect(sh.closes()).toEqual([7]);
  });
});

// A program that asks the terminal its colours (an editor choosing a light or a dark palette) is
// told the colours the pane shows, not the see-through background the widget draws over them.
describe("colour queries", () => {
  test("the background and foreground asked for are the scheme's", async () => {
    const sh = shells();
    TermPrefs.scheme = "github-light";
    await openShell();
    sh.output(7, "\x1b]11;?\x07\x1b]10;?\x07");
    await vi.waitFor(() => expect(sh.fake.called("term_write").length).toBe(2));
    expect(sh.fake.called("term_write")).toEqual([
      { id: 7, data: "\x1b]11;rgb:ffff/ffff/ffff\x1b\\" },
      { id: 7, data: "\x1b]10;rgb:2424/2929/2f2f\x1b\\" },
    ]);
    // a background the program set is the one shown, and told, until it resets it
    sh.output(7, "\x1b]11;#102030\x07\x1b]11;?\x07\x1b]111\x07\x1b]11;?\x07");
    await vi.waitFor(() => expect(sh.fake.called("term_write").length).toBe(4));
    expect(sh.fake.called("term_write").slice(2)).toEqual([
      { id: 7, data: "\x1b]11;rgb:1010/2020/3030\x1b\\" },
      { id: 7, data: "\x1b]11;rgb:ffff/ffff/ffff\x1b\\" },
    ]);
  });
});
