// What runs at script start, before any view mounts.
import { loadLanguage } from "./i18n/tr.svelte";

export function loadPreferences(): void {
  loadLanguage();
}
