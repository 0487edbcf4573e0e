// Popup and context menus: native menus of the desktop shell (`menu_popup`
// answers the chosen item's id, or null when dismissed); where the shell has
// none (component tests, or a menu that could not be shown) they are drawn in
// the page at the pointer.

import { invoke, nativeShell } from "../ipc/backend";
import { giveFocusBack } from "./focus";

export type MenuEntry = { text: string; enabled?: boolean; action: () => void } | "-";

export const Menu = $state({ open: false, x: 0, y: 0, items: [] as MenuEntry[] });

let lastX = 0;
let lastY = 0;
if (typeof document !== "undefined") {
  document.addEventListener(
    "pointerdown",
    (e) => {
      lastX = e.clientX;
      lastY = e.clientY;
    },
    true,
  );
}

export function popupMenu(items: MenuEntry[], at?: { x: number; y: number }): void {
  if (!items.length) return;
  if (nativeShell()) void popupNative(items, at);
  else popupInPage(items, at);
}

function popupInPage(items: MenuEntry[], at?: { x: number; y: number }): void {
  Menu.items = items;
  Menu.x = at?.x ?? lastX;
  Menu.y = at?.y ?? lastY;
  Menu.open = items.length > 0;
}

// Each lock takes down the menus open over the window: an item chosen behind the lock screen
// does nothing.
let locks = 0;

export function closeMenusOnLock(): void {
  locks++;
  if (!Menu.open) return;
  Menu.open = false;
  Menu.items = [];
}

async function popupNative(items: MenuEntry[], at?: { x: number; y: number }): Promise<void> {
  const shownAt = locks;
  const spec = items.map((it, i) => (it === "-" ? { separator: true as const } : { id: String(i), text: it.text, enabled: it.enabled !== false }));
  let chosen: string | null;
  try {
    chosen = await invoke("menu_popup", { items: spec });
  } catch {
    popupInPage(items, at);
    return;
  }
  if (shownAt !== locks) return;
  const item = chosen === null ? undefined : items[Number(chosen)];
  if (item && item !== "-" && item.enabled !== false) item.action();
  giveFocusBack();
}

export function closeMenu(): void {
  Menu.open = false;
  Menu.items = [];
  giveFocusBack();
}

const TEXT_TYPES = ["text", "search", "url", "email", "tel", "number", "password", ""];

function textField(el: EventTarget | null): HTMLInputElement | HTMLTextAreaElement | null {
  const f = (el as Element | null)?.closest?.("input, textarea") as HTMLInputElement | HTMLTextAreaElement | null;
  if (!f || f.disabled) return null;
  if (f instanceof HTMLInputElement && !TEXT_TYPES.includes((f.getAttribute("type") ?? "").toLowerCase())) return null;
  return f;
}

function insert(f: HTMLInputElement | HTMLTextAreaElement, text: string): void {
  const start = f.selectionStart ?? f.value.length;
  const end = f.selectionEnd ?? f.value.length;
  f.value = f.value.slice(0, start) + text + f.value.slice(end);
  const caret = start + text.length;
  f.setSelectionRange(caret, caret);
  f.dispatchEvent(new Event("input", { bubbles: true }));
}

// The page's context-menu handler: edit items on text fields, Copy on a
// selection, nothing of the web view's own.
export function contextMenu(e: MouseEvent, tr: (s: string) => string): void {
  if (e.defaultPrevented) return;
  e.preventDefault();
  const f = textField(e.target);
  if (f) {
    f.focus();
    const sel = (f.value ?? "").slice(f.selectionStart ?? 0, f.selectionEnd ?? 0);
    const editable = !f.readOnly;
    const secret = f instanceof HTMLInputElement && f.type === "password";
    popupMenu(
      [
        {
          text: tr("Cut"),
          enabled: editable && sel !== "" && !secret,
          action: () => {
            void navigator.clipboard?.writeText(sel).catch(() => {});
            insert(f, "");
          },
        },
        { text: tr("Copy"), enabled: sel !== "" && !secret, action: () => void navigator.clipboard?.writeText(sel).catch(() => {}) },
        {
          text: tr("Paste"),
          enabled: editable,
          action: () => {
            // the page may not read other programs' clipboard: the back end reads it
            invoke("paste_text", { primary: false })
              .then((t) => {
                if (!t) return;
                f.focus();
                insert(f, t);
              })
              .catch(() => {});
          },
        },
        "-",
        { text: tr("Select All"), enabled: f.value !== "", action: () => (f.focus(), f.select()) },
      ],
      { x: e.clientX, y: e.clientY },
    );
    return;
  }
  const text = window.getSelection()?.toString() ?? "";
  if (text.trim()) popupMenu([{ text: tr("Copy"), action: () => void navigator.clipboard?.writeText(text).catch(() => {}) }], { x: e.clientX, y: e.clientY });
}
