// Whether a vault exists and is unlocked; the gate and the views follow it.

import { api } from "../api";
import { LockPrefs } from "../prefs/lock.svelte";
import { refreshSessions } from "./sessions.svelte";
import { refreshSync } from "./sync.svelte";

export const VaultInfo = $state({ loaded: false, exists: false, unlocked: false });

// Failures of `vault_status` reach the caller; the rest are swallowed.
export async function refreshVault(): Promise<void> {
  try {
    const q = await api.quickUnlockStatus();
    LockPrefs.quick = { ...LockPrefs.quick, ...q };
  } catch {
    // quick unlock unknown on this build: stays unavailable
  }
  const st = await api.vaultStatus();
  VaultInfo.exists = st.exists;
  VaultInfo.unlocked = st.unlocked;
  VaultInfo.loaded = true;
  if (st.unlocked) {
    await refreshSessions();
    await refreshSync();
  }
}
