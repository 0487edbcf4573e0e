// The widths a terminal's output was written at, handed from the window that gives a terminal up
// to the one that takes it over. The back end replays raw output, and a shell wraps a long line by
// hand for the width it knows (bash ends a wrapped row with " \r"): replayed at another width, the
// rest of the line overwrites its start. Replayed at the width it was written at, and then
// resized, the widget wraps it again whole.
import { readText, writeText } from "../prefs/storage";

export type WidthRun = { cols: number; bytes: number };

// The back end keeps this much of a terminal's output.
export const SCROLLBACK_BYTES = 524_288;
// A hand-over waits this long for the other window to take it.
export const HANDOVER_MS = 60_000;
const KEY = "terminalWidths";

// What one pane has written, in order: runs of bytes at one width each, the last SCROLLBACK_BYTES.
export class WidthLog {
  runs: WidthRun[] = [];
  private total = 0;

  constructor(runs: WidthRun[] = []) {
    for (const r of runs) this.add(r.cols, r.bytes);
  }

  add(cols: number, bytes: number): void {
    if (bytes <= 0) return;
    const last = this.runs.at(-1);
    if (last?.cols === cols) last.bytes += bytes;
    else this.runs.push({ cols, bytes });
    this.total += bytes;
    while (this.total > SCROLLBACK_BYTES && this.runs.length) {
      const cut = Math.min(this.runs[0].bytes, this.total - SCROLLBACK_BYTES);
      this.runs[0].bytes -= cut;
      this.total -= cut;
      if (!this.runs[0].bytes) this.runs.shift();
    }
  }

  get bytes(): number {
    return this.total;
  }
}

type Stored = Record<string, { at: number; runs: WidthRun[]; seen?: number; move?: string }>;

function stored(now: number): Stored {
  let all: Stored = {};
  try {
    const v = JSON.parse(readText(KEY) ?? "{}");
    if (v && typeof v === "object") all = v as Stored;
  } catch {
    // unreadable: nothing was handed over
  }
  for (const [id, h] of Object.entries(all)) if (!(now - h?.at < HANDOVER_MS)) delete all[id];
  return all;
}

// Leaves terminal `id`'s widths for the window that takes it over (windows share web storage). An
// entry is left even without widths, so that the other window knows not to wait for one. `seen`:
// the bytes of its channel the widget here took in, once it takes in no more. `move`: the name under
// which this window will say that it takes no more keys for the terminal (moving.ts).
export function handOver(id: number, log: WidthLog | undefined, seen?: number, move?: string, now = Date.now()): void {
  const all = stored(now);
  all[id] = { at: now, runs: (log?.runs ?? []).map((r) => ({ ...r })), ...(seen === undefined ? {} : { seen }), ...(move ? { move } : {}) };
  writeText(KEY, JSON.stringify(all));
}

// The widths terminal `id` was written at, when a window handed it over just now; taken once. Only
// a replay the back end has not cut is known from its first byte.
export function takeOver(id: number, now = Date.now()): WidthRun[] | null {
  return handed(id, now).runs;
}

export type HandedOver = { runs: WidthRun[] | null; seen: number | undefined; move?: string };

function handed(id: number, now: number): HandedOver {
  const all = stored(now);
  const h = all[id];
  delete all[id];
  writeText(KEY, JSON.stringify(all));
  const seen = Number.isSafeInteger(h?.seen) && h.seen! >= 0 ? h.seen : undefined;
  const move = typeof h?.move === "string" && h.move ? h.move : undefined;
  return { runs: widthRuns(h?.runs), seen, ...(move ? { move } : {}) };
}

function widthRuns(given: unknown): WidthRun[] | null {
  if (!Array.isArray(given)) return null;
  const runs = (given as WidthRun[]).filter((r) => Number.isInteger(r?.cols) && r.cols > 1 && r.cols < 10_000 && Number.isInteger(r.bytes) && r.bytes > 0);
  const total = runs.reduce((n, r) => n + r.bytes, 0);
  return runs.length && total < SCROLLBACK_BYTES ? runs : null;
}

// Another window's write to the shared storage reaches this one a moment after the back end's
// "reattach" event can, and the window before writes it only once its widget has let go: wait for
// the hand-over that long at most, then go on without widths. Without it, what the widget there
// took in is not known either (replay.ts), so the wait is generous.
export const HANDOVER_WAIT_MS = 4_000;

export async function takeOverWhenLeft(id: number, waitMs = HANDOVER_WAIT_MS): Promise<WidthRun[] | null> {
  return (await handedOverWhenLeft(id, waitMs)).runs;
}

// The widths, and how much of its channel the other window's widget took in.
export async function handedOverWhenLeft(id: number, waitMs = HANDOVER_WAIT_MS): Promise<HandedOver> {
  const until = Date.now() + waitMs;
  while (!(String(id) in stored(Date.now())) && Date.now() < until) await new Promise((r) => setTimeout(r, 25));
  return handed(id, Date.now());
}

// Where a replay that starts with `runs` stands: the width for the byte at `pos`, and how many bytes
// from there are written at it; past the last run, null.
export function runAt(runs: WidthRun[], pos: number): { cols: number; left: number } | null {
  let start = 0;
  for (const r of runs) {
    if (pos < start + r.bytes) return { cols: r.cols, left: start + r.bytes - pos };
    start += r.bytes;
  }
  return null;
}
