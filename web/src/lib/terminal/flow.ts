// Output flow into the terminal widget: at most one write is in flight; bytes
// that arrive meanwhile wait here and go in together, in slices, when the
// widget's write callback says it has parsed the previous one. So the
// widget's own buffer never grows past one slice and nothing is dropped.

// Small enough that parsing one slice (tens of milliseconds in WebKitGTK) never
// holds a frame for long.
export const WRITE_SLICE_BYTES = 32_768;

export class WriteQueue {
  private queue: Uint8Array[] = [];
  private queued = 0;
  private busy = false;
  private write: (bytes: Uint8Array, done: () => void) => void;

  constructor(write: (bytes: Uint8Array, done: () => void) => void) {
    this.write = write;
  }

  get backlog(): number {
    return this.queued;
  }

  push(bytes: Uint8Array): void {
    if (!bytes.length) return;
    this.queue.push(bytes);
    this.queued += bytes.length;
    if (!this.busy) this.next();
  }

  clear(): void {
    this.queue = [];
    this.queued = 0;
  }

  // Runs `fn` once everything pushed so far has been written.
  whenIdle(fn: () => void): void {
    if (!this.busy) fn();
    else this.idle.push(fn);
  }

  private idle: (() => void)[] = [];

  private next(): void {
    if (!this.queued) {
      this.busy = false;
      const idle = this.idle.splice(0);
      for (const fn of idle) fn();
      return;
    }
    this.busy = true;
    const slice = this.take(WRITE_SLICE_BYTES);
    this.write(slice, () => this.next());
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
