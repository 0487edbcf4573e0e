// Reachability of the saved connections, as the last `sessions_status` answered it.

import { invoke } from "../ipc/backend";
import type { Reach } from "../ipc/types";
import { SessionStore } from "./sessions.svelte";

export const ReachStore = $state({ map: {} as Record<string, Reach>, at: 0, busy: false });

// Once a check is older than this, opening Home checks again.
export const REACH_STALE_MS = 60_000;
export const REACH_EVERY_MS = 5 * 60_000;

export async function refreshReach(): Promise<void> {
  if (ReachStore.busy || SessionStore.list.length === 0) return;
  ReachStore.busy = true;
  try {
    const rows = await invoke("sessions_status", { ids: SessionStore.list.map((s) => s.id) });
    const map: Record<string, Reach> = {};
    for (const r of rows) map[r.id] = r;
    ReachStore.map = map;
    ReachStore.at = Date.now();
  } catch {
    // A locked or missing vault answers nothing; the dots keep what they showed.
  } finally {
    ReachStore.busy = false;
  }
}

// The dot's tooltip and label.
export function reachText(row: Reach | undefined, tr: (s: string, v?: Record<string, string | number>) => string): string {
  let text: string;
  if (!row) return tr("Not checked yet");
  if (row.state === "na") text = tr("Nothing to check");
  else if (row.state === "up") text = tr("Online · {ms} ms", { ms: row.ms ? row.ms : "<1" });
  else text = tr("Not reachable");
  if (row.via) text += " · " + tr("first jump host: {name}", { name: row.via });
  return text;
}
