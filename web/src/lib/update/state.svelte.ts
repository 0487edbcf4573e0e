// The update check as the interface sees it: what was found, the dialog, the
// installation's progress, and the automatic check (20 s after start, then
// every 6 hours while it is due).

import { api } from "../api";
import { errorText, listen } from "../ipc/backend";
import type { UpdateFound, UpdateProgress } from "../ipc/types";
import { readFlag, readText, writeFlag, writeText } from "../prefs/storage";

export const UpdateState = $state({
  auto: readFlag("autoUpdateCheck", true),
  checking: false,
  found: null as UpdateFound | null,
  latest: false,
  error: "",
  open: false,
  installing: false,
  progress: null as UpdateProgress | null,
  installError: "",
});

export const FIRST_CHECK_MS = 20_000;
export const TICK_MS = 6 * 60 * 60 * 1000;
export const DUE_AFTER_MS = 24 * 60 * 60 * 1000;

export async function checkUpdate(quiet: boolean): Promise<UpdateFound | null> {
  const s = UpdateState;
  if (s.checking || s.installing) return s.found;
  s.checking = true;
  if (!quiet) {
    s.error = "";
    s.latest = false;
  }
  try {
    const found = await api.updateCheck();
    if ((found?.version ?? null) !== (s.found?.version ?? null)) s.installError = "";
    s.found = found;
    if (!quiet) s.latest = !found;
    writeText("updateCheckedAt", String(Date.now()));
  } catch (e) {
    if (!quiet) s.error = errorText(e);
  }
  s.checking = false;
  return s.found;
}

export async function installUpdate(): Promise<void> {
  const s = UpdateState;
  if (!s.found || s.installing) return;
  s.installing = true;
  s.installError = "";
  s.progress = { done: 0, total: null };
  try {
    await api.updateInstall(s.found.version);
    s.progress = { installing: true, restarting: true };
  } catch (e) {
    s.installError = errorText(e);
    s.installing = false;
    s.progress = null;
  }
}

export function openUpdateDialog(): void {
  if (!UpdateState.installing) UpdateState.installError = "";
  UpdateState.open = true;
}

export function setAutoUpdateCheck(on: boolean): void {
  UpdateState.auto = on;
  writeFlag("autoUpdateCheck", on);
}

function checkDue(): boolean {
  const at = Number(readText("updateCheckedAt") ?? "0");
  const last = Number.isFinite(at) ? at : 0;
  return Date.now() - last > DUE_AFTER_MS || !UpdateState.found;
}

let started = false;

// Started once by the main window; a second start does nothing. Answers the stop.
export function startUpdateChecks(delay = FIRST_CHECK_MS): () => void {
  if (started) return () => {};
  started = true;
  const off = listen("update-progress", (p) => {
    if (UpdateState.installing) UpdateState.progress = p;
  });
  const tick = () => {
    if (UpdateState.auto && checkDue()) void checkUpdate(true);
  };
  let every: ReturnType<typeof setInterval> | undefined;
  const first = setTimeout(() => {
    tick();
    every = setInterval(tick, TICK_MS);
  }, delay);
  return () => {
    off();
    clearTimeout(first);
    clearInterval(every);
    started = false;
  };
}
