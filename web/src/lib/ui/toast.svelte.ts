// One toast at a time; a new one replaces the old.

export const TOAST_BAD_MS = 10_000;
export const TOAST_MS = 6_000;

export type ToastAction = { label: string; run: () => void };
export const Toast = $state({
  current: null as null | { text: string; bad: boolean; action?: ToastAction; n: number },
});

let timer: ReturnType<typeof setTimeout> | undefined;
let counter = 0;

export function toast(text: string, bad = false, action?: ToastAction): void {
  clearTimeout(timer);
  Toast.current = { text, bad, action, n: ++counter };
  timer = setTimeout(hideToast, bad ? TOAST_BAD_MS : TOAST_MS);
}

export function hideToast(): void {
  clearTimeout(timer);
  Toast.current = null;
}
