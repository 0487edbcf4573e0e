// A click closes a dialog only when both its pointer-down and the click
// landed on the backdrop itself, so a drag out of the card keeps it open.
export function dismissOnBackdrop(node: HTMLElement, onclose: () => void) {
  let downOnBackdrop = false;
  let close = onclose;
  const down = (e: PointerEvent) => (downOnBackdrop = e.target === node);
  const click = (e: MouseEvent) => {
    if (downOnBackdrop && e.target === node) close();
    downOnBackdrop = false;
  };
  node.addEventListener("pointerdown", down);
  node.addEventListener("click", click);
  return {
    update(fn: () => void) {
      close = fn;
    },
    destroy() {
      node.removeEventListener("pointerdown", down);
      node.removeEventListener("click", click);
    },
  };
}

// The open dialogs' backdrops, in the order they opened, and the layer each is drawn at. A window
// (a layer below WINDOWS_BELOW: settings, help, tools, editors, prompts) opened while others are open
// is drawn over all of them, whatever its own layer: the one asked for last is on top and has the
// keys. Layers from WINDOWS_BELOW up (the palette, questions that must be answered, the notices over
// everything) stay where they are.
export const WINDOWS_BELOW = 100;
const open: { node: Element; layer: number; z: number }[] = [];

// Where `el` is drawn: the layer of the open backdrop that holds it, 0 outside any.
function drawnAt(el: Element): number {
  let at: { z: number } | undefined;
  for (const e of open) if (e.node.contains(el) && (!at || e.z > at.z)) at = e;
  return at?.z ?? 0;
}

// The one of `els` drawn topmost: the highest layer, and among equals the last in the page.
export function topmost<T extends Element>(els: T[]): T | undefined {
  let top: T | undefined;
  for (const el of els) {
    if (!top) {
      top = el;
      continue;
    }
    const [a, b] = [drawnAt(el), drawnAt(top)];
    if (a > b || (a === b && top.compareDocumentPosition(el) & Node.DOCUMENT_POSITION_FOLLOWING)) top = el;
  }
  return top;
}

// The dialogs that show (none under an inert part, such as the window behind the lock).
export function shownDialogs(): Element[] {
  return [...document.querySelectorAll('[role="dialog"], [role="alertdialog"]')].filter((d) => !d.closest("[inert]"));
}

export function stackDialog(node: HTMLElement, layer: number) {
  let z = layer;
  if (layer < WINDOWS_BELOW) {
    const below = open.filter((e) => e.layer < WINDOWS_BELOW).map((e) => e.z);
    z = Math.min(WINDOWS_BELOW - 1, Math.max(layer, ...below.map((n) => n + 1)));
  }
  const entry = { node, layer, z };
  open.push(entry);
  node.style.zIndex = String(z);
  return {
    destroy() {
      open.splice(open.indexOf(entry), 1);
    },
  };
}

// Escape closes the topmost open dialog (and only it): a dialog opened over another one, or a
// confirmation over it, takes the key first. A key a field or menu inside already used is left alone.
export function closeOnEscape(node: HTMLElement, onclose: () => void) {
  let close = onclose;
  const own = open.some((e) => e.node === node) ? undefined : { node, layer: 0, z: 0 };
  if (own) open.push(own);
  const key = (e: KeyboardEvent) => {
    if (e.key !== "Escape" || e.defaultPrevented) return;
    const shown = [...open.map((o) => o.node), ...document.querySelectorAll('[role="alertdialog"]')].filter((n) => n.isConnected && !n.closest("[inert]"));
    if (topmost(shown) !== node) return;
    e.preventDefault();
    close();
  };
  window.addEventListener("keydown", key);
  return {
    update(fn: () => void) {
      close = fn;
    },
    destroy() {
      window.removeEventListener("keydown", key);
      if (own) open.splice(open.indexOf(own), 1);
    },
  };
}
