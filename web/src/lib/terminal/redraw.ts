// The widget's DOM renderer draws every row again whenever the selection is refreshed, and it
// refreshes the selection on every scroll: output that scrolls has each frame draw all rows twice,
// and rows held back by a synchronized update are drawn anyway. While there is no selection to
// show, before or after, there is nothing to redraw.

import type { Terminal } from "@xterm/xterm";

type Cell = [number, number] | undefined;

// The widget's internals these hooks reach into; each may be missing in another version.
type Core = { _renderService?: Record<string, unknown>; _viewport?: Record<string, unknown>; _inputHandler?: Record<string, unknown> };
const core = (t: Terminal): Core | undefined => (t as unknown as { _core?: Core })._core;

const shows = (start: Cell, end: Cell) => !!start && !!end && (start[0] !== end[0] || start[1] !== end[1]);

// Leaves the widget as it is when its renderer is not the one this knows.
export function skipEmptySelectionRedraws(t: Terminal): void {
  const render = core(t)?._renderService;
  const original = render?.handleSelectionChanged;
  if (!render || typeof original !== "function") return;
  let shown = false;
  render.handleSelectionChanged = (start: Cell, end: Cell, columnMode: boolean) => {
    const now = shows(start, end);
    if (!now && !shown) return;
    shown = now;
    original.call(render, start, end, columnMode);
  };
}

// The widget moves its scroll bar on every line that scrolls, each time writing the bar's
// dimensions and position into the page: under output that scrolls, thousands of times per
// frame. Once at the end of each write it parses shows the same; nothing else runs in between
// (an input event that scrolls finds the bar where the text is).
export function syncScrollBarOncePerWrite(t: Terminal): void {
  const c = core(t);
  const viewport = c?._viewport;
  const input = c?._inputHandler;
  const sync = viewport?._sync;
  const parse = input?.parse;
  if (!viewport || !input || typeof sync !== "function" || typeof parse !== "function") return;
  let parsing = false;
  let pending = false;
  viewport._sync = (ydisp?: number) => {
    // with a position it is the widget's own deferred sync, which runs at once
    if (ydisp === undefined && parsing) {
      pending = true;
      return;
    }
    return sync.call(viewport, ydisp);
  };
  input.parse = (...args: unknown[]) => {
    if (parsing) return parse.apply(input, args);
    parsing = true;
    try {
      return parse.apply(input, args);
    } finally {
      parsing = false;
      if (pending) {
        pending = false;
        sync.call(viewport);
      }
    }
  };
}
