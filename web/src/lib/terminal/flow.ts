// Output flow into the terminal widget: at most two writes are in flight (the
// widget starts an idle write only on its next timer turn, so a second one
// keeps it parsing); bytes that arrive meanwhile wait here and go in together,
// in slices, as the widget's write callbacks report parsed ones. So the
// widget's own buffer never holds more than two slices and nothing is dropped.
// `consumed` hears of every byte parsed (or dropped by clear), which is what
// the channel acknowledges to the back end: the source is held back while
// this queue is long, so a Ctrl-C shows after a short queue, not a long one.

// Small enough that parsing one slice (tens of milliseconds in WebKitGTK) never
// holds a frame for long.
export const WRITE_SLICE_BYTES = 32_768;
// With a backlog the widget is given about this long of parsing per slice (it yields to painting
// only between writes, after 12 ms): where painting a frame costs more than parsing, a backlog (the
// lines that stay after a flood, what follows a Ctrl-C) is then caught up in a few frames rather
// than in many. Sized from the time the widget spends on a slice itself, not from the time between
// slices: that includes the frames painted in between, and would keep slices small exactly where
// frames are slow.
export const CATCH_UP_MS = 30;
// Smaller writes cost mostly their fixed overhead and say little of the time per byte.
const PARSE_SAMPLE_MIN_BYTES = 4096;
export const MAX_SLICE_BYTES = 262_144;
export const MAX_WRITES_IN_FLIGHT = 2;
// While a flood is being dropped, the widget parses one slice per this long: the time goes to
// taking in (and dropping) output, and a frame still shows every turn.
export const FLOOD_PACE_MS = 16;

// The channel window the pane asks for: what it parses in this long, so Ctrl-C
// under a flood shows after about this much, however fast or slow the widget
// is; never less than the two slices that keep the widget busy, never more
// than the back end's own window.
export const BACKLOG_TARGET_MS = 100;
export const MIN_WINDOW_BYTES = 65_536;
export const MAX_WINDOW_BYTES = 2_097_152;
// Weight of the newest sample in either rate.
const RATE_WEIGHT = 0.3;

// While a backlog is caught up the widget's rows are shown at most this often: the time then goes
// to parsing, not to frames that the next slice replaces at once. (The hold is the synchronized
// output mode, DEC private mode 2026, that full-screen applications use to the same end.)
export const CATCH_UP_SHOW_MS = 200;
const HOLD_ROWS = "\x1b[?2026h";
const SHOW_ROWS = "\x1b[?2026l";

// Where a sequence that a C1 control (U+0080..U+009F) opens is still open at the end of `text`:
// the last CSI without a final byte after it, or the last string (DCS, SOS, OSC, PM, APC)
// without its end; -1 when none is.
function openC1(text: string): number {
  for (let i = text.length - 1; i >= 0; i--) {
    const c = text.charCodeAt(i);
    if (c === 0x9b) return /[\x40-\x7e]/.test(text.slice(i + 1)) ? -1 : i;
    if (c === 0x90 || c === 0x98 || c === 0x9d || c === 0x9e || c === 0x9f)
      return /[\x07\x9c]|\x1b\\/.test(text.slice(i + 1)) ? -1 : i;
  }
  return -1;
}

export class RenderHold {
  private since = -1; // when the rows were last shown, while they are held; -1 otherwise
  private between = true; // what the widget was given so far ends outside any sequence
  private c1 = ""; // the start of a sequence a C1 control opened, while it is open
  private t: { modes: { synchronizedOutputMode: boolean } };
  private now: () => number;

  constructor(t: { modes: { synchronizedOutputMode: boolean } }, now: () => number = () => performance.now()) {
    this.t = t;
    this.now = now;
  }

  // `data` with the rows held from before it when `more` output follows right behind, and shown
  // after it when none does or they have been held for CATCH_UP_SHOW_MS. `between`: the stream
  // ends outside any escape sequence after `data` (as far as the caller knows); the hold's own
  // sequences go only there, never into another one. An application's own synchronized update is
  // left alone.
  wrap(data: string, more: boolean, between = true): string {
    const before = this.between;
    const text = this.c1 + data;
    const open = openC1(text);
    // what lies past the opening bytes holds no end of it: they are enough to find the end later
    this.c1 = open < 0 ? "" : text.slice(open, open + 64);
    this.between = between && open < 0;
    if (this.since < 0) {
      if (!more || !before || this.t.modes.synchronizedOutputMode) return data;
      this.since = this.now();
      data = HOLD_ROWS + data;
    }
    if (!this.between || (more && this.now() - this.since < CATCH_UP_SHOW_MS)) return data;
    this.since = -1;
    return data + SHOW_ROWS;
  }

  // What shows the rows, when output stops for good while they are held.
  end(): string {
    if (this.since < 0) return "";
    this.since = -1;
    return SHOW_ROWS;
  }
}

// What `timedWrite` needs of the widget.
export type Writable = { write(data: string | Uint8Array, done?: () => void): void };

// Writes `bytes`, after `prepare`, to the widget and tells `done` how long that took, preparing
// included, where it can be known: an empty write ahead marks when the widget's parsing task
// reached the bytes, and a microtask, which runs only once that task has ended, tells whether the
// widget yielded (and painted) between the mark and the bytes. Small writes go unmarked: after a
// key the widget parses its next write at once, and the mark would take that turn from the echo.
export function timedWrite(
  t: Writable,
  bytes: Uint8Array,
  done: (workMs?: number) => void,
  prepare: (b: Uint8Array) => string | Uint8Array = (b) => b,
  now: () => number = () => performance.now(),
): void {
  const t0 = now();
  const data = prepare(bytes);
  if (bytes.length < PARSE_SAMPLE_MIN_BYTES) {
    t.write(data, () => done());
    return;
  }
  const prepared = now() - t0;
  let start = -1;
  t.write("", () => {
    start = now();
    queueMicrotask(() => (start = -1));
  });
  t.write(data, () => done(start < 0 ? undefined : now() - start + prepared));
}

// Runs `fn` once the next frame has been painted, or after FRAME_WAIT_MS where none comes (a
// hidden page paints no frames).
const FRAME_WAIT_MS = 100;
function afterNextFrame(fn: () => void): void {
  let ran = false;
  const once = () => {
    if (!ran) {
      ran = true;
      fn();
    }
  };
  requestAnimationFrame(() => setTimeout(once, 0));
  setTimeout(once, FRAME_WAIT_MS);
}

function blend(rate: number, sample: number): number {
  return rate ? rate * (1 - RATE_WEIGHT) + sample * RATE_WEIGHT : sample;
}

export function windowFor(bytesPerMs: number): number {
  if (!(bytesPerMs > 0)) return MAX_WINDOW_BYTES;
  return Math.min(MAX_WINDOW_BYTES, Math.max(MIN_WINDOW_BYTES, bytesPerMs * BACKLOG_TARGET_MS));
}

// Output that would scroll out of the widget's scrollback before it is ever shown need not be
// parsed: under a flood (`cat` of a large log, `yes`) the widget parses only the last screens of
// it, and the rest is dropped as it arrives. Only text that leaves no trace once scrolled out
// goes: printable characters, tabs and CR LF line ends, starting and ending right after a CR LF
// (the cursor then stands at the start of a line either way), and only when as many plain line
// feeds follow as scroll everything out. Any other control, an escape sequence or a C1 control
// stops it, so every mode, colour and title change is parsed.
export type Skipper = {
  // Line feeds after which nothing now in the widget is left in it, screen or scrollback; 0 while
  // output may not be dropped (alternate screen, scroll margins, a sequence passed on unfinished).
  lines(): number;
};

// Bytes that only print or move to a new line.
function plainUntil(b: Uint8Array, from: number): number {
  for (let i = from; i < b.length; i++) {
    const c = b[i];
    if (c >= 0x20) {
      if (c === 0x7f) return i;
      // U+0080..U+009F (C2 80..C2 9F) are C1 controls to the widget; a C2 at the end may be one
      if (c === 0xc2 && (i + 1 >= b.length || (b[i + 1] >= 0x80 && b[i + 1] <= 0x9f))) return i;
      continue;
    }
    if (c !== 0x0a && c !== 0x0d && c !== 0x09) return i;
  }
  return b.length;
}

function countLf(b: Uint8Array, from = 0, to = b.length): number {
  let n = 0;
  for (let i = b.indexOf(0x0a, from); i >= 0 && i < to; i = b.indexOf(0x0a, i + 1)) n++;
  return n;
}

// A queued piece of output and what the skipping needs to know of it.
type Piece = {
  bytes: Uint8Array;
  lfs: number; // line feeds in it
  plain: number; // index of its first byte that is not plain text (its length when none)
};

export class WriteQueue {
  private queue: Piece[] = [];
  private queued = 0;
  private lineFeeds = 0; // in the queue
  private inFlight = 0;
  // `done` may be told how long the widget spent on the bytes, when the writer knows it.
  // `more`: further output waits right behind these bytes.
  private write: (bytes: Uint8Array, done: (workMs?: number) => void, more: boolean) => void;
  private consumed: (n: number) => void;
  private busySince = 0; // while writes are in flight: when the current stretch of parsing began
  private now: () => number;
  private skipper: Skipper | undefined;
  private lineStart = true; // the bytes handed to the widget so far end with CR LF
  private lastByte = 0x0a;
  // Bytes the widget takes in per millisecond while it has work, frames painted meanwhile
  // included (0 until known): what the channel window is sized by.
  rate = 0;
  // Bytes per millisecond of the widget's own work on a slice, where the writer can time it (0
  // until known): what catch-up slices are sized by.
  parseRate = 0;
  // Bytes dropped unparsed because they would have scrolled out unseen.
  skipped = 0;
  // Positions in the stream: bytes pushed so far, and taken from the queue (written or dropped).
  private pushed = 0;
  private taken = 0;
  // The end of each write in flight, oldest first: the widget parses them in that order.
  private flight: number[] = [];
  // No write holds bytes from both sides of this position.
  private cutAt = 0;

  constructor(
    write: (bytes: Uint8Array, done: (workMs?: number) => void, more: boolean) => void,
    consumed: (n: number) => void = () => {},
    now: () => number = () => performance.now(),
    skipper?: Skipper,
    later: (fn: () => void, ms: number) => void = (fn, ms) => void setTimeout(fn, ms),
    afterFrame: (fn: () => void) => void = afterNextFrame,
  ) {
    this.write = write;
    this.consumed = consumed;
    this.now = now;
    this.skipper = skipper;
    this.later = later;
    this.afterFrame = afterFrame;
  }

  private afterFrame: (fn: () => void) => void;
  private catchingUp = false; // the last slice was sized for catching up

  private later: (fn: () => void, ms: number) => void;
  private paused = false; // a paced slice waits for its turn

  // The channel window that keeps the backlog near BACKLOG_TARGET_MS. (A plain flood beyond it is
  // dropped by the back end, which holds it while the widget is behind.)
  window(): number {
    return windowFor(this.rate);
  }

  get backlog(): number {
    return this.queued;
  }

  // Everything pushed has been parsed by the widget.
  get settled(): boolean {
    return !this.queued && !this.inFlight;
  }

  push(bytes: Uint8Array): void {
    if (!bytes.length) return;
    const lfs = countLf(bytes);
    const plain = plainUntil(bytes, 0);
    this.queue.push({ bytes, lfs, plain });
    this.queued += bytes.length;
    this.pushed += bytes.length;
    this.lineFeeds += lfs;
    this.skip();
    this.pump();
  }

  private pump(): void {
    while (this.queued && !this.paused && this.inFlight < this.maxInFlight()) this.send();
    if (!this.queued && !this.inFlight) for (const fn of this.idle.splice(0)) fn();
  }

  // A second write keeps the widget parsing across its timer turn; a catch-up slice is longer than
  // the widget's turn anyway, so one at a time, and the next one is prepared (painted) in the
  // turn that parsed the last, not all in the turn the output arrived in.
  private maxInFlight(): number {
    return this.sliceLimit() > WRITE_SLICE_BYTES || this.keep() ? 1 : MAX_WRITES_IN_FLIGHT;
  }

  // The position of the stream's end now; what comes after it is written apart from what came
  // before.
  cut(): number {
    this.cutAt = this.pushed;
    return this.cutAt;
  }

  // Where the bytes the widget parses now end: all of them came before any position past this.
  get parsingEnd(): number {
    return this.flight[0] ?? this.taken;
  }

  clear(): void {
    this.taken = this.pushed;
    const dropped = this.queued;
    this.queue = [];
    this.queued = 0;
    this.lineFeeds = 0;
    this.consumed(dropped);
  }

  // Runs `fn` once everything pushed so far has been written.
  whenIdle(fn: () => void): void {
    if (!this.inFlight && !this.queued) fn();
    else this.idle.push(fn);
  }

  private idle: (() => void)[] = [];

  private send(): void {
    this.skip();
    if (!this.queued) return;
    if (!this.inFlight) this.busySince = this.now();
    this.inFlight++;
    const limit = this.sliceLimit();
    const part = this.take(this.cutAt > this.taken ? Math.min(limit, this.cutAt - this.taken) : limit);
    const n = part.length;
    this.taken += n;
    this.flight.push(this.taken);
    this.catchingUp = n > WRITE_SLICE_BYTES;
    this.lineStart = n > 1 ? part[n - 2] === 0x0d && part[n - 1] === 0x0a : this.lastByte === 0x0d && part[0] === 0x0a;
    this.lastByte = part[n - 1];
    this.skip();
    this.write(
      part,
      (workMs) => {
        this.flight.shift();
        this.measure(n, workMs);
        this.consumed(n);
        this.done();
      },
      this.queued > 0,
    );
  }

  // Lines that must stay, when the queue holds more than that and dropping may start.
  private surplus(): number {
    if (this.lineFeeds <= 1) return 0;
    const keep = this.skipper?.lines() ?? 0;
    return keep && this.lineFeeds > keep ? keep : 0;
  }

  // Line feeds at the head of the queue in plain text: only they are sure to scroll, inside a
  // sequence they may not act.
  private plainLineFeeds(): number {
    let n = 0;
    for (const p of this.queue) {
      if (p.plain < p.bytes.length) return n + countLf(p.bytes, 0, p.plain);
      n += p.lfs;
    }
    return n;
  }

  // The lines that must stay while the queue holds more plain ones than that: output is being
  // dropped. 0 otherwise.
  private keep(): number {
    const keep = this.surplus();
    return keep && this.plainLineFeeds() > keep ? keep : 0;
  }

  // A slice ends with its last CR LF while the queue holds more lines than the widget keeps: the
  // widget is then at rest between slices, so the dropping (here or in the back end) can go on
  // right behind it. While it drops, slices are small; lines it cannot drop (colours) go in
  // catch-up slices.
  private sliceLimit(): number {
    const catchUp = !this.keep() && this.queued > 2 * WRITE_SLICE_BYTES;
    const size = catchUp
      ? Math.min(MAX_SLICE_BYTES, Math.max(WRITE_SLICE_BYTES, Math.floor((this.parseRate || this.rate) * CATCH_UP_MS)))
      : WRITE_SLICE_BYTES;
    if (!this.surplus()) return size;
    const head = this.queue[0].bytes;
    for (let i = head.lastIndexOf(0x0a, size - 1); i > 0; i = head.lastIndexOf(0x0a, i - 1))
      if (head[i - 1] === 0x0d) return i + 1;
    return size;
  }

  // Drops the plain text at the head of the queue that the lines after it would scroll out of
  // the widget's scrollback anyway, up to a CR LF.
  private skip(): void {
    const keep = this.surplus();
    if (!keep || !this.lineStart) return;
    let budget = this.plainLineFeeds() - keep; // line feeds that may go
    if (budget <= 0) return;
    let cutPiece = -1;
    let cutAt = 0;
    let cutLfs = 0; // line feeds before the cut
    let passed = 0; // line feeds in the pieces before piece i
    for (let i = 0; i < this.queue.length && budget > 0; i++) {
      const p = this.queue[i];
      const b = p.bytes;
      let n = 0;
      for (let j = b.indexOf(0x0a); j >= 0 && j < p.plain; j = b.indexOf(0x0a, j + 1)) {
        if (++n > budget) break;
        if (j > 0 && b[j - 1] === 0x0d) {
          cutPiece = i;
          cutAt = j + 1;
          cutLfs = passed + n;
        }
      }
      if (p.plain < b.length || n > budget) break;
      budget -= n;
      passed += n;
    }
    if (cutPiece < 0) return;
    let dropped = 0;
    for (let i = 0; i < cutPiece; i++) dropped += this.queue[i].bytes.length;
    const p = this.queue[cutPiece];
    const rest = p.bytes.subarray(cutAt);
    const restLfs = p.lfs - (cutLfs - this.linesBefore(cutPiece));
    dropped += cutAt;
    this.queue.splice(0, cutPiece + 1, ...(rest.length ? [{ bytes: rest, lfs: restLfs, plain: p.plain - cutAt }] : []));
    this.queued -= dropped;
    this.lineFeeds -= cutLfs;
    this.skipped += dropped;
    this.taken += dropped;
    this.consumed(dropped);
  }

  private linesBefore(k: number): number {
    let n = 0;
    for (let i = 0; i < k; i++) n += this.queue[i].lfs;
    return n;
  }

  // One slice parsed: the time since the previous one finished (or since parsing began) is what
  // it took, frames included; `workMs`, when known, is the widget's own time on it.
  private measure(n: number, workMs?: number): void {
    const t = this.now();
    const ms = t - this.busySince;
    this.busySince = t;
    if (ms > 0) this.rate = blend(this.rate, n / ms);
    if (workMs !== undefined && workMs > 0 && n >= PARSE_SAMPLE_MIN_BYTES) this.parseRate = blend(this.parseRate, n / workMs);
    // scripts/bench/web_terminal.py --trace reads the slices from here
    (globalThis as { __zdFlow?: unknown[] }).__zdFlow?.push([t, n, workMs ?? null]);
  }

  private done(): void {
    this.inFlight--;
    if (this.queued && !this.paused && this.keep()) {
      this.paused = true;
      this.later(() => {
        this.paused = false;
        this.skip();
        this.pump();
      }, FLOOD_PACE_MS);
      return;
    }
    // One catch-up slice per frame: where frames are cheap the widget would otherwise parse slice
    // after slice and paint none in between.
    if (this.queued && !this.paused && this.catchingUp) {
      this.paused = true;
      this.afterFrame(() => {
        this.paused = false;
        this.pump();
      });
      return;
    }
    this.pump();
  }

  private take(max: number): Uint8Array {
    const head = this.queue[0];
    if (head.bytes.length >= max || this.queue.length === 1) {
      const b = head.bytes;
      if (b.length <= max) {
        this.queue.shift();
        this.queued -= b.length;
        this.lineFeeds -= head.lfs;
        return b;
      }
      const part = b.subarray(0, max);
      const lfs = countLf(part);
      const rest = b.subarray(max);
      this.queue[0] = { bytes: rest, lfs: head.lfs - lfs, plain: head.plain >= max ? head.plain - max : plainUntil(rest, 0) };
      this.queued -= max;
      this.lineFeeds -= lfs;
      return part;
    }
    // Whole pieces while they fit, then the head of the next one up to `max`: a catch-up slice
    // that stopped short at a piece's end would cost the widget a frame of its own for the rest.
    let n = 0;
    let k = 0;
    while (k < this.queue.length && n + this.queue[k].bytes.length <= max) n += this.queue[k++].bytes.length;
    const out = new Uint8Array(k < this.queue.length ? max : n);
    let at = 0;
    for (const c of this.queue.splice(0, k)) {
      out.set(c.bytes, at);
      at += c.bytes.length;
      this.lineFeeds -= c.lfs;
    }
    this.queued -= n;
    if (at < out.length) out.set(this.take(out.length - at), at);
    return out;
  }
}
