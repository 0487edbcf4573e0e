// How a pane's back-end terminal is opened, and what is typed into it once the shell is up.
import { api } from "../api";
import type { Channel } from "../ipc/backend";
import type { Pane } from "../workspace/pane";
import { cdCommand } from "./cwdhook";

export async function openTerminal(pane: Pane, cols: number, rows: number, ch: Channel): Promise<number> {
  const sid = pane.sessionId ?? "";
  switch (pane.kind) {
    case "ssh":
      return api.termOpenSsh(sid, cols, rows, ch, pane.openDir, pane.openMark);
    case "telnet":
      return api.termOpenTelnet(sid, cols, rows, ch);
    case "serial":
      return api.termOpenSerial(sid, ch);
    case "mosh":
      return api.termOpenMosh(sid, cols, rows, ch);
    default:
      return api.termOpenLocal(cols, rows, ch, pane.openDir);
  }
}

// The start folder and the saved start-up lines, and whether the file panel follows the shell's folder.
// The start folder's cd is for whatever shell the server runs (cdCommand(dir) where it is known).
export function startupPlan(pane: Pane): { commands: string[]; follow: boolean } {
  const commands: string[] = [];
  if (pane.startDir && (pane.kind === "ssh" || pane.kind === "mosh")) commands.push(cdCommand(pane.startDir, true));
  if (pane.kind === "ssh" || pane.kind === "mosh" || pane.kind === "telnet")
    for (const line of (pane.startup || "").split("\n")) if (line.trim()) commands.push(line);
  return { commands, follow: !!(pane.kind === "ssh" && pane.sftp && pane.follow) };
}
