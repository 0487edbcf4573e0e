// R reconnects a closed tab only when it is pressed on its own: an "r" inside a word typed at the
// dead terminal (`clear`, `rm`) or typed out by a tool has another key just before or after it.
export const KEY_ALONE_MS = 500;

// Keys that only change another key, or a lock: they type nothing, so they do not count as typing.
const MODIFIER = new Set(["Shift", "Control", "Alt", "AltGraph", "Meta", "Super", "Hyper", "OS", "CapsLock", "NumLock", "ScrollLock", "Fn", "FnLock"]);

export function typesSomething(e: { key: string }): boolean {
  return !MODIFIER.has(e.key);
}

// When the window's keys were pressed; one per window, watching from before any closed tab does.
export class KeyTimes {
  private last = -Infinity;
  private before = -Infinity;
  private watching = false;

  constructor(private readonly now: () => number = () => performance.now()) {}

  watch(w: Window): void {
    if (this.watching) return;
    this.watching = true;
    w.addEventListener("keydown", (e) => this.key(e), true);
  }

  key(e: { key: string }): void {
    if (!typesSomething(e)) return;
    this.before = this.last;
    this.last = this.now();
  }

  // How long before the latest key the one before it came.
  gapBefore(): number {
    return this.last - this.before;
  }
}

export const windowKeys = new KeyTimes();

// One closed tab's R: taken once no key came just before it and none follows within the same time.
export class LoneKey {
  private timer: ReturnType<typeof setTimeout> | undefined;

  constructor(
    private readonly keys: KeyTimes,
    private readonly go: () => void,
    private readonly ms = KEY_ALONE_MS,
  ) {}

  // The R, right after `keys` has seen it.
  pressed(): void {
    this.cancel();
    if (this.keys.gapBefore() < this.ms) return;
    this.timer = setTimeout(() => {
      this.timer = undefined;
      this.go();
    }, this.ms);
  }

  // Any other key: the R before it was part of something typed.
  other(): void {
    this.cancel();
  }

  cancel(): void {
    clearTimeout(this.timer);
    this.timer = undefined;
  }
}
