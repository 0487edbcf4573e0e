import type { HeldLines } from "./heldlines";
import type { GateWait } from "./typegate";

// The handle a terminal pane gives its window: what other views may do to its terminal.
export type PaneApi = {
  // The person's keys, typed elsewhere (another MultiExec pane): never held.
  write(text: string): void;
  isReady(): boolean;
  clear(): void;
  getText(): string;
  // Changes the shell's folder when its prompt waits on an empty line now; else types nothing and
  // answers why.
  cd(path: string): GateWait;
  // Why the window would not type into the terminal now ("" when it would).
  why(): GateWait;
  // Asks for the working-folder hook (held until the command line is empty), or withdraws the ask.
  injectCwdHook(on?: boolean): void;
  // The person's act: types the hook now, where the window could not tell the shell's prompt.
  hookNow(): void;
  // The start-up lines still waiting to be typed, and the prompt the first went onto: taken, so that
  // this pane no longer types them (a move hands them to the window the terminal goes to).
  takeWaitingLines(): HeldLines;
  // Lines taken for a move that did not happen wait here again.
  giveBackLines(held: HeldLines): void;
  // Gives the terminal up to another window: the widget takes in nothing more. Answers how many
  // bytes at the start of its channel had their queries settled, where the pane holds a terminal.
  // The person's keys still go to the terminal.
  letGo(): Promise<number | undefined>;
  // Resolves once the keys given so far have been written to the terminal.
  sent(): Promise<void>;
  // While the pane holds keys for a terminal on its way here: resolves once they went to it (or the
  // terminal never came).
  settled(): Promise<void> | undefined;
  // The keyboard to the terminal; whether it has it (in a window that has it, while it runs).
  focus(): void;
  hasKeyboard(): boolean;
  // Whether the page's focus is on the terminal, whichever window has the keyboard.
  focusedHere(): boolean;
};
