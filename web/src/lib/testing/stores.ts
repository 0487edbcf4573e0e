// Component tests: the stores a window reads at start, as a fresh page finds them.
import { VaultInfo } from "../stores/vault.svelte";
import { GroupStore, SessionStore } from "../stores/sessions.svelte";

export function freshStores(): void {
  Object.assign(VaultInfo, { loaded: false, exists: false, unlocked: false });
  Object.assign(SessionStore, { list: [], error: "", ready: false });
  GroupStore.list = [];
}
