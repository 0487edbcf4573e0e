// Where a chunk of a terminal widget's input came from. The widget sends its
// program more than the user types: answers to device-attribute, cursor-position
// and colour queries, focus and mouse reports. Only typing and pastes are the
// user's words, which MultiExec repeats and the macro recorder keeps; the
// pointer's reports are the person's too, the rest is the widget's own.
import type { Terminal } from "@xterm/xterm";
import type { DisposableStore } from "./disposables";

// Mouse reports in the X10, SGR and urxvt encodings.
const MOUSE = /^\x1b\[(?:M[\s\S]{3}|<\d+;\d+;\d+[Mm]|\d+;\d+;\d+M)+$/;

export function isMouseReport(data: string): boolean {
  return MOUSE.test(data);
}

// "typed": keys and pastes; "pointer": what the person's pointer made (mouse reports, the wheel's
// keys); "widget": what the widget sent on its own (answers to queries, focus reports).
export type Origin = "typed" | "pointer" | "widget";

export class InputOrigin {
  private user = false;
  private pointer = false;
  private pasting = 0;

  // The widget marks the next chunk as coming from a key, a text entry or a pointer.
  userInput(): void {
    this.user = true;
  }

  // Key or text-entry events (the pointer's scroll wheel also makes keys).
  keyboard(): void {
    this.pointer = false;
  }

  pointerEvent(): void {
    this.pointer = true;
  }

  paste<T>(fn: () => T): T {
    this.pasting++;
    try {
      return fn();
    } finally {
      this.pasting--;
    }
  }

  // For each chunk the widget sends, in order: where it came from.
  take(data: string): Origin {
    const user = this.user;
    this.user = false;
    if (this.pasting > 0) return "typed";
    if (!user) return "widget";
    return this.pointer || isMouseReport(data) ? "pointer" : "typed";
  }
}

// Feeds `origin` from the widget and its element. The widget's core says which data comes from the
// user (keys, text entry, pointer); false when it does not, and only keys handled right now count.
export function watchOrigin(store: DisposableStore, t: Terminal, container: HTMLElement, origin: InputOrigin): boolean {
  type Core = { _core?: { coreService?: { onUserInput?: (fn: () => void) => { dispose(): void } } } };
  const userInput = (t as unknown as Core)._core?.coreService?.onUserInput;
  if (userInput) store.add(userInput(() => origin.userInput()));
  for (const ev of ["keydown", "keypress", "input", "compositionstart", "compositionend"]) store.listen(container, ev, () => origin.keyboard(), true);
  for (const ev of ["mousedown", "mouseup", "wheel"]) store.listen(container, ev, () => origin.pointerEvent(), true);
  return !!userInput;
}
