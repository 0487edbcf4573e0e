// How a pane's back-end terminal is opened, and what is typed into it once the shell is up.
import { api } from "../api";
import type { Channel } from "../ipc/backend";
import type { Pane } from "../workspace/pane";
import { cdAnyShell, cdCommand } from "./cwdhook";
import type { Job } from "./typegate";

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

// The start folder's cd, the saved start-up lines, and whether the file panel follows the shell's
// folder. The cd goes in the form every shell reads, or in bash's and zsh's where a mark proves one;
// a name with no form for every shell goes only there.
export function startupPlan(pane: Pane): { cd?: Job; commands: string[]; follow: boolean } {
  const commands: string[] = [];
  let cd: Job | undefined;
  if (pane.startDir && (pane.kind === "ssh" || pane.kind === "mosh")) {
    const any = cdAnyShell(pane.startDir);
    cd = { text: any === undefined ? "" : any + "\r", shell: true, hooked: cdCommand(pane.startDir) + "\r", dir: pane.startDir };
  }
  if (pane.kind === "ssh" || pane.kind === "mosh" || pane.kind === "telnet")
    for (const line of (pane.startup || "").split("\n")) if (line.trim()) commands.push(line);
  return { cd, commands, follow: !!(pane.kind === "ssh" && pane.sftp && pane.follow) };
}
