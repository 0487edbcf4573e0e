// Keeps the person's input in the order it was given. A paste first waits for the back end's read
// of the clipboard (and maybe the person's confirmation of a long paste); keys typed meanwhile are
// held and follow it, as in any terminal. A read that takes too long lets them go: order is then
// lost, but never a key.
export const PASTE_WAIT_MS = 5_000;

export class PasteOrder {
  private chain: Promise<void> = Promise.resolve();
  private due = 0;
  private delivering = false;
  private held: string[] = [];

  constructor(
    private readonly send: (data: string) => void,
    private readonly waitMs = PASTE_WAIT_MS,
  ) {}

  // `deliver` puts the text in; what it types through the widget comes back by `key` meanwhile.
  paste(text: string | Promise<string>, deliver: (text: string) => void | Promise<void>): Promise<void> {
    this.due++;
    let open = true;
    const settle = () => {
      if (!open) return;
      open = false;
      if (--this.due > 0) return;
      const keys = this.held;
      this.held = [];
      for (const d of keys) this.send(d);
    };
    const timer = setTimeout(settle, this.waitMs);
    const run = this.chain.then(async () => {
      const t = await text;
      if (t) await deliver(t);
    });
    this.chain = run
      .catch(() => {})
      .finally(() => {
        clearTimeout(timer);
        settle();
      });
    return this.chain;
  }

  // Runs `fn`, whose input is the paste itself.
  delivery(fn: () => void): void {
    this.delivering = true;
    try {
      fn();
    } finally {
      this.delivering = false;
    }
  }

  // Keys held behind a paste were typed to a connection that is gone: they go nowhere.
  drop(): void {
    this.held = [];
  }

  // The person's typed or pasted input, as the widget hands it on.
  key(data: string): void {
    if (this.due > 0 && !this.delivering) this.held.push(data);
    else this.send(data);
  }
}
