// Keeps keyboard focus inside a dialog: Tab and Shift-Tab cycle through its own controls, and focus
// that lands outside (a click on the page behind, a control that went away) comes back in.

const FOCUSABLE =
  'a[href], button:not([disabled]), input:not([disabled]):not([type="hidden"]), select:not([disabled]), textarea:not([disabled]), [tabindex]:not([tabindex="-1"])';

function focusables(node: HTMLElement): HTMLElement[] {
  return [...node.querySelectorAll<HTMLElement>(FOCUSABLE)].filter((el) => !el.closest("[inert], [hidden]"));
}

export function trapFocus(node: HTMLElement) {
  const key = (e: KeyboardEvent) => {
    if (e.key !== "Tab" || node.closest("[inert]")) return;
    const all = focusables(node);
    if (!all.length) {
      e.preventDefault();
      return;
    }
    const first = all[0];
    const last = all[all.length - 1];
    const at = document.activeElement as HTMLElement | null;
    if (!at || !node.contains(at)) {
      e.preventDefault();
      (e.shiftKey ? last : first).focus();
    } else if (e.shiftKey && at === first) {
      e.preventDefault();
      last.focus();
    } else if (!e.shiftKey && at === last) {
      e.preventDefault();
      first.focus();
    }
  };
  // A dialog opened over another takes the keys; only the topmost one (last in the page) traps.
  const topmost = () => {
    const open = [...document.querySelectorAll('[role="dialog"], [role="alertdialog"]')].filter((d) => !d.closest("[inert]"));
    return open[open.length - 1] === node;
  };
  const onKey = (e: KeyboardEvent) => {
    if (topmost()) key(e);
  };
  const onFocusIn = (e: FocusEvent) => {
    if (!topmost() || node.contains(e.target as Node)) return;
    focusables(node)[0]?.focus();
  };
  document.addEventListener("keydown", onKey, true);
  document.addEventListener("focusin", onFocusIn);
  if (!node.contains(document.activeElement)) queueMicrotask(() => node.contains(document.activeElement) || focusables(node)[0]?.focus());
  return {
    destroy() {
      document.removeEventListener("keydown", onKey, true);
      document.removeEventListener("focusin", onFocusIn);
    },
  };
}
