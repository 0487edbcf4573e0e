// "Open terminal here", in the main window and in a detached one alike: the shell changes folder
// when its prompt is known to wait on an empty line; else nothing is typed into it, and the folder
// opens in a new tab of the same connection whose shell starts there. Answers what happened.
import { tr } from "../i18n/tr.svelte";
import { CD_HELD } from "./held";
import type { PaneApi } from "./paneapi";

export function openHere(api: PaneApi | undefined, path: string, newTab: () => void): { typed: boolean; said: string } {
  const why = api?.cd(path) ?? "unknown";
  if (!why) return { typed: true, said: tr("The terminal changed to this folder (cd): its shell's prompt waited on an empty line.") };
  newTab();
  return { typed: false, said: tr("{why}, so nothing was typed into it: the folder opens in a new tab whose shell starts there.", { why: tr(CD_HELD[why]) }) };
}
