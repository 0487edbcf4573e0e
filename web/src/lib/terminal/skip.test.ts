// Dropping output that would scroll out unseen: a widget fed through the write queue ends in
// exactly the state of one that parsed every byte (screen, scrollback, cursor, colours), for
// streams that mix plain lines with what must never be dropped.
import { describe, expect, test } from "vitest";
import { Terminal } from "@xterm/xterm";
import { RenderHold, WriteQueue, WRITE_SLICE_BYTES, windowFor } from "./flow";
import { OutputPainter } from "./painter";

const COLS = 20;
const ROWS = 5;
const SCROLLBACK = 30;

function widget(): Terminal {
  return new Terminal({ cols: COLS, rows: ROWS, scrollback: SCROLLBACK, allowProposedApi: true });
}

const painter = () => new OutputPainter({ highlight: () => false, prompt: () => false, dark: () => true });

// Everything a later frame or a scroll back could show.
function state(t: Terminal): unknown {
  const b = t.buffer.active;
  const lines: unknown[] = [];
  for (let y = 0; y < b.length; y++) {
    const l = b.getLine(y)!;
    const cells: number[] = [];
    for (let x = 0; x < COLS; x++) {
      const c = l.getCell(x)!;
      cells.push(c.getFgColor(), c.getFgColorMode(), c.getBgColor(), c.isBold(), c.isInverse());
    }
    lines.push([l.translateToString(false), l.isWrapped, cells.join(",")]);
  }
  return { type: b.type, x: b.cursorX, y: b.cursorY, base: b.baseY, view: b.viewportY, length: b.length, lines };
}

const written = (t: Terminal) => new Promise<void>((r) => t.write("", r));

// The reference: every byte parsed.
async function parsedWhole(chunks: Uint8Array[]): Promise<unknown> {
  const t = widget();
  const p = painter();
  for (const c of chunks) t.write(p.paint(c));
  await written(t);
  return state(t);
}

// Through the queue, as the pane does it, with pauses between arrivals where `rng` says.
async function throughQueue(chunks: Uint8Array[], rng: () => number): Promise<{ state: unknown; skipped: number; consumed: number }> {
  const t = widget();
  const p = painter();
  let consumed = 0;
  const hold = new RenderHold(t);
  const q = new WriteQueue(
    (bytes, done, more) => {
      const data = p.paint(bytes);
      t.write(hold.wrap(data, more, p.between()), done);
    },
    (n) => (consumed += n),
    undefined,
    { lines: () => (p.atRest() && t.buffer.active.type === "normal" ? t.options.scrollback! + 2 * t.rows : 0) },
  );
  for (const c of chunks) {
    q.push(c);
    if (rng() < 0.05) await new Promise((r) => setTimeout(r, 0));
  }
  await new Promise<void>((r) => q.whenIdle(r));
  await written(t);
  expect(t.modes.synchronizedOutputMode).toBe(false); // rows held while catching up are shown at the end
  return { state: state(t), skipped: q.skipped, consumed };
}

function random(seed: number): () => number {
  let s = seed >>> 0;
  return () => {
    s = (s * 1664525 + 1013904223) >>> 0;
    return s / 2 ** 32;
  };
}

// Cut at random places, so that line ends, escape sequences and characters are split.
function chop(bytes: Uint8Array, rng: () => number, max: number): Uint8Array[] {
  const out: Uint8Array[] = [];
  for (let at = 0; at < bytes.length; ) {
    const n = 1 + Math.floor(rng() * max);
    out.push(bytes.slice(at, at + n));
    at += n;
  }
  return out;
}

const enc = new TextEncoder();
const lines = (n: number, f: (i: number) => string) => Array.from({ length: n }, (_, i) => f(i)).join("");

describe("output that scrolls out unseen", () => {
  test("a flood of plain lines is mostly dropped, and the widget ends as if it had parsed it all", async () => {
    const text = lines(3000, (i) => `line ${i} ${"x".repeat(i % 37)}\r\n`) + "tail";
    const rng = random(7);
    const chunks = chop(enc.encode(text), rng, 4000);
    const total = chunks.reduce((a, c) => a + c.length, 0);
    const got = await throughQueue(chunks, rng);
    expect(got.state).toEqual(await parsedWhole(chunks));
    expect(got.skipped).toBeGreaterThan(total / 2);
    expect(got.consumed).toBe(total); // every byte acknowledged once: parsed or dropped
  });

  // Each stream has far more lines than the widget keeps; what is around or between them must
  // survive the dropping as it would have been parsed.
  const cases: [string, string][] = [
    ["colours set and left on", lines(400, (i) => (i === 150 ? "\x1b[31mred from here\r\n" : `l${i}\r\n`))],
    ["colour reset late", "\x1b[1;44m" + lines(400, (i) => (i === 390 ? "\x1b[0mplain\r\n" : `l${i}\r\n`))],
    ["bare line feeds keep the column", lines(400, (i) => (i % 7 ? `ab${i}\n` : `cd${i}\r\n`))],
    ["carriage returns overwrite", lines(400, (i) => `${"z".repeat(i % 19)}\roverwrite ${i}\r\n`)],
    ["alternate screen entered and left", lines(400, (i) => (i === 100 ? "\x1b[?1049h" : i === 300 ? "\x1b[?1049l" : "") + `a${i}\r\n`)],
    ["alternate screen left open", lines(400, (i) => (i === 380 ? "\x1b[?1049h\x1b[2J" : "") + `a${i}\r\n`)],
    ["scroll margins", "\x1b[2;4r" + lines(400, (i) => (i === 390 ? "\x1b[r" : "") + `m${i}\r\n`)],
    ["cursor moves and erasing", lines(400, (i) => (i % 50 === 0 ? "\x1b[3;3H\x1b[K" : "") + `c${i}\r\n`)],
    ["wrapped long lines", lines(300, (i) => "w".repeat(i % 61) + `${i}\r\n`)],
    ["wide and combining characters", lines(400, (i) => `日本語 é ${i} ok\r\n`)],
    ["a C1 control in UTF-8", lines(400, (i) => (i === 200 ? "\u009b7m" : "") + `u${i}\r\n`)],
    ["tabs and a bell", lines(400, (i) => `\t${i}\tx${i === 250 ? "\x07" : ""}\r\n`)],
    ["an unfinished title sequence", lines(400, (i) => (i === 200 ? "\x1b]0;" + "t".repeat(5000) + "\r\n" : "") + `o${i}\r\n`) + "\x07"],
    ["text without a final line end", lines(400, (i) => `p${i}\r\n`) + "prompt$ "],
  ];
  test.each(cases)("%s", async (_name, text) => {
    for (const seed of [1, 2, 3]) {
      const rng = random(seed);
      const chunks = chop(enc.encode(text), rng, seed === 1 ? 7 : 300);
      expect((await throughQueue(chunks, rng)).state).toEqual(await parsedWhole(chunks));
    }
  });

  test("nothing is dropped while the widget keeps everything it is given", async () => {
    const text = lines(30, (i) => `short ${i}\r\n`);
    const got = await throughQueue([enc.encode(text)], random(1));
    expect(got.skipped).toBe(0);
    expect(WRITE_SLICE_BYTES).toBeGreaterThan(text.length);
  });

  test("the window is the parse-time window for plain and coloured output alike", () => {
    let now = 0;
    const done: (() => void)[] = [];
    const q = new WriteQueue((_b, cb) => done.push(cb), () => {}, () => now, { lines: () => 1000 });
    q.push(enc.encode("x".repeat(9) + "\r\n"));
    now = 10;
    done.shift()!();
    const parse = windowFor(q.rate);
    expect(q.window()).toBe(parse); // a plain flood beyond it is the back end's to drop
    q.push(enc.encode("\x1b[31mred\x1b[0m\r\n"));
    expect(q.window()).toBe(parse);
  });
});
