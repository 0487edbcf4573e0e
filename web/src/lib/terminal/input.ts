// Input to one back-end tab, in order. Each `term_write` is its own command,
// and the back end may run two of them at once, so a second one only goes out
// once the first has been answered; whatever is typed meanwhile goes together.

export class InputQueue {
  private pending = "";
  private busy = false;
  private send: (data: string) => Promise<unknown>;

  constructor(send: (data: string) => Promise<unknown>) {
    this.send = send;
  }

  push(data: string): void {
    if (!data) return;
    this.pending += data;
    if (!this.busy) void this.pump();
  }

  private async pump(): Promise<void> {
    this.busy = true;
    while (this.pending) {
      const data = this.pending;
      this.pending = "";
      // A failed write is not retried: the tab has ended or is going.
      await this.send(data).catch(() => {});
    }
    this.busy = false;
  }
}
