import { describe, expect, test } from "vitest";
import { Terminal } from "@xterm/xterm";
import { skipEmptySelectionRedraws, syncScrollBarOncePerWrite } from "./redraw";

const write = (t: Terminal, s: string) => new Promise<void>((r) => t.write(s, r));
const frames = () => new Promise((r) => setTimeout(r, 50));
const rows = (el: HTMLElement) => [...el.querySelectorAll(".xterm-rows > div")].map((d) => d.textContent?.trimEnd());

async function opened(fix: boolean): Promise<{ t: Terminal; el: HTMLElement; renders: () => number }> {
  const el = document.createElement("div");
  document.body.appendChild(el);
  const t = new Terminal({ cols: 40, rows: 5, scrollback: 10 });
  t.open(el);
  if (fix) skipEmptySelectionRedraws(t);
  const r = (t as unknown as { _core: { _renderService: { _renderer: { value: { renderRows(a: number, b: number): void } } } } })._core
    ._renderService._renderer.value;
  let n = 0;
  const orig = r.renderRows.bind(r);
  r.renderRows = (a, b) => {
    n++;
    orig(a, b);
  };
  return { t, el, renders: () => n };
}

describe("redraws under scrolling output", () => {
  test("rows held by a synchronized update stay undrawn while output scrolls, then show as they are", async () => {
    for (const fix of [false, true]) {
      const { t, el, renders } = await opened(fix);
      await write(t, "\x1b[?2026h");
      const before = renders();
      for (let i = 0; i < 30; i++) await write(t, `line ${i}\r\n`);
      await frames();
      // the widget as it comes draws the held rows on every scroll; with the fix it draws none
      if (fix) expect(renders() - before).toBe(0);
      else expect(renders() - before).toBeGreaterThan(0);
      await write(t, "\x1b[?2026l");
      await frames();
      expect(rows(el)).toEqual(["line 26", "line 27", "line 28", "line 29", ""]);
      t.dispose();
      el.remove();
    }
  });

  test("a selection is still drawn, follows the output and goes", async () => {
    const { t, el } = await opened(true);
    for (let i = 0; i < 4; i++) await write(t, `line ${i}\r\n`);
    t.select(0, 1, 6);
    await frames();
    expect(t.getSelection()).toBe("line 1");
    expect(el.querySelectorAll(".xterm-selection div").length).toBeGreaterThan(0);
    await write(t, "more\r\n");
    await frames();
    expect(el.querySelectorAll(".xterm-selection div").length).toBeGreaterThan(0);
    t.clearSelection();
    await frames();
    expect(el.querySelectorAll(".xterm-selection div").length).toBe(0);
    t.dispose();
    el.remove();
  });

  test("the scroll bar follows scrolling output once per write, ending where the output ends", async () => {
    for (const fix of [false, true]) {
      const el = document.createElement("div");
      document.body.appendChild(el);
      const t = new Terminal({ cols: 40, rows: 5, scrollback: 100 });
      t.open(el);
      const viewport = (t as unknown as { _core: { _viewport: { _sync(y?: number): void } } })._core._viewport;
      const synced: number[] = [];
      const orig = viewport._sync.bind(viewport);
      viewport._sync = (y?: number) => {
        synced.push(t.buffer.active.viewportY);
        orig(y);
      };
      if (fix) syncScrollBarOncePerWrite(t);
      await frames();
      synced.length = 0;
      await write(t, Array.from({ length: 60 }, (_, i) => `line ${i}\r\n`).join(""));
      await frames();
      if (fix) expect(synced.length).toBeLessThanOrEqual(2); // its own at the end of the write, and the frame's
      else expect(synced.length).toBeGreaterThanOrEqual(56); // one per line that scrolled
      expect(synced.at(-1)).toBe(t.buffer.active.baseY);
      t.dispose();
      el.remove();
    }
  });
});
