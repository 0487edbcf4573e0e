// Device sync as the back end reports it, and the small rules the sync views share.

import { api } from "../api";
import { tr } from "../i18n/tr.svelte";
import { plain } from "../ui/plain";
import { refreshSessions } from "./sessions.svelte";

// Offered in the server fields unless the application names another (`sync_server` of `app_info`).
export const BUILTIN_SYNC_SERVER = "https://sync.zavikworks.io";

export const SyncInfo = $state({
  configured: false,
  server: "",
  last_sync: 0,
  running: false,
  error: "",
  conflicts: 0,
  skipped: 0,
  invalid: 0,
  rotationPending: false,
  recovery: "none" as "none" | "set" | "stale",
  pending: [] as string[],
  loaded: false,
});

const count = (n: unknown) => (typeof n === "number" && Number.isFinite(n) ? n : 0);

// A failure only marks the store loaded: the last known state stays.
export async function refreshSync(): Promise<void> {
  try {
    const s = await api.syncStatus();
    const ui = s.ui ?? { running: false };
    const configured = s.configured === true;
    SyncInfo.configured = configured;
    SyncInfo.server = s.server ?? "";
    SyncInfo.last_sync = count(s.last_sync);
    SyncInfo.recovery = s.recovery === "set" || s.recovery === "stale" ? s.recovery : "none";
    SyncInfo.running = ui.running === true;
    SyncInfo.error = typeof ui.last_error === "string" ? ui.last_error : "";
    SyncInfo.conflicts = count(ui.last_conflicts);
    SyncInfo.skipped = count(ui.last_skipped);
    SyncInfo.invalid = count(ui.last_invalid);
    SyncInfo.rotationPending = ui.rotation_pending === true;
    SyncInfo.pending = configured && Array.isArray(ui.pending_joins) ? ui.pending_joins.map(String) : [];
    SyncInfo.loaded = true;
    if (configured) await refreshSessions();
  } catch {
    SyncInfo.loaded = true;
  }
}

export type Light = "off" | "busy" | "ok" | "bad";

type LightInput = Pick<typeof SyncInfo, "configured" | "running" | "pending" | "rotationPending" | "error">;

// The Cloud sync button's light and label: the first row that applies.
export function syncLight(s: LightInput): { light: Light; label: string } {
  if (!s.configured) return { light: "off", label: tr("Cloud sync is off") };
  if (s.running) return { light: "busy", label: tr("Syncing…") };
  if (s.pending.length === 1)
    return { light: "busy", label: tr("“{name}” is waiting for your approval: open Cloud sync", { name: plain(s.pending[0]) }) };
  if (s.pending.length > 1)
    return { light: "busy", label: tr("{n} devices are waiting for your approval: open Cloud sync", { n: s.pending.length }) };
  if (s.rotationPending) return { light: "busy", label: tr("Waiting for your passphrase to switch to the new vault key") };
  if (s.error) return { light: "bad", label: tr("Sync problem: open Cloud sync") };
  return { light: "ok", label: tr("Cloud sync is on and up to date") };
}

// Characters that a pairing code or a sync recovery key is made of (Base32).
const codeChars = (text: string) => (text.match(/[A-Za-z2-7]/g) ?? []).length;

// "Approve" needs exactly the 16 characters of a pairing code; dashes and spaces do not count.
export const pairingCodeReady = (text: string) => codeChars(text) === 16;

// A sync recovery key holds at least 32 of them.
export const syncRecoveryKeyReady = (text: string) => codeChars(text) >= 32;

const normalServer = (s: string) => s.trim().replace(/\/+$/, "").toLowerCase();

// The status line names the server only when it is not the built-in one.
export const isBuiltinServer = (server: string) => normalServer(server) === normalServer(BUILTIN_SYNC_SERVER);

// How long ago, from seconds since 1970; 0 is "never".
export function ageText(secs: number, nowMs: number = Date.now()): string {
  if (!secs) return tr("never");
  const a = Math.max(0, Math.floor(nowMs / 1000 - secs));
  if (a < 60) return tr("just now");
  if (a < 3600) return tr("{n} min ago", { n: Math.floor(a / 60) });
  if (a < 86400) return tr("{n} h ago", { n: Math.floor(a / 3600) });
  return tr("{n} d ago", { n: Math.floor(a / 86400) });
}

// The server field's first value: the application's own address when it names one.
export async function defaultServer(): Promise<string> {
  try {
    const info = await api.appInfo();
    if (info.sync_server && info.sync_server.trim()) return info.sync_server;
  } catch {
    // the built-in one
  }
  return BUILTIN_SYNC_SERVER;
}

// The name sent when none is typed and the system gives none.
export const THIS_COMPUTER = "This computer";
