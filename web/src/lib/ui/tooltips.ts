// Page tooltips: an element's `title` (or `data-tip`) shows after a short
// hover in one shared tip; the first line is the name, in bold.

export const TIP_DELAY_MS = 450;
const GAP = 6;
const EDGE = 4;

export function tooltips(doc: Document = document): () => void {
  const tip = doc.createElement("div");
  tip.className = "app-tip";
  tip.setAttribute("role", "tooltip");
  tip.hidden = true;
  doc.body.appendChild(tip);
  let target: HTMLElement | null = null;
  let title: string | null = null;
  let timer: ReturnType<typeof setTimeout> | undefined;

  const hide = () => {
    clearTimeout(timer);
    tip.hidden = true;
    if (target && title !== null) target.setAttribute("title", title);
    target = null;
    title = null;
  };

  const show = () => {
    if (!target || !target.isConnected) return;
    const text = target.getAttribute("data-tip") ?? title ?? "";
    const lines = text.split("\n").map((l) => l.trim()).filter(Boolean);
    if (!lines.length) return;
    tip.replaceChildren();
    const b = doc.createElement("b");
    b.textContent = lines[0];
    tip.appendChild(b);
    for (const l of lines.slice(1)) {
      const s = doc.createElement("span");
      s.textContent = l;
      tip.appendChild(s);
    }
    tip.hidden = false;
    const r = target.getBoundingClientRect();
    const t = tip.getBoundingClientRect();
    const vw = doc.documentElement.clientWidth;
    const vh = doc.documentElement.clientHeight;
    let left = r.left + r.width / 2 - t.width / 2;
    left = Math.max(EDGE, Math.min(left, vw - EDGE - t.width));
    let top = r.bottom + GAP;
    if (top + t.height > vh - EDGE) top = Math.max(EDGE, r.top - GAP - t.height);
    tip.style.left = `${left}px`;
    tip.style.top = `${top}px`;
  };

  const over = (e: Event) => {
    const el = (e.target as Element | null)?.closest?.("[title],[data-tip]") as HTMLElement | null;
    if (!el || el === target) return;
    if (el.closest(".xterm")) return;
    hide();
    target = el;
    title = el.getAttribute("title");
    el.removeAttribute("title");
    timer = setTimeout(show, TIP_DELAY_MS);
  };
  const out = (e: Event) => {
    if (target && !target.contains((e as MouseEvent).relatedTarget as Node | null)) hide();
  };

  const win = doc.defaultView!;
  doc.addEventListener("mouseover", over);
  doc.addEventListener("mouseout", out);
  for (const ev of ["pointerdown", "keydown", "wheel"]) doc.addEventListener(ev, hide, true);
  win.addEventListener("blur", hide);
  return () => {
    hide();
    doc.removeEventListener("mouseover", over);
    doc.removeEventListener("mouseout", out);
    for (const ev of ["pointerdown", "keydown", "wheel"]) doc.removeEventListener(ev, hide, true);
    win.removeEventListener("blur", hide);
    tip.remove();
  };
}
