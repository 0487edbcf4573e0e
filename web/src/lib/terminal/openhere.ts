// "Open terminal here", in the main window and in a detached one alike: the shell changes folder
// when its prompt waits on an empty line; else nothing is typed into it, and the folder opens in a
// new tab of the same connection. Answers what to say, when anything.
import { tr } from "../i18n/tr.svelte";
import { CD_HELD } from "./held";
import type { PaneApi } from "./paneapi";

export function openHere(api: PaneApi | undefined, path: string, newTab: () => void): string | undefined {
  const why = api?.cd(path) ?? "unknown";
  if (!why) return undefined;
  newTab();
  return tr("{why}, so nothing was typed into it: the folder opens in a new tab.", { why: tr(CD_HELD[why]) });
}
