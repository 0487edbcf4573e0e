// What runs at script start, before any view mounts.
import { loadLanguage } from "./i18n/tr.svelte";
import { loadAppearance } from "./prefs/appearance.svelte";
import { loadDash } from "./prefs/dash.svelte";
import { loadLockPrefs } from "./prefs/lock.svelte";
import { loadTermPrefs } from "./prefs/term.svelte";

export function loadPreferences(): void {
  loadLanguage();
  loadLockPrefs();
  loadDash();
  loadTermPrefs();
  loadAppearance();
}
