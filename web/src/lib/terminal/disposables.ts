// Everything a terminal pane must release when it goes away, released once.
export type Disposable = { dispose(): void };

export class DisposableStore {
  private items: Disposable[] = [];
  private done = false;

  add<T extends Disposable>(d: T): T {
    if (this.done) d.dispose();
    else this.items.push(d);
    return d;
  }

  fn(f: () => void): void {
    this.add({ dispose: f });
  }

  listen(target: EventTarget, type: string, fn: (e: Event) => void, capture = false): void {
    target.addEventListener(type, fn, capture);
    this.fn(() => target.removeEventListener(type, fn, capture));
  }

  dispose(): void {
    if (this.done) return;
    this.done = true;
    for (const d of this.items.reverse()) {
      try {
        d.dispose();
      } catch {
        // keep releasing the rest
      }
    }
    this.items = [];
  }
}
