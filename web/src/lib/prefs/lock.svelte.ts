// What locking does and when it happens by itself.

import { isObject, readFlag, readJson, writeFlag, writeJson } from "./storage";
import type { QuickUnlockStatus } from "../ipc/types";

export const IDLE_CHOICES = [1, 5, 15, 30, 60];

export const LockPrefs = $state({
  closeOnLock: false,
  restoreLast: false,
  quick: { available: false, biometrics: false, enabled: false, protected: false } as QuickUnlockStatus & { protected?: boolean },
});

export const AutoLockPrefs = $state({ idleMin: 0, screen: false, sleep: false });

export function readAutoLock(v: unknown): { idleMin: number; screen: boolean; sleep: boolean } {
  const src = isObject(v) ? v : {};
  const idle = typeof src.idleMin === "number" && IDLE_CHOICES.includes(src.idleMin) ? src.idleMin : 0;
  return { idleMin: idle, screen: src.screen === true, sleep: src.sleep === true };
}

export function loadLockPrefs(): void {
  Object.assign(AutoLockPrefs, readAutoLock(readJson("autoLock")));
  LockPrefs.closeOnLock = readFlag("closeOnLock", false);
  LockPrefs.restoreLast = readFlag("restoreLast", false);
}

export function setAutoLock(patch: Partial<typeof AutoLockPrefs>): void {
  Object.assign(AutoLockPrefs, patch);
  writeJson("autoLock", $state.snapshot(AutoLockPrefs));
}

export function setCloseOnLock(on: boolean): void {
  LockPrefs.closeOnLock = on;
  writeFlag("closeOnLock", on);
}

export function setRestoreLast(on: boolean): void {
  LockPrefs.restoreLast = on;
  writeFlag("restoreLast", on);
}
