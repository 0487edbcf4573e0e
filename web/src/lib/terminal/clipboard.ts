// Copy and paste of a terminal pane: its context menu, copy on select, the primary selection and
// the Control+Shift+C/V chord (plain Control+C is the shell's interrupt).
import type { Terminal } from "@xterm/xterm";
import { api } from "../api";
import { tr } from "../i18n/tr.svelte";
import { TermPrefs } from "../prefs/term.svelte";
import { copyText } from "../ui/copy";
import { popupMenu } from "../ui/menu.svelte";
import type { DisposableStore } from "./disposables";
import { installSelections, primaryFollows, readSelection } from "./selections";

export type ClipboardHooks = {
  connected: () => boolean;
  paste: (text: string | Promise<string>) => void | Promise<void>;
  find: () => void;
};

const copy = (text: string) => void copyText(text, api.copyText).catch(() => {});

export function installClipboard(store: DisposableStore, t: Terminal, container: HTMLElement, hooks: ClipboardHooks): void {
  const pasteSelection = () => void hooks.paste(readSelection());
  store.fn(
    installSelections(container, {
      mouseReports: () => t.modes.mouseTrackingMode !== "none",
      paste: (text) => void hooks.paste(text),
    }),
  );
  const primary = primaryFollows(() => t.getSelection());
  store.fn(primary.stop);
  store.add(
    t.onSelectionChange(() => {
      primary.changed();
      if (!TermPrefs.copyOnSelect) return;
      const sel = t.getSelection();
      if (sel) copy(sel);
    }),
  );
  const onMenu = (e: MouseEvent) => {
    e.preventDefault();
    if (TermPrefs.rightClickPaste) {
      pasteSelection();
      return;
    }
    popupMenu(
      [
        { text: tr("Copy"), enabled: t.hasSelection(), action: () => copy(t.getSelection()) },
        { text: tr("Paste"), enabled: hooks.connected(), action: pasteSelection },
        { text: tr("Select All"), action: () => t.selectAll() },
        "-",
        { text: tr("Find…"), action: hooks.find },
        { text: tr("Clear"), action: () => t.clear() },
      ],
      { x: e.clientX, y: e.clientY },
    );
  };
  container.addEventListener("contextmenu", onMenu);
  store.fn(() => container.removeEventListener("contextmenu", onMenu));
}

// The chord's keypress and keyup are swallowed too, so that nothing of it reaches the shell.
function clipboardKey(e: KeyboardEvent): "copy" | "paste" | "swallow" | null {
  if (!e.ctrlKey || !e.shiftKey || e.altKey || e.metaKey) return null;
  const k = e.key.toLowerCase();
  const act = k === "c" ? "copy" : k === "v" ? "paste" : null;
  if (!act) return null;
  return e.type === "keydown" ? act : "swallow";
}

// True when the key belonged to the chord and must not reach the shell.
export function clipboardChord(e: KeyboardEvent, t: Terminal, hooks: ClipboardHooks): boolean {
  const clip = clipboardKey(e);
  if (!clip) return false;
  e.preventDefault();
  if (clip === "copy" && t.hasSelection()) copy(t.getSelection());
  if (clip === "paste" && hooks.connected()) void hooks.paste(readSelection());
  return true;
}
