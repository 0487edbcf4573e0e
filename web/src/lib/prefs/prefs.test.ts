import { afterEach, beforeEach, describe, expect, test, vi } from "vitest";
import { AppearancePrefs, loadAppearance, setAccent, setFontSize } from "./appearance.svelte";
import { TERM_DEFAULTS, TermPrefs, fontStack, mergeInto, storedTermPrefs, type TermPrefsShape } from "./term.svelte";
import { checkDash, readDash } from "./dash.svelte";
import { readAutoLock } from "./lock.svelte";
import { PrefsSync, readStamps } from "./sync";
import { prefsChanged } from "./changes";
import { FakeBackend } from "../testing/fakeBackend";
import type { SettingsRecord } from "../ipc/types";

beforeEach(() => {
  localStorage.clear();
  Object.assign(AppearancePrefs, { theme: "classic", accent: "theme", fontSize: 13 });
  Object.assign(TermPrefs, structuredClone(TERM_DEFAULTS));
});
afterEach(() => {
  FakeBackend.restore();
  vi.useRealTimers();
});

describe("terminal preferences as read", () => {
  test.each<[string, unknown, Partial<TermPrefsShape>]>([
    ["non-object keeps everything", "x", {}],
    ["booleans only when boolean", { links: "no", highlight: false }, { links: true, highlight: false }],
    ["cursor style from its list", { cursorStyle: "beam" }, { cursorStyle: "block" }],
    ["cursor style bar", { cursorStyle: "bar" }, { cursorStyle: "bar" }],
    ["scrollback from its list", { scrollback: 2000 }, { scrollback: 10000 }],
    ["scrollback 50000", { scrollback: 50000 }, { scrollback: 50000 }],
    ["line height from its list", { lineHeight: 1.25 }, { lineHeight: 1 }],
    ["line height 1.3", { lineHeight: 1.3 }, { lineHeight: 1.3 }],
    ["font name cleaned", { fontName: ` "Fira;  Code" ` }, { fontName: "Fira Code" }],
    ["older font code", { font: "menlo" }, { fontName: "Menlo" }],
    ["unknown font code", { font: "zz" }, { fontName: "" }],
    ["font name wins over code", { fontName: "Hack", font: "menlo" }, { fontName: "Hack" }],
    ["built-in scheme", { scheme: "nord" }, { scheme: "nord" }],
    ["unknown scheme", { scheme: "neon" }, { scheme: "app" }],
    ["custom without colours refused", { scheme: "custom" }, { scheme: "app" }],
  ])("%s", (_n, src, want) => {
    const p = structuredClone(TERM_DEFAULTS);
    mergeInto(p, src);
    expect(p).toEqual({ ...TERM_DEFAULTS, ...want });
  });

  test("a custom set is normalised: gaps and bad values from dracula, upper case lowered", () => {
    const p = structuredClone(TERM_DEFAULTS);
    mergeInto(p, { scheme: "custom", custom: { background: "#ABCDEF", foreground: "#fff", red: "red" } });
    expect(p.scheme).toBe("custom");
    expect(p.custom).toMatchObject({ background: "#abcdef", foreground: "#f8f8f2", red: "#ff5555", cyan: "#8be9fd" });
  });

  test("stored form carries the font code", () => {
    expect(storedTermPrefs({ ...TERM_DEFAULTS, fontName: "Courier New" })).toMatchObject({ fontName: "Courier New", font: "courier" });
    expect(storedTermPrefs({ ...TERM_DEFAULTS, fontName: "Hack" }).font).toBe("sf");
  });

  test.each([
    ["", `"SF Mono", Menlo, "Symbols Nerd Font Mono", monospace`],
    ["SF Mono", `"SF Mono", Menlo, "Symbols Nerd Font Mono", monospace`],
    ["Hack", `"Hack", "SF Mono", Menlo, "Symbols Nerd Font Mono", monospace`],
  ])("font stack for %o", (name, want) => {
    expect(fontStack(name)).toBe(want);
  });
});

describe("appearance as read and set", () => {
  test.each([
    [{ fontSize: "8" }, { fontSize: 13 }],
    [{ fontSize: "29" }, { fontSize: 13 }],
    [{ fontSize: "20" }, { fontSize: 20 }],
    [{ theme: "neon" }, { theme: "classic" }],
    [{ theme: "paper", accent: "red" }, { theme: "paper", accent: "red" }],
  ])("stored %o reads as %o", (stored, want) => {
    for (const [k, v] of Object.entries(stored)) localStorage.setItem(k, v);
    loadAppearance();
    expect(AppearancePrefs).toMatchObject(want);
  });

  test.each([
    [40, 28],
    [5, 9],
    [14.6, 15],
  ])("font size %d is stored as %d", (n, want) => {
    setFontSize(n);
    expect(localStorage.getItem("fontSize")).toBe(String(want));
  });

  test("accent theme removes the override; a light theme switches the colour scheme", () => {
    setAccent("red");
    expect(document.documentElement.style.getPropertyValue("--accent")).toBe("#f87171");
    setAccent("theme");
    expect(document.documentElement.style.getPropertyValue("--accent")).toBe("");
    localStorage.setItem("theme", "light");
    loadAppearance();
    expect(document.documentElement.getAttribute("data-theme")).toBe("light");
    expect(document.documentElement.style.colorScheme).toBe("light");
  });
});

describe("dash and auto-lock as read", () => {
  test.each([
    [{ view: "grid", groupBy: "kind", sort: "used", dir: -1, status: "yes", identify: false }, { groupBy: "kind", sort: "used", dir: -1, identify: false }],
    [{ dir: 2, view: "list" }, { view: "list" }],
    [null, {}],
  ])("dash check of %o", (src, want) => {
    expect(checkDash(src)).toEqual(want);
  });

  test("collapse maps keep only true members; side map falls back to the home map", () => {
    expect(readDash({ collapsed: { a: true, b: 1, c: false } })).toEqual({ collapsed: { a: true }, sideCollapsed: { a: true } });
    expect(readDash({ collapsed: { a: true }, sideCollapsed: { s: true } }).sideCollapsed).toEqual({ s: true });
  });

  test.each([
    [{ idleMin: 10 }, { idleMin: 0, screen: false, sleep: false }],
    [{ idleMin: 7 }, { idleMin: 0, screen: false, sleep: false }],
    [{ idleMin: 15, screen: true, sleep: "yes" }, { idleMin: 15, screen: true, sleep: false }],
    ["garbage", { idleMin: 0, screen: false, sleep: false }],
  ])("autoLock %o", (src, want) => {
    expect(readAutoLock(src)).toEqual(want);
  });
});

describe("preference sync", () => {
  function setup(record: SettingsRecord | null) {
    const fake = new FakeBackend({
      settings_get: () => record,
      settings_put: ({ settings }) => {
        record = settings;
        return true;
      },
    });
    return { fake, get record() { return record; } };
  }

  test("no record and no local change writes nothing", async () => {
    const { fake } = setup(null);
    await new PrefsSync(() => 5000).sync();
    expect(fake.called("settings_put")).toEqual([]);
    expect(localStorage.getItem("prefSync")).toBeNull();
  });

  test("one local change uploads with the change time as its stamp", async () => {
    const { fake } = setup(null);
    const sync = new PrefsSync(() => 5000);
    sync.changed();
    await sync.sync();
    const [put] = fake.called("settings_put") as { settings: SettingsRecord }[];
    expect(put.settings).toMatchObject({ v: 1, updated: 5000, prefs: { theme: "classic", fontSize: 13, lang: "auto" } });
    expect(readStamps()).toEqual({ changedAt: 5000, syncedAt: 5000 });
  });

  test("a newer record from another device wins over an older local change", async () => {
    const { fake } = setup({ v: 1, updated: 9000, prefs: { theme: "paper", fontSize: 17, term: { cursorStyle: "bar" }, dash: { view: "list" } } });
    const sync = new PrefsSync(() => 5000);
    sync.changed();
    await sync.sync();
    expect(fake.called("settings_put")).toEqual([]);
    expect(AppearancePrefs).toMatchObject({ theme: "paper", fontSize: 17 });
    expect(TermPrefs.cursorStyle).toBe("bar");
    expect(readStamps()).toEqual({ changedAt: 9000, syncedAt: 9000 });
  });

  test("equal stamps: the stored record wins", async () => {
    const { fake } = setup({ v: 1, updated: 5000, prefs: { theme: "slate" } });
    const sync = new PrefsSync(() => 5000);
    sync.changed();
    await sync.sync();
    expect(fake.called("settings_put")).toEqual([]);
    expect(AppearancePrefs.theme).toBe("slate");
  });

  test("a local change newer than the record is uploaded past it", async () => {
    const { fake } = setup({ v: 1, updated: 4000, prefs: {} });
    localStorage.setItem("prefSync", JSON.stringify({ changedAt: 3000, syncedAt: 3000 }));
    const sync = new PrefsSync(() => 6000);
    sync.changed();
    await sync.sync();
    expect((fake.called("settings_put")[0] as { settings: SettingsRecord }).settings.updated).toBe(6000);
  });

  test("applying a record announces nothing, so it triggers no upload", async () => {
    setup({ v: 1, updated: 9000, prefs: { theme: "paper" } });
    const sync = new PrefsSync(() => 1);
    const stop = sync.start();
    await sync.sync();
    expect(readStamps()).toEqual({ changedAt: 9000, syncedAt: 9000 });
    stop();
  });

  test("a change during a run causes exactly one further run", async () => {
    let release!: () => void;
    let gets = 0;
    new FakeBackend({
      settings_get: () => {
        gets++;
        return gets === 1 ? new Promise((r) => (release = () => r(null))) : null;
      },
      settings_put: () => true,
    });
    const sync = new PrefsSync(() => 7000);
    const first = sync.sync();
    await Promise.resolve();
    void sync.sync();
    void sync.sync();
    release();
    await first;
    expect(gets).toBe(2);
  });

  test("a change made while the upload is out is uploaded too, not marked as synced", async () => {
    let now = 5000;
    let release!: () => void;
    const puts: SettingsRecord[] = [];
    new FakeBackend({
      settings_get: () => puts[puts.length - 1] ?? null,
      settings_put: ({ settings }) => {
        puts.push(settings);
        return puts.length === 1 ? new Promise((r) => (release = () => r(true))) : true;
      },
    });
    const sync = new PrefsSync(() => now);
    const stop = sync.start();
    sync.changed();
    const run = sync.sync();
    await vi.waitFor(() => expect(puts).toHaveLength(1));
    now = 6000;
    setFontSize(21);
    sync.changed();
    release();
    await run;
    expect(puts.map((p) => [p.updated, p.prefs.fontSize])).toEqual([[5000, 13], [6000, 21]]);
    expect(readStamps()).toEqual({ changedAt: 6000, syncedAt: 6000 });
    stop();
  });

  test("announced changes are coalesced into one run 800 ms after the last", async () => {
    vi.useFakeTimers();
    const { fake } = setup(null);
    const sync = new PrefsSync(() => 100);
    const stop = sync.start();
    prefsChanged();
    vi.advanceTimersByTime(500);
    prefsChanged();
    vi.advanceTimersByTime(799);
    expect(fake.called("settings_get")).toHaveLength(0);
    await vi.advanceTimersByTimeAsync(1);
    expect(fake.called("settings_get")).toHaveLength(1);
    stop();
  });

  test("off: nothing is read or written", async () => {
    const { fake } = setup(null);
    localStorage.setItem("syncPrefs", "0");
    const sync = new PrefsSync(() => 1);
    sync.changed();
    await sync.sync();
    expect(fake.calls).toEqual([]);
  });
});
