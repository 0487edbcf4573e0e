// A detached terminal window: its one pane, what it hands back, and its timings.

import type { DetachSpec } from "../ipc/types";
import type { Pane, PaneKind } from "./pane";

// "user-activity" reaches the main window at most this often from one window.
export const ACTIVITY_EVERY_MS = 4_000;
// How often the window asks whether the vault is unlocked again (a lock is told at once).
export const VAULT_POLL_MS = 1_500;
// How long a word about a shortcut shows in the window's head.
export const NOTE_MS = 5_000;

// The window's single pane, attached to the back-end terminal its `DetachSpec` names; reactive,
// and owned here rather than by the view, since the terminal pane writes to it.
export function detachedPane(spec: DetachSpec): Pane {
  const pane: Pane = $state({
    id: spec.term_id,
    attachId: spec.term_id,
    title: spec.title,
    kind: spec.kind as PaneKind,
    sessionId: spec.session_id ?? undefined,
    sftp: !!spec.sftp,
    follow: !!spec.follow,
    env: spec.env || "",
    scheme: spec.scheme || "",
    startup: "",
    startDir: "",
  });
  return pane;
}

// The "reattach" payload: the pane as it is now, its follow state as last toggled.
export function handBack(termId: number, p: Pane): DetachSpec {
  return {
    term_id: termId,
    title: p.title,
    kind: p.kind,
    session_id: p.sessionId ?? null,
    sftp: p.sftp,
    follow: p.followNow ?? p.follow,
    env: p.env,
    scheme: p.scheme,
  };
}
