// What a pane and a tab of the workspace are, apart from the workspace itself, so the modules the
// workspace uses can name them without importing it.

import type { PaneTree } from "./panetree";
import type { WidthLog } from "../terminal/widths";
import type { FolderOffer, FolderUnread } from "../terminal/follow";

// Why typing on the person's behalf waits (see the terminal pane's gate).
export type HeldWhy = "prompt" | "typing" | "eof" | "fullscreen" | "busy" | "other" | "unknown" | "unanswered";

// Where a tab that starts in a folder was seen to start, or what happened instead.
export type Opened = "here" | "home" | "unseen" | "ended";

export type PaneKind = "home" | "local" | "ssh" | "telnet" | "serial" | "mosh" | "ftp";

export type Pane = {
  id: number;
  title: string;
  kind: PaneKind;
  sessionId?: string;
  sftp: boolean;
  follow: boolean;
  followNow?: boolean;
  // why the working-folder hook is held, and why other lines the window types are
  hookWait?: HeldWhy | "keys";
  typeWait?: HeldWhy | "name";
  // what the cursor line showed while they waited, and the prompt the first start-up line went onto
  waitShown?: { line: string; first?: string };
  // the file panel as the user last left it; absent: decided by the pane's width
  filesShown?: boolean;
  env: string;
  ftpTls?: string;
  startup: string;
  startDir: string;
  // a folder the terminal starts in, nothing typed ("Open terminal here" in a new tab), the secret
  // of the mark its start prints, and what the file panel says of it once known
  openDir?: string;
  openMark?: string;
  openNote?: { how: Opened; text: string };
  scheme: string;
  attachId?: number;
  termId?: number;
  logPath?: string;
  cwd?: string;
  // the shell's last folder report did not tell its folder exactly
  cwdUnread?: FolderUnread;
  // the last folder reported that the panel did not go to by itself
  cwdOffer?: FolderOffer;
  files?: Set<string>;
  reveal?: { name: string; n: number };
  ended?: boolean;
  // the widths its terminal wrote at, for the window that takes it over
  widths?: WidthLog;
};

export type Tab = { gid: number; root: PaneTree; focus: number };

export type PaneSpec = Omit<Pane, "id">;
