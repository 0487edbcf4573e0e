// "Open terminal here", in the main window and in a detached one alike: the shell changes folder
// when its prompt is known to wait on an empty line; else nothing is typed into it, and a new tab
// of the same connection asks the server for a shell in the folder. The new tab's start prints a
// mark carrying the tab's secret and where it started before it runs the login shell: only that
// mark says the shell is there. Answers what happened.
import { shownName } from "../files/browse";
import { mark, tr } from "../i18n/tr.svelte";
import { CD_HELD } from "./held";
import type { PaneApi } from "./paneapi";
import type { Opened } from "../workspace/pane";

export type { Opened };

export function openHere(api: PaneApi | undefined, path: string, newTab: () => void): { typed: boolean; said: string } {
  const why = api?.cd(path) ?? "unknown";
  if (!why) return { typed: true, said: tr("cd was typed into the terminal: its shell's prompt waited on an empty line.") };
  newTab();
  return { typed: false, said: tr("{why}, so nothing was typed into it: a new tab asks the server for a shell in this folder.", { why: tr(CD_HELD[why]) }) };
}


// How long the new tab waits for its mark before it says it could not see the shell start.
export const OPEN_SEEN_WAIT_MS = 10_000;

// The OSC 133 payload of the mark (without where).
export const openedMark = (secret: string) => `O;zd=${secret};`;

export function openedWhere(data: string, secret: string): "here" | "home" | null {
  if (!secret || !data.startsWith(openedMark(secret))) return null;
  const where = data.slice(openedMark(secret).length);
  return where === "here" || where === "home" ? where : null;
}

// What the new tab's file panel says once it knows.
const OPENED_NOTE: Record<Exclude<Opened, "ended">, string> = {
  here: mark("The server entered {path} and started this tab's login shell there; the shell's login files may move it elsewhere."),
  home: mark("{path} could not be entered: this tab's shell started in the home folder (the terminal says why)."),
  unseen: mark("The server was asked to start this tab's shell in {path}, but nothing showed that it did (a forced command or a server that ignores the request may run instead): the shell may be elsewhere."),
};

export function openedNote(how: Exclude<Opened, "ended">, path: string): string {
  return tr(OPENED_NOTE[how], { path: shownName(path) });
}

export function openEnded(title: string, path: string): string {
  return tr(
    "The connection to {title} ended before a shell started in {path}: the account may run no shell (such as /bin/false or nologin) or a restricted one (such as rbash), or the server runs a command of its own. The new tab was closed; open the connection itself for its own shell.",
    { title, path: shownName(path) },
  );
}

// The name a new tab that starts in `path` shows: the connection's, and the folder's own.
export function openedTitle(title: string, path: string): string {
  const last = path.replace(/\/+$/, "").split("/").pop();
  return `${title} · ${shownName(last || "/")}`;
}
