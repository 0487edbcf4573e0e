// What the window says when it does not type into a terminal on its own, by reason.
import { mark } from "../i18n/tr.svelte";
import type { HeldWhy } from "../workspace/pane";

// The folder hook, held (shown in the file panel).
export const FOLLOW_HELD: Record<HeldWhy, string> = {
  prompt: mark("Following starts at the shell's first prompt."),
  typing: mark("Following starts when the command line is empty: press Enter, or clear it with Control+C."),
  fullscreen: mark("Following starts when the full-screen program in the terminal ends."),
  busy: mark("Following starts when the program running in the terminal ends and the shell's prompt is back."),
  other: mark("Not following: the shell that reported its folder does not read the terminal now (it ended, or a program with a prompt of its own runs)."),
  unknown: mark("Following starts when the shell's prompt shows on an empty line: nothing shows that the shell is what reads the terminal now."),
  refused: mark("Not following: this shell cannot report its folder (following works in bash and zsh)."),
};

// Start-up lines, held (shown over the terminal).
export const LINES_HELD: Record<HeldWhy, string> = {
  prompt: mark("Commands wait for the shell's first prompt."),
  typing: mark("Commands wait for an empty command line: press Enter, or clear it with Control+C."),
  fullscreen: mark("Commands wait for the full-screen program in the terminal to end."),
  busy: mark("Commands wait for the program running in the terminal to end."),
  other: mark("Commands wait: the shell they were meant for does not read the terminal now."),
  unknown: mark("Commands wait: nothing shows that a prompt is waiting on an empty line."),
  refused: mark("Commands wait: nothing shows that a prompt is waiting on an empty line."),
};

// "Open terminal here" found no empty prompt: why nothing was typed.
export const CD_HELD: Record<HeldWhy, string> = {
  prompt: mark("The shell's prompt has not come yet"),
  typing: mark("The command line is not empty"),
  fullscreen: mark("A full-screen program runs in the terminal"),
  busy: mark("A program is running in the terminal"),
  other: mark("The shell that reported its folder does not read the terminal now"),
  unknown: mark("Nothing shows that the shell's prompt is waiting on an empty line"),
  refused: mark("Nothing shows that the shell's prompt is waiting on an empty line"),
};
