// Preference sync: the synced part of the preferences travels in the vault's
// "settings" record. The newer side wins, by the stamps kept in "prefSync".

import { api } from "../api";
import type { SettingsRecord } from "../ipc/types";
import { LANGUAGES, LanguagePref, setLanguage } from "../i18n/tr.svelte";
import { AppearancePrefs, isAccent, isTheme, setAccent, setFontSize, setTheme } from "./appearance.svelte";
import { onPrefsChange, quietly } from "./changes";
import { DashPrefs, checkDash, saveDash } from "./dash.svelte";
import { isObject, readFlag, readJson, writeFlag, writeJson } from "./storage";
import { TermPrefs, mergeTermPrefs, setTermPrefs } from "./term.svelte";

// One upload this long after the last of a burst of changes.
export const SYNC_DELAY_MS = 800;

type Stamps = { changedAt: number; syncedAt: number };

export function readStamps(): Stamps {
  const v = readJson("prefSync");
  const num = (x: unknown) => (typeof x === "number" && Number.isFinite(x) ? x : 0);
  return isObject(v) ? { changedAt: num(v.changedAt), syncedAt: num(v.syncedAt) } : { changedAt: 0, syncedAt: 0 };
}

export function collectPrefs(): Record<string, unknown> {
  return {
    theme: AppearancePrefs.theme,
    accent: AppearancePrefs.accent,
    fontSize: AppearancePrefs.fontSize,
    lang: LanguagePref.pref,
    term: JSON.parse(JSON.stringify(TermPrefs)),
    dash: {
      view: DashPrefs.view,
      groupBy: DashPrefs.groupBy,
      sort: DashPrefs.sort,
      dir: DashPrefs.dir,
      status: DashPrefs.status,
      identify: DashPrefs.identify,
    },
  };
}

export function applyPrefs(prefs: unknown): void {
  if (!isObject(prefs)) return;
  quietly(() => {
    if (isTheme(prefs.theme)) setTheme(prefs.theme);
    if (isAccent(prefs.accent)) setAccent(prefs.accent);
    if (typeof prefs.fontSize === "number" && Number.isFinite(prefs.fontSize)) setFontSize(Math.round(prefs.fontSize));
    if (typeof prefs.lang === "string" && LANGUAGES.some((l) => l.id === prefs.lang)) setLanguage(prefs.lang);
    if (isObject(prefs.term)) {
      mergeTermPrefs(prefs.term);
      setTermPrefs({});
    }
    if (isObject(prefs.dash)) {
      const dash = checkDash(prefs.dash);
      if (Object.keys(dash).length) saveDash(dash);
    }
  });
}

export class PrefsSync {
  private running = false;
  private again = false;
  private timer: ReturnType<typeof setTimeout> | undefined;
  private now: () => number;

  constructor(now: () => number = Date.now) {
    this.now = now;
  }

  get enabled(): boolean {
    return readFlag("syncPrefs", true);
  }

  // Listens for announced changes; returns the function that stops it.
  start(): () => void {
    const off = onPrefsChange(() => this.changed());
    return () => {
      off();
      clearTimeout(this.timer);
    };
  }

  changed(): void {
    const s = readStamps();
    writeJson("prefSync", { changedAt: Math.max(this.now(), s.syncedAt + 1), syncedAt: s.syncedAt });
    clearTimeout(this.timer);
    this.timer = setTimeout(() => void this.sync(), SYNC_DELAY_MS);
  }

  setOn(on: boolean): void {
    writeFlag("syncPrefs", on);
    if (on) void this.sync();
  }

  async sync(): Promise<void> {
    if (!this.enabled) return;
    if (this.running) {
      this.again = true;
      return;
    }
    this.running = true;
    try {
      do {
        this.again = false;
        await this.once();
      } while (this.again);
    } finally {
      this.running = false;
    }
  }

  private async once(): Promise<void> {
    try {
      const rec = await api.settingsGet();
      const s = readStamps();
      const r = rec && typeof rec.updated === "number" && Number.isFinite(rec.updated) ? rec.updated : 0;
      const localChanged = s.changedAt > s.syncedAt;
      const remoteNewer = r > s.syncedAt;
      if (localChanged && (!remoteNewer || s.changedAt > r)) {
        const stamp = Math.max(s.changedAt, r + 1);
        const record: SettingsRecord = { v: 1, updated: stamp, prefs: collectPrefs() };
        await api.settingsPut(record);
        const now = readStamps();
        if (now.changedAt !== s.changedAt) {
          // Changed while the upload was out: what went up is synced, the newer change still waits.
          writeJson("prefSync", { changedAt: Math.max(now.changedAt, stamp + 1), syncedAt: stamp });
          this.again = true;
        } else writeJson("prefSync", { changedAt: stamp, syncedAt: stamp });
      } else if (rec && remoteNewer) {
        applyPrefs(rec.prefs);
        writeJson("prefSync", { changedAt: r, syncedAt: r });
      }
    } catch {
      // tried again at the next trigger
    }
  }
}

export const prefsSync = new PrefsSync();
