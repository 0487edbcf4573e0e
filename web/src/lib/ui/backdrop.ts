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

// Escape closes the topmost open dialog (and only it): a dialog opened over another one, or a
// confirmation over it, takes the key first. A key a field or menu inside already used is left alone.
const open: HTMLElement[] = [];

export function closeOnEscape(node: HTMLElement, onclose: () => void) {
  let close = onclose;
  open.push(node);
  const key = (e: KeyboardEvent) => {
    if (e.key !== "Escape" || e.defaultPrevented) return;
    const top = open.filter((n) => n.isConnected && !n.closest("[inert]")).at(-1);
    if (top !== node || document.querySelector('[role="alertdialog"]')) return;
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
      open.splice(open.indexOf(node), 1);
    },
  };
}
