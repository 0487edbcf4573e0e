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
export const MAX_WRITES_IN_FLIGHT = 2;

// The channel window the pane asks for: what it parses in this long, so Ctrl-C
// under a flood shows after about this much, however fast or slow the widget
// is; never less than the two slices that keep the widget busy, never more
// than the back end's own window.
export const BACKLOG_TARGET_MS = 100;
export const MIN_WINDOW_BYTES = 65_536;
export const MAX_WINDOW_BYTES = 2_097_152;
// Weight of the newest sample in the parse rate.
const RATE_WEIGHT = 0.3;

export function windowFor(bytesPerMs: number): number {
  if (!(bytesPerMs > 0)) return MAX_WINDOW_BYTES;
  return Math.min(MAX_WINDOW_BYTES, Math.max(MIN_WINDOW_BYTES, bytesPerMs * BACKLOG_TARGET_MS));
}

export class WriteQueue {
  private queue: Uint8Array[] = [];
  private queued = 0;
  private inFlight = 0;
  private write: (bytes: Uint8Array, done: () => void) => void;
  private consumed: (n: number) => void;
  private busySince = 0; // while writes are in flight: when the current stretch of parsing began
  private now: () => number;
  // Bytes the widget parses per millisecond while it has work (0 until known).
  rate = 0;

  constructor(
    write: (bytes: Uint8Array, done: () => void) => void,
    consumed: (n: number) => void = () => {},
    now: () => number = () => performance.now(),
  ) {
    this.write = write;
    this.consumed = consumed;
    this.now = now;
  }

  // The channel window that keeps the backlog near BACKLOG_TARGET_MS.
  window(): number {
    return windowFor(this.rate);
  }

  get backlog(): number {
    return this.queued;
  }

  push(bytes: Uint8Array): void {
    if (!bytes.length) return;
    this.queue.push(bytes);
    this.queued += bytes.length;
    while (this.queued && this.inFlight < MAX_WRITES_IN_FLIGHT) this.send();
  }

  clear(): void {
    const dropped = this.queued;
    this.queue = [];
    this.queued = 0;
    this.consumed(dropped);
  }

  // Runs `fn` once everything pushed so far has been written.
  whenIdle(fn: () => void): void {
    if (!this.inFlight && !this.queued) fn();
    else this.idle.push(fn);
  }

  private idle: (() => void)[] = [];

  private send(): void {
    if (!this.inFlight) this.busySince = this.now();
    this.inFlight++;
    const part = this.take(WRITE_SLICE_BYTES);
    this.write(part, () => {
      this.measure(part.length);
      this.consumed(part.length);
      this.done();
    });
  }

  // One slice parsed: the time since the previous one finished (or since
  // parsing began) is what it took.
  private measure(n: number): void {
    const t = this.now();
    const ms = t - this.busySince;
    this.busySince = t;
    if (ms <= 0) return;
    const sample = n / ms;
    this.rate = this.rate ? this.rate * (1 - RATE_WEIGHT) + sample * RATE_WEIGHT : sample;
  }

  private done(): void {
    this.inFlight--;
    if (this.queued) this.send();
    else if (!this.inFlight) for (const fn of this.idle.splice(0)) fn();
  }

  private take(max: number): Uint8Array {
    if (this.queue[0].length >= max || this.queue.length === 1) {
      const head = this.queue[0];
      const part = head.length > max ? head.subarray(0, max) : head;
      if (part === head) this.queue.shift();
      else this.queue[0] = head.subarray(max);
      this.queued -= part.length;
      return part;
    }
    let n = 0;
    let k = 0;
    while (k < this.queue.length && n + this.queue[k].length <= max) n += this.queue[k++].length;
    const out = new Uint8Array(n);
    let at = 0;
    for (const c of this.queue.splice(0, k)) {
      out.set(c, at);
      at += c.length;
    }
    this.queued -= n;
    return out;
  }
}
