// The one confirmation dialog: a question at a time; a new one answers the
// open one with false.

import { mark } from "../i18n/tr.svelte";

export type ConfirmLine = { text: string; mono?: boolean };
export type ConfirmOptions = {
  title: string;
  lines?: (ConfirmLine | string)[];
  danger?: boolean;
  okLabel?: string;
  cancelLabel?: string;
};

export const ConfirmDialog = $state({
  open: false,
  title: "",
  lines: [] as ConfirmLine[],
  danger: false,
  okLabel: mark("OK"),
  cancelLabel: mark("Cancel"),
});

let pending: ((ok: boolean) => void) | null = null;
let showing: Promise<boolean> | null = null;

export function confirm(opts: ConfirmOptions): Promise<boolean> {
  answerConfirm(false);
  ConfirmDialog.title = opts.title;
  ConfirmDialog.lines = (opts.lines ?? []).map((l) => (typeof l === "string" ? { text: l } : l));
  ConfirmDialog.danger = opts.danger ?? false;
  ConfirmDialog.okLabel = opts.okLabel ?? mark("Continue");
  ConfirmDialog.cancelLabel = opts.cancelLabel ?? mark("Cancel");
  ConfirmDialog.open = true;
  const answer = new Promise<boolean>((resolve) => (pending = resolve));
  showing = answer;
  return answer;
}

// Takes a question or notice off the screen once what it says is no longer true, answering it
// with false; one that another has already replaced is left alone.
export function withdraw(shown: Promise<boolean>): void {
  if (showing === shown) answerConfirm(false);
}

// The question or notice on screen now, if any.
export function shownQuestion(): Promise<boolean> | null {
  return showing;
}

// A notice: one OK button, no cancel.
export function notice(title: string, lines: (ConfirmLine | string)[] = []): Promise<boolean> {
  return confirm({ title, lines, okLabel: mark("OK"), cancelLabel: "" });
}

export function answerConfirm(ok: boolean): void {
  const p = pending;
  pending = null;
  showing = null;
  ConfirmDialog.open = false;
  p?.(ok);
}
