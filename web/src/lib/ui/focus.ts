// Keeps keyboard focus inside a dialog: Tab and Shift-Tab cycle through its own controls, and focus
// that lands outside (a click on the page behind, a control that went away) comes back in.

const FOCUSABLE =
  'a[href], button:not([disabled]), input:not([disabled]):not([type="hidden"]), select:not([disabled]), textarea:not([disabled]), [tabindex]:not([tabindex="-1"])';

// Where typing goes: text fields and lists, not buttons, boxes or switches.
const FIELD =
  'input:not([disabled]):not([type="hidden"]):not([type="checkbox"]):not([type="radio"]):not([type="button"]):not([type="submit"]):not([type="range"]), select:not([disabled]), textarea:not([disabled])';

function focusables(node: HTMLElement): HTMLElement[] {
  return [...node.querySelectorAll<HTMLElement>(FOCUSABLE)].filter((el) => !el.closest("[inert], [hidden]"));
}

// A dialog's first stop: the field it marks, else its first field, else its first control.
function firstStop(node: HTMLElement): HTMLElement | undefined {
  const marked = node.querySelector<HTMLElement>("[autofocus]");
  if (marked && !marked.closest("[inert], [hidden]")) return marked;
  return [...node.querySelectorAll<HTMLElement>(FIELD)].find((el) => !el.closest("[inert], [hidden]")) ?? focusables(node)[0];
}

// The terminal the user last typed in: where the keys go back to when a dialog, a menu or the lock
// cover goes away and left them nowhere.
let lastTerminal: HTMLElement | null = null;
if (typeof document !== "undefined") {
  document.addEventListener("focusin", (e) => {
    const el = e.target as HTMLElement | null;
    if (el?.classList?.contains("xterm-helper-textarea")) lastTerminal = el;
  });
}

const usable = (el: Element | null): el is HTMLElement =>
  el instanceof HTMLElement && el.isConnected && !el.closest("[inert], [hidden]") && el.getClientRects().length !== 0;
const typing = (el: Element | null): el is HTMLElement =>
  usable(el) && (el.matches(FIELD) || el.classList.contains("xterm-helper-textarea") || el.isContentEditable);

// After a dialog, a menu or an unlock: unless the keys already have a place to go (a field or a
// terminal) or a dialog is open, back to `before` when that was one, else to the last terminal.
export function giveFocusBack(before: Element | null = null): void {
  setTimeout(() => {
    const open = [...document.querySelectorAll('[role="dialog"], [role="alertdialog"]')].some((d) => !d.closest("[inert]"));
    if (open || typing(document.activeElement)) return;
    const to = typing(before) ? before : usable(lastTerminal) ? lastTerminal : null;
    to?.focus();
  }, 0);
}

// The terminal that sits beside a panel (the panel and the terminal share a parent in a pane).
export function focusTerminalBeside(panel: Element | undefined): void {
  panel?.parentElement?.querySelector<HTMLElement>(".xterm-helper-textarea")?.focus();
}

// Focuses an element as it appears (the `autofocus` attribute does that only while nothing else
// holds the focus; behind the lock cover, a terminal still may).
export function takeFocus(node: HTMLElement) {
  queueMicrotask(() => node.focus());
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
  // A control that had the focus and went away (a button that turned into a form) leaves it with
  // the dialog's first stop.
  let inside: Element | null = null;
  const track = (e: FocusEvent) => {
    if (node.contains(e.target as Node)) inside = e.target as Element;
  };
  const watch = new MutationObserver(() => {
    const at = document.activeElement;
    if (inside && !inside.isConnected && (!at || at === document.body || !node.contains(at)) && topmost()) {
      inside = null;
      firstStop(node)?.focus();
    }
  });
  watch.observe(node, { childList: true, subtree: true });
  const before = document.activeElement;
  document.addEventListener("keydown", onKey, true);
  document.addEventListener("focusin", onFocusIn);
  node.addEventListener("focusin", track);
  if (!node.contains(document.activeElement)) queueMicrotask(() => node.contains(document.activeElement) || firstStop(node)?.focus());
  return {
    destroy() {
      watch.disconnect();
      document.removeEventListener("keydown", onKey, true);
      document.removeEventListener("focusin", onFocusIn);
      node.removeEventListener("focusin", track);
      giveFocusBack(before);
    },
  };
}
