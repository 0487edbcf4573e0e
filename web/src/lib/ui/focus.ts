// Keeps keyboard focus inside a dialog: Tab and Shift-Tab cycle through its own controls, and focus
// that lands outside (a click on the page behind, a control that went away) comes back in.
// A part marked `data-focus-free` (the line of a remote session hosted here) is never shut out: the
// person must be able to end that session whatever asks them something, so focus may rest there and
// Tab from a dialog's last control goes on to it before it comes back to the dialog's first.

import { shownDialogs, topmost as drawnTopmost } from "./backdrop";
import { isTabKey } from "./tabkey";

const FOCUSABLE =
  'a[href], button:not([disabled]), input:not([disabled]):not([type="hidden"]), select:not([disabled]), textarea:not([disabled]), [tabindex]:not([tabindex="-1"])';

// Where typing goes: text fields and lists, not buttons, boxes or switches.
const FIELD =
  'input:not([disabled]):not([type="hidden"]):not([type="checkbox"]):not([type="radio"]):not([type="button"]):not([type="submit"]):not([type="range"]), select:not([disabled]), textarea:not([disabled])';

function focusables(node: HTMLElement): HTMLElement[] {
  return [...node.querySelectorAll<HTMLElement>(FOCUSABLE)].filter((el) => !el.closest("[inert], [hidden]"));
}

const FREE = "[data-focus-free]";
const inFree = (el: EventTarget | Element | null) => el instanceof Element && el.closest(FREE) !== null;

// The controls of the free parts, in page order, outside `node`.
function freeStops(node: HTMLElement): HTMLElement[] {
  return [...document.querySelectorAll<HTMLElement>(FREE)].filter((f) => !f.closest("[inert], [hidden]") && !node.contains(f)).flatMap(focusables);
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

// A terminal the person brought into this window (Reattach) takes the keys over a dialog left
// open: the dialog stays, without them, until the person clicks into it. Tab there is the shell's.
let overDialogs: HTMLElement | null = null;
if (typeof document !== "undefined") {
  document.addEventListener("focusin", (e) => {
    if (e.target !== overDialogs) overDialogs = null;
  });
}
export function focusOverDialogs(el: HTMLElement | undefined): void {
  if (!el) return;
  overDialogs = el;
  el.focus();
}
const passes = (el: EventTarget | Element | null) => el !== null && el === overDialogs;
// Whether `el` has the keys past the dialogs shown: a dialog's own keys (Escape) are then not its.
export const passesDialogs = passes;
// The terminal that has the keys past the dialogs now, if one does, and the dialog they pass (a
// lock takes them from it).
export type KeysPast = { el: HTMLElement; over: Element };
export function keysPastDialogs(): KeysPast | null {
  const over = drawnTopmost(shownDialogs());
  return over && overDialogs && passes(document.activeElement) ? { el: overDialogs, over } : null;
}
// Whether a dialog shows in the page (it holds the keys unless something is let past it).
export const dialogShown = (): boolean => drawnTopmost(shownDialogs()) !== undefined;
// The pass given to `el` was not the person's to have (their keys did not come with it): the
// dialog has the keys again, unless the focus has moved on already.
export function endFocusOverDialogs(el: HTMLElement | undefined): void {
  if (!el || overDialogs !== el) return;
  overDialogs = null;
  giveFocusBack();
}

const usable = (el: Element | null): el is HTMLElement =>
  el instanceof HTMLElement && el.isConnected && !el.closest("[inert], [hidden]") && el.getClientRects().length !== 0;
const typing = (el: Element | null): el is HTMLElement =>
  usable(el) && (el.matches(FIELD) || el.classList.contains("xterm-helper-textarea") || el.isContentEditable);

// After a dialog, a menu or an unlock: unless the keys already have a place to go (a field or a
// terminal), back to `before` when that was one, else to the last terminal, else where `otherwise`
// puts them (that terminal went while the window was inert, which a pane shown in its place could
// not take the focus in). While a dialog shows, the keys stay in the topmost one: where they were
// in it, else at its first stop; or past it to the terminal that had them there before (`past`),
// while no other dialog came over it.
export function giveFocusBack(before: Element | null = null, otherwise?: () => void, past: KeysPast | null = null): void {
  setTimeout(() => {
    const top = drawnTopmost(shownDialogs()) as HTMLElement | undefined;
    if (top) {
      if (inFree(document.activeElement) || passes(document.activeElement)) return;
      if (past && past.over === top && usable(past.el)) return focusOverDialogs(past.el);
      if (top.contains(document.activeElement)) return;
      (before instanceof HTMLElement && usable(before) && top.contains(before) ? before : firstStop(top))?.focus();
      return;
    }
    if (typing(document.activeElement)) return;
    const to = typing(before) ? before : usable(lastTerminal) ? lastTerminal : null;
    if (to) to.focus();
    else otherwise?.();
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
    if (!isTabKey(e) || node.closest("[inert]") || passes(document.activeElement)) return;
    // Two runs of stops, the dialog's and the free parts'; Tab leaves one at its end for the other.
    const own = focusables(node);
    if (!own.length) {
      e.preventDefault();
      return;
    }
    const runs = [own, freeStops(node)].filter((r) => r.length !== 0);
    const all = runs.flat();
    const at = document.activeElement as HTMLElement | null;
    const i = at ? all.indexOf(at) : -1;
    if (i < 0) {
      if (at && (node.contains(at) || inFree(at))) return;
      e.preventDefault();
      (e.shiftKey ? all[all.length - 1] : all[0]).focus();
      return;
    }
    // Within a run the page's own order holds (a group of radio buttons is one stop).
    const run = runs.find((r) => r.includes(at!))!;
    const edge = e.shiftKey ? run[0] === at : run[run.length - 1] === at;
    if (!edge) return;
    e.preventDefault();
    all[(i + (e.shiftKey ? all.length - 1 : 1)) % all.length].focus();
  };
  // A dialog opened over another takes the keys; only the topmost one (as drawn) traps.
  const topmost = () => drawnTopmost(shownDialogs()) === node;
  const onKey = (e: KeyboardEvent) => {
    if (topmost()) key(e);
  };
  const onFocusIn = (e: FocusEvent) => {
    if (!topmost() || node.contains(e.target as Node) || inFree(e.target) || passes(e.target)) return;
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
    if (inside && !inside.isConnected && (!at || at === document.body || !node.contains(at)) && !inFree(at) && !passes(at) && topmost()) {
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
