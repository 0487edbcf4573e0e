// Input to one back-end tab, in order. Each `term_write` is its own command,
// and the back end may run two of them at once, so a second one only goes out
// once the first has been answered; whatever is typed meanwhile goes together.

export class InputQueue {
  private pending = "";
  private busy = false;
  // While held, only the first `heldFrom` characters of `pending` may go.
  private heldFrom = -1;
  private send: (data: string) => Promise<unknown>;
  private waiting: (() => void)[] = [];

  constructor(send: (data: string) => Promise<unknown>) {
    this.send = send;
  }

  push(data: string): void {
    if (!data) return;
    this.pending += data;
    if (!this.busy) void this.pump();
  }

  // Resolves once all that was pushed has been written (each write answered), what is held too:
  // a pane that gives its terminal up waits for those keys, which go before any typed elsewhere.
  sent(): Promise<void> {
    if (!this.busy && !this.pending) return Promise.resolve();
    return new Promise((r) => this.waiting.push(r));
  }

  // What is pushed from now on waits for release(); what came before still goes.
  hold(): void {
    if (this.heldFrom < 0) this.heldFrom = this.pending.length;
  }

  // `text` goes now, ahead of what is held, which stays held.
  before(text: string): void {
    if (this.heldFrom < 0) return this.push(text);
    this.pending = this.pending.slice(0, this.heldFrom) + text + this.pending.slice(this.heldFrom);
    this.heldFrom += text.length;
    if (!this.busy) void this.pump();
  }

  // `ahead` goes before what was held.
  release(ahead = ""): void {
    if (this.heldFrom < 0) return this.push(ahead);
    this.pending = this.pending.slice(0, this.heldFrom) + ahead + this.pending.slice(this.heldFrom);
    this.heldFrom = -1;
    if (!this.busy) void this.pump();
  }

  private async pump(): Promise<void> {
    this.busy = true;
    for (;;) {
      const n = this.heldFrom < 0 ? this.pending.length : this.heldFrom;
      if (!n) break;
      const data = this.pending.slice(0, n);
      this.pending = this.pending.slice(n);
      if (this.heldFrom >= 0) this.heldFrom = 0;
      // A failed write is not retried: the tab has ended or is going.
      await this.send(data).catch(() => {});
    }
    this.busy = false;
    if (!this.pending) for (const r of this.waiting.splice(0)) r();
  }
}
