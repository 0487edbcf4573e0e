// What the window says when it does not type into a terminal on its own, by reason.
import { mark, tr } from "../i18n/tr.svelte";
import { quotedWords } from "../peerwords";
import type { HeldWhy } from "../workspace/pane";
import type { FolderOffer, FolderUnread } from "./follow";

// The folder hook, held (shown in the file panel).
export const FOLLOW_HELD: Record<HeldWhy | "keys", string> = {
  prompt: mark("Following starts at a shell prompt of the form user@host with nothing typed on it (bash or zsh; dash, fish and busybox sh cannot report their folder)."),
  typing: mark("Following starts at the shell's next prompt: something was typed at this one."),
  eof: mark("Following starts at the shell's next prompt after an Enter: the last key sent was Control+D, which a program or the command line may have taken."),
  fullscreen: mark("Following starts when the full-screen program in the terminal ends."),
  busy: mark("Following starts when the program running in the terminal ends and the shell's prompt is back."),
  other: mark("Not following: the shell that reported its folder does not read the terminal now (it ended, or a program with a prompt of its own runs)."),
  unknown: mark("Following starts at a shell prompt of the form user@host with nothing typed on it (bash or zsh; dash, fish and busybox sh cannot report their folder)."),
  unanswered: mark("Not following: no shell took up the hook at that prompt (a program may have read it, or the shell is not bash or zsh)."),
  keys: mark("Not following: a Control+C, Control+Z or Control+\\ typed while the hook went in may have stopped it."),
};

// The shell's folder report does not tell its folder exactly (shown in the file panel).
export const FOLLOW_UNREAD: Record<FolderUnread, string> = {
  form: mark("The terminal reported a folder in a form that does not give every byte of its name, so the panel stays where it is. The folder hook reports every folder exactly."),
  locale: mark("This bash cannot write the folder's name byte by byte, as its locale cannot be changed (LC_ALL is read-only), so the panel stays where it is. Unset LC_ALL or make it C in the login file to follow the folder."),
  moved: mark("The shell's folder is no longer at the name the shell knows it by (it was renamed or removed, or a link on the way now leads elsewhere), so the panel stays where it is. Change folder in the terminal to follow it again."),
  denied: mark("The shell may not look into its folder, or into a folder above it (the account lacks the search permission, x, there), so the panel stays where it is. Give the account that permission back, or change folder in the terminal, to follow the shell again."),
  long: mark("The shell's folder has a name too long for the system to look it up (4096 bytes or more), so the panel cannot list it and stays where it is."),
  foreign: mark("The terminal reported a folder in the folder hook's form, but not with this connection's secret: it comes from the hook typed by an earlier connection into a shell that kept running (in tmux or screen), or from a program printing such a report, so the panel stays where it is. Type the hook again to follow this shell."),
  old: mark("This shell runs an earlier folder hook, whose reports do not give every byte of a name, so the panel stays where it is. Type the hook again to follow it."),
};

// A folder reported that the panel does not go to by itself (shown in the file panel).
export const FOLLOW_OFFER: Record<FolderOffer["why"], string> = {
  unproved: mark("The terminal reported the folder “{path}”, but not through the folder hook (a program or a text shown may print such a report), so the panel does not go there by itself."),
  elsewhere: mark("The shell reporting its folder runs on “{host}”, not on the server of this connection, so the panel stays where it is."),
};

// Start-up lines, held (shown over the terminal once they waited long).
const LINES_HELD: Record<HeldWhy | "name", string> = {
  prompt: mark("Commands wait for the first prompt; the terminal shows “{line}”."),
  typing: mark("Commands wait: something was typed since the last prompt, so the line may hold text."),
  eof: mark("Commands wait: the last key sent was Control+D rather than Enter, so nothing proves that the line is empty."),
  fullscreen: mark("Commands wait for the full-screen program in the terminal to end."),
  busy: mark("Commands wait for the program running in the terminal to end."),
  other: mark("Commands wait: the shell they were meant for does not read the terminal now."),
  unknown: mark("Commands wait for a prompt that begins like the first one (“{first}”); the terminal shows “{line}”."),
  unanswered: mark("Commands wait for a prompt that begins like the first one (“{first}”); the terminal shows “{line}”."),
  name: mark("The start folder {line} was not typed: its name holds a character that shells do not all read alike (a control character, say), and nothing proves that this shell is bash or zsh. Change to it yourself; “Type them now” then types the commands."),
};

// Where the panel offers "Type the hook now": nothing proves the prompt, or the try went unanswered.
export const HOOK_OFFERED: ReadonlySet<HeldWhy | "keys"> = new Set(["prompt", "unknown", "other", "unanswered", "keys"]);

const SHOWN_MAX = 60;

export function linesHeld(why: HeldWhy | "name", shown?: { line: string; first?: string }): string {
  const line = shown?.line ?? "";
  // the whole name, which the person types
  if (why === "name") return tr(LINES_HELD.name, { line });
  // the server's text: the end of its line, where the prompt is
  const text = tr(LINES_HELD[why], { line: quotedWords(line, SHOWN_MAX, "tail"), first: quotedWords(shown?.first ?? "", SHOWN_MAX) });
  // a password or a question: typing the commands answers it
  return /:$/.test(line) ? text + " " + tr("It ends in “:”, a password or a question: “Type them now” types the commands into it.") : text;
}

// "Open terminal here" typed nothing into the terminal: why.
export const CD_HELD: Record<HeldWhy, string> = {
  prompt: mark("The shell's prompt has not come yet"),
  typing: mark("The command line may hold text"),
  eof: mark("Nothing proves that the command line is empty (the last key sent was Control+D rather than Enter; an Enter at the prompt proves it)"),
  fullscreen: mark("A full-screen program runs in the terminal"),
  busy: mark("A program is running in the terminal"),
  other: mark("The shell that reported its folder does not read the terminal now"),
  unknown: mark("Without the folder hook nothing proves that the shell's prompt waits on an empty line"),
  unanswered: mark("Without the folder hook nothing proves that the shell's prompt waits on an empty line"),
};
