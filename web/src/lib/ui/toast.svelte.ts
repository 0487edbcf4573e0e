// One toast at a time; a new one replaces the old, but a standing one waits behind a toast showing.

export const TOAST_BAD_MS = 10_000;
export const TOAST_MS = 6_000;

export type ToastAction = { label: string; run: () => void };
type Shown = { text: string; bad: boolean; action?: ToastAction; n: number };
export const Toast = $state({
  current: null as null | Shown,
});

let timer: ReturnType<typeof setTimeout> | undefined;
let counter = 0;
// A toast that stays until the person closes it; one shown over it meanwhile gives it back after.
let standing: Shown | null = null;

export function toast(text: string, bad = false, action?: ToastAction): void {
  clearTimeout(timer);
  Toast.current = { text, bad, action, n: ++counter };
  timer = setTimeout(hideToast, bad ? TOAST_BAD_MS : TOAST_MS);
}

// Says something that happened without the person, who may be away or typing: it takes no keys
// and no time runs it out. The answer takes it down once it is no longer true. A toast showing
// already (the person's own failure, say) is read first: this one comes after it.
export function standingToast(text: string): () => void {
  const t: Shown = { text, bad: false, n: ++counter };
  const passing = Toast.current !== null && Toast.current.n !== standing?.n;
  standing = t;
  if (!passing) {
    clearTimeout(timer);
    Toast.current = t;
  }
  return () => {
    if (standing === t) standing = null;
    if (Toast.current?.n === t.n) Toast.current = null;
  };
}

export function hideToast(): void {
  clearTimeout(timer);
  if (Toast.current?.n === standing?.n) standing = null;
  Toast.current = standing;
}
