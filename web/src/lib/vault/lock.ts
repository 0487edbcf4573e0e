// Locking: by hand, after idle time, or when the system locks the screen or
// sleeps. Each lock keeps the tabs alive unless "close all sessions" is on.

import { api } from "../api";
import { listen } from "../ipc/backend";
import { AutoLockPrefs, LockPrefs } from "../prefs/lock.svelte";
import { VaultInfo, refreshVault } from "../stores/vault.svelte";

export const IDLE_CHECK_MS = 5_000;
export const MOVE_THROTTLE_MS = 2_000;

export async function lockVault(dropPanes: () => void): Promise<void> {
  const close = LockPrefs.closeOnLock;
  await api.vaultLock(close).catch(() => {});
  if (close) dropPanes();
  await refreshVault().catch(() => {});
}

// Watches activity and system events while the window lives; returns the
// function that stops it. `now` is injectable for tests.
export class AutoLock {
  lastActivity: number;
  private now: () => number;
  private lastMove = 0;
  private lock: () => void;
  // The clock runs only over an unlocked vault; it starts again at each unlock and each new limit.
  private armed = false;
  private limit = -1;

  constructor(lock: () => void, now: () => number = Date.now) {
    this.lock = lock;
    this.now = now;
    this.lastActivity = now();
  }

  activity(): void {
    this.lastActivity = this.now();
  }

  moved(): void {
    const t = this.now();
    if (t - this.lastMove < MOVE_THROTTLE_MS) return;
    this.lastMove = t;
    this.lastActivity = t;
  }

  // Called every few seconds: locks when idle long enough. An unlock is often answered outside the
  // page (the desktop's authentication dialog), so it restarts the clock here rather than by a touch.
  tick(): void {
    if (!VaultInfo.unlocked) {
      this.armed = false;
      return;
    }
    if (!this.armed || this.limit !== AutoLockPrefs.idleMin) {
      this.armed = true;
      this.limit = AutoLockPrefs.idleMin;
      this.lastActivity = this.now();
      return;
    }
    if (AutoLockPrefs.idleMin > 0 && this.now() - this.lastActivity >= AutoLockPrefs.idleMin * 60_000) this.fire();
  }

  systemLock(kind: string): void {
    if (!VaultInfo.unlocked) return;
    if ((kind === "screen" && AutoLockPrefs.screen) || (kind === "sleep" && AutoLockPrefs.sleep)) this.fire();
  }

  private fire(): void {
    this.armed = false;
    this.lock();
  }

  install(win: Window = window): () => void {
    const act = () => this.activity();
    const move = () => this.moved();
    for (const ev of ["pointerdown", "keydown", "wheel"]) win.addEventListener(ev, act, true);
    win.addEventListener("pointermove", move, true);
    // a detached window's input counts as activity here too
    const offs = [listen("system-lock", (k) => this.systemLock(k)), listen("user-activity", act)];
    const timer = setInterval(() => this.tick(), IDLE_CHECK_MS);
    return () => {
      for (const ev of ["pointerdown", "keydown", "wheel"]) win.removeEventListener(ev, act, true);
      win.removeEventListener("pointermove", move, true);
      offs.forEach((f) => f());
      clearInterval(timer);
    };
  }
}
