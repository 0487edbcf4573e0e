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
