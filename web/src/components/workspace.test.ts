// The main window's keyboard-driven workspace in jsdom against a fake back end: MultiExec
// repeats only what the user types, the recorder, the palette, layouts, settings and help.
import { afterEach, beforeEach, describe, expect, test, vi } from "vitest";
import { mount, unmount } from "svelte";
import MainWindow from "./views/MainWindow.svelte";
import { FakeBackend } from "../lib/testing/fakeBackend";
import { $, $$, cleanUp, settle } from "../lib/testing/dom";
import { freshStores } from "../lib/testing/stores";
import { VaultInfo } from "../lib/stores/vault.svelte";
import { AppearancePrefs } from "../lib/prefs/appearance.svelte";
import { TERM_DEFAULTS, TermPrefs } from "../lib/prefs/term.svelte";
import { LockPrefs } from "../lib/prefs/lock.svelte";
import { DashPrefs } from "../lib/prefs/dash.svelte";
import { TransferStore, resetTransfers } from "../lib/files/transfers.svelte";
import { fail } from "../lib/testing/fakeBackend";
import { SCHEMES } from "../lib/terminal/schemes";
import type { Channel } from "../lib/ipc/backend";
import type { DetachSpec, Session } from "../lib/ipc/types";
import { TestId } from "../lib/testid";
import { SyncInfo } from "../lib/stores/sync.svelte";
import { ReachStore } from "../lib/stores/reach.svelte";
import { setLanguage } from "../lib/i18n/tr.svelte";
import { MENU_TEXTS } from "../lib/i18n/menu";
import { it as itTable } from "../lib/i18n/it";
import { sq } from "../lib/i18n/sq";
import { ro } from "../lib/i18n/ro";

let app: ReturnType<typeof mount> | undefined;

beforeEach(() => {
  freshStores();
  Object.assign(AppearancePrefs, { theme: "classic", accent: "theme", fontSize: 13 });
  Object.assign(TermPrefs, structuredClone(TERM_DEFAULTS));
  LockPrefs.restoreLast = false;
  localStorage.clear();
});
afterEach(() => {
  if (app) unmount(app);
  app = undefined;
  cleanUp();
  vi.useRealTimers();
});

const web: Session = { id: "s1", name: "web-01", host: "10.0.0.5", port: 22, user: "root", kind: "ssh" };

function backend(opts: { sessions?: Session[]; last?: unknown } = {}) {
  const channels = new Map<number, Channel>();
  let next = 7;
  const layouts: { id: string; name: string; layout: unknown }[] = [];
  let last: unknown = opts.last ?? null;
  const fake = new FakeBackend({
    app_info: () => ({ name: "Zavik Deck", version: "1.0.31", platform: "linux", user: "u", sync_server: null }),
    vault_status: () => ({ exists: true, unlocked: true }),
    session_list: () => opts.sessions ?? [],
    group_list: () => [],
    settings_get: () => null,
    settings_put: () => true,
    term_open_local: ({ onData }) => {
      const id = next++;
      channels.set(id, onData);
      return id;
    },
    term_open_ssh: ({ onData }) => {
      const id = next++;
      channels.set(id, onData);
      return id;
    },
    term_write: () => null,
    term_resize: () => null,
    term_close: () => null,
    layout_list: () => layouts,
    layout_save: ({ name, layout }) => (layouts.push({ id: "L" + layouts.length, name, layout }), "L"),
    layout_last_get: () => last,
    layout_last_set: ({ layout }) => ((last = layout), null),
    macro_list: () => [],
    menu_texts: () => null,
    detach_open: () => null,
  });
  return {
    fake,
    output: (id: number, text: string) => channels.get(id)!.receive(new TextEncoder().encode(text)),
    writes: (id: number) => fake.called("term_write").filter((a) => (a as { id: number }).id === id).map((a) => (a as { data: string }).data).join(""),
  };
}

async function open() {
  app = mount(MainWindow, { target: document.body });
  await settle();
}

// The window with Home and `n` local shell tabs.
async function openWithShells(n: number) {
  await open();
  for (let i = 0; i < n; i++) {
    $$(TestId.NewLocalShell)[0].click();
    await settle();
  }
}

const key = (target: EventTarget, k: string, mods: KeyboardEventInit = {}) =>
  target.dispatchEvent(new KeyboardEvent("keydown", { key: k, bubbles: true, cancelable: true, ...mods }));

// Typing a character: the widget takes letters at key-down (and then cancels the key press).
function typeInto(term: HTMLElement, text: string) {
  const ta = term.querySelector(".xterm-helper-textarea")!;
  for (const ch of text) {
    if (ch === "\r") {
      ta.dispatchEvent(new KeyboardEvent("keydown", { key: "Enter", keyCode: 13, bubbles: true, cancelable: true }));
      continue;
    }
    const code = ch.charCodeAt(0);
    ta.dispatchEvent(new KeyboardEvent("keydown", { key: ch, keyCode: code >= 97 ? code - 32 : code, bubbles: true, cancelable: true }));
  }
}

async function palette(query: string) {
  key(document.body, "p", { ctrlKey: true });
  await settle();
  const input = $(TestId.PaletteInput) as HTMLInputElement;
  input.value = query;
  input.dispatchEvent(new Event("input", { bubbles: true }));
  await settle();
  key(input, "Enter");
  await settle();
}

describe("MultiExec in the window", () => {
  test("typing goes to every target; a program's query is answered by its own pane only", async () => {
    const be = backend();
    await openWithShells(2);
    await palette("multiexec");
    expect($(TestId.MultiExecStatus)?.textContent).toBe("MultiExec · 2 terminals");
    expect($(TestId.MultiExecBanner)?.textContent).toContain("MULTIEXEC: typing goes to Local shell, Local shell");
    const [t7, t8] = $$(TestId.Terminal);
    typeInto(t8, "ls\r");
    await vi.waitFor(() => expect([be.writes(7), be.writes(8)]).toEqual(["ls\r", "ls\r"]));

    be.output(8, "\x1b[c\x1b[6n"); // device attributes and cursor position
    await vi.waitFor(() => expect(be.writes(8)).toMatch(/^ls\r\x1b\[\?1;2c\x1b\[\d+;\d+R$/));
    await settle();
    expect(be.writes(7)).toBe("ls\r");
    void t7;

    // A terminal whose connection ended is no longer counted, as the banner no longer lists it.
    be.fake.emit("term-exit", { id: 7, code: 0 });
    await settle();
    expect($(TestId.MultiExecStatus)?.textContent).toBe("MultiExec · 1 terminal");
    expect($(TestId.MultiExecBanner)?.textContent).toContain("MULTIEXEC: typing goes to Local shell");
    expect($(TestId.MultiExecBanner)?.textContent).not.toContain("Local shell, Local shell");

    $(TestId.MultiExecOff)!.click();
    await settle();
    expect($(TestId.MultiExecStatus)).toBeNull();
  });

  test("a recording keeps only typed keys and opens the macro form with the draft", async () => {
    const be = backend();
    await openWithShells(1);
    await palette("macros");
    $(TestId.MacroRecord)!.click();
    await settle();
    expect($(TestId.Recording)?.textContent).toContain("Recording macro");
    const [t] = $$(TestId.Terminal);
    be.output(7, "\x1b[c");
    typeInto(t, "lsx");
    t.querySelector(".xterm-helper-textarea")!.dispatchEvent(new KeyboardEvent("keydown", { key: "Backspace", keyCode: 8, bubbles: true, cancelable: true }));
    typeInto(t, "\r");
    await settle();
    $(TestId.RecordingStop)!.click();
    await settle();
    expect(($(TestId.MacroSteps) as HTMLTextAreaElement).value).toBe("ls");
  });
});

describe("palette and layouts", () => {
  test("fuzzy name opens a connection; saving a layout asks a name; the last layout follows changes", async () => {
    const be = backend({ sessions: [web] });
    await open();
    await palette("cweb01");
    expect($$(TestId.Terminal).length).toBe(1);
    expect(be.fake.called("term_open_ssh")).toHaveLength(1);

    await palette("save layout");
    const field = $(TestId.NamePromptField) as HTMLInputElement;
    expect(($(TestId.NamePromptOk) as HTMLButtonElement).disabled).toBe(true);
    field.value = "  work  ";
    field.dispatchEvent(new Event("input", { bubbles: true }));
    await settle();
    $(TestId.NamePromptOk)!.click();
    await settle();
    expect(be.fake.called("layout_save")).toEqual([
      { name: "work", id: null, layout: { v: 1, active: 0, groups: [{ root: { t: "leaf", pane: { kind: "ssh", sessionId: "s1", title: "web-01", env: "", sftp: true, ftpTls: null } } }] } },
    ]);
    await vi.waitFor(() => expect(be.fake.called("layout_last_set").length).toBeGreaterThan(0), { timeout: 3000 });

    // the saved layout is a palette entry that opens a fresh connection
    await palette("open layout: work");
    expect(be.fake.called("term_open_ssh")).toHaveLength(2);
  });

  test("a connection's sidebar dot goes out when its tab's connection ends, though the host answers", async () => {
    const be = backend({ sessions: [web] });
    ReachStore.map = { s1: { id: "s1", state: "up", ms: 3 } } as unknown as typeof ReachStore.map;
    await open();
    const dot = () => $(TestId.SidebarDot)!.dataset.lit;
    expect(dot()).toBe("true");
    await palette("cweb01");
    expect(be.fake.called("term_open_ssh")).toHaveLength(1);
    expect(dot()).toBe("true");
    be.fake.emit("term-exit", { id: 7, code: null });
    await settle();
    expect(dot()).toBe("false");
    ReachStore.map = {};
  });

  test("at first unlock the last layout opens when asked to; a gone session is counted", async () => {
    LockPrefs.restoreLast = true;
    const gone = { t: "leaf", pane: { kind: "ssh", sessionId: "gone", title: "x", env: "", sftp: false, ftpTls: null } };
    const be = backend({ sessions: [web], last: { v: 1, active: 0, groups: [{ root: { t: "split", dir: "row", ratio: 0.7, a: { t: "leaf", pane: { kind: "local" } }, b: gone } }] } });
    await open();
    await vi.waitFor(() => expect($$(TestId.Terminal).length).toBe(1));
    expect(be.fake.called("layout_last_get")).toHaveLength(1);
    expect(be.fake.called("term_open_local")).toHaveLength(1);
  });
});

describe("reopening the last session", () => {
  const leaf = (kind: string, sessionId: string | null = null) => ({ t: "leaf", pane: { kind, sessionId, title: "x", env: "", sftp: false, ftpTls: null } });
  // a local shell's tab, and a tab of the saved connection split with a local shell
  const before = { v: 1, active: 1, groups: [{ root: leaf("local") }, { root: { t: "split", dir: "row", ratio: 0.5, a: leaf("ssh", "s1"), b: leaf("local") } }] };
  const opens = (be: ReturnType<typeof backend>) => [be.fake.called("term_open_local").length, be.fake.called("term_open_ssh").length];

  test("restored at unlock, it opens nothing again; a tab closed since comes back alone", async () => {
    LockPrefs.restoreLast = true;
    TermPrefs.confirmClose = false;
    const be = backend({ sessions: [web], last: before });
    await open();
    await vi.waitFor(() => expect($$(TestId.Terminal).length).toBe(3));
    expect(opens(be)).toEqual([2, 1]);
    await palette("reopen last session");
    await settle();
    expect([$$(TestId.Terminal).length, ...opens(be)]).toEqual([3, 2, 1]);

    $$(TestId.TitleTabClose)[0].click();
    await settle();
    expect($$(TestId.Terminal).length).toBe(2);
    await palette("reopen last session");
    await settle();
    expect([$$(TestId.Terminal).length, ...opens(be)]).toEqual([3, 3, 1]);
  });

  test("a pane moved into a window of its own is open: it opens again only once its terminal ended", async () => {
    LockPrefs.restoreLast = true;
    const be = backend({ sessions: [web], last: before });
    await open();
    await vi.waitFor(() => expect($$(TestId.Terminal).length).toBe(3));
    // the new window has the keyboard at once
    const focus = vi.spyOn(document, "hasFocus").mockReturnValue(false);
    try {
      $$(TestId.PaneDetach)[0].click();
      await vi.waitFor(() => expect($$(TestId.Terminal).length).toBe(2));
    } finally {
      focus.mockRestore();
    }
    const [{ spec }] = be.fake.called("detach_open") as { spec: { term_id: number; kind: string } }[];
    expect(spec.kind).toBe("local");
    await palette("reopen last session");
    await settle();
    expect([$$(TestId.Terminal).length, ...opens(be)]).toEqual([2, 2, 1]);

    // another terminal's end changes nothing; the moved one's frees its place
    be.fake.emit("term-exit", { id: spec.term_id + 100, code: 0 });
    await palette("reopen last session");
    await settle();
    expect([$$(TestId.Terminal).length, ...opens(be)]).toEqual([2, 2, 1]);
    be.fake.emit("term-exit", { id: spec.term_id, code: 0 });
    await palette("reopen last session");
    await settle();
    expect([$$(TestId.Terminal).length, ...opens(be)]).toEqual([3, 3, 1]);
  });

  // The move settles once the new window has the keyboard; the moved terminal may end, or come
  // back, before that.
  test.each([
    // its terminal ended: nothing of it is open, it opens again
    ["ends", [3, 3, 1]],
    // ended, and the person connected the pane again: a pane of this window, open here
    ["ends and the pane connects again", [3, 3, 1]],
    // handed back: it is here once; after a lock the session before holds it once
    ["comes back", [3, 4, 2]],
  ])("a moved pane whose terminal %s before the move settles is counted as it is", async (what, want) => {
    LockPrefs.restoreLast = true;
    LockPrefs.closeOnLock = true;
    const be = backend({ sessions: [web], last: before });
    let unlocked = true;
    Object.assign(be.fake.handlers, { vault_status: () => ({ exists: true, unlocked }), vault_lock: () => ((unlocked = false), null) });
    await open();
    await vi.waitFor(() => expect($$(TestId.Terminal).length).toBe(3));
    // the main window keeps the keyboard until the new window takes it
    let held = true;
    const focus = vi.spyOn(document, "hasFocus").mockImplementation(() => held);
    try {
      $$(TestId.PaneDetach)[0].click();
      await vi.waitFor(() => expect(be.fake.called("detach_open")).toHaveLength(1));
      const [{ spec }] = be.fake.called("detach_open") as { spec: DetachSpec }[];
      await settle();
      if (what === "comes back") be.fake.emit("reattach", spec);
      else be.fake.emit("term-exit", { id: spec.term_id, code: 0 });
      await settle();
      if (what !== "ends") ($(TestId.TerminalReconnect) as HTMLElement | null)?.click();
      await settle();
      held = false;
      await vi.waitFor(() => expect($$(TestId.Terminal).length).toBe(what === "ends" ? 2 : 3), { timeout: 3000 });
      await new Promise((r) => setTimeout(r, 400));
      expect($$(TestId.Terminal).length).toBe(what === "ends" ? 2 : 3);
    } finally {
      focus.mockRestore();
    }
    if (what === "comes back") {
      await palette("lock vault");
      await vi.waitFor(() => expect($$(TestId.Terminal).length).toBe(0));
      unlocked = true;
      Object.assign(VaultInfo, { unlocked: true });
      await settle();
    }
    // no terminal a pane here shows was let go of
    const shown = $$(TestId.Terminal).map((t) => Number(t.dataset.termId));
    expect(be.fake.called("term_close").filter((a) => shown.includes((a as { id: number }).id))).toEqual([]);
    await palette("reopen last session");
    await settle();
    expect([$$(TestId.Terminal).length, ...opens(be)]).toEqual(want);
  });

  test("not restored, it opens the session before even after the window's own changes were stored, and only what is not open", async () => {
    const be = backend({ sessions: [web], last: before });
    await openWithShells(1);
    await vi.waitFor(() => expect(be.fake.called("layout_last_set").length).toBeGreaterThan(0), { timeout: 3000 });
    await palette("reopen last session");
    await settle();
    // the open local shell stands for the first tab: the split opens, made anew
    expect([$$(TestId.Terminal).length, ...opens(be)]).toEqual([3, 2, 1]);
    expect($$(TestId.TitleTab)).toHaveLength(3);
    await palette("reopen last session");
    await settle();
    expect([$$(TestId.Terminal).length, ...opens(be)]).toEqual([3, 2, 1]);
  });
});

describe("a dialog asked for over another", () => {
  const backdropOf = (id: TestId) => $(id)!.parentElement as HTMLElement;
  const z = (id: TestId) => Number(backdropOf(id).style.zIndex);
  const keysIn = (id: TestId) => $(id)!.contains(document.activeElement);
  const tunnelsButton = () => $$(TestId.SidebarTool).find((b) => b.dataset.tool === "tunnels") as HTMLElement;

  test.each<[string, () => void, TestId, () => void, TestId]>([
    ["Settings by its chord over Tunnels", () => tunnelsButton().click(), TestId.Tunnels, () => key(document.activeElement ?? document.body, "<", { ctrlKey: true, shiftKey: true, code: "Comma" }), TestId.Settings],
    ["Tunnels from the sidebar over Settings", () => key(document.body, "<", { ctrlKey: true, shiftKey: true, code: "Comma" }), TestId.Settings, () => tunnelsButton().click(), TestId.Tunnels],
  ])("%s: on top with the keys; Escape closes it alone and the keys go back to the one under it", async (_name, first, under, second, over) => {
    const be = backend();
    Object.assign(be.fake.handlers, { tunnel_list: () => [] });
    await open();
    await settle();
    first();
    await settle();
    await vi.waitFor(() => expect(keysIn(under)).toBe(true));
    second();
    await settle();
    await vi.waitFor(() => expect(keysIn(over)).toBe(true));
    expect(z(over)).toBeGreaterThan(z(under));
    key(document.activeElement!, "Escape");
    await settle();
    expect([!!$(over), !!$(under)]).toEqual([false, true]);
    await vi.waitFor(() => expect(keysIn(under)).toBe(true));
  });

  test("the menu's Help and Settings do not open behind the lock, and say why; nothing pops up after the unlock", async () => {
    const be = backend();
    let unlocked = false;
    Object.assign(be.fake.handlers, { vault_status: () => ({ exists: true, unlocked }), vault_unlock: () => ((unlocked = true), null) });
    await open();
    expect(VaultInfo.unlocked).toBe(false);
    for (const [event, page] of [["show-help", "shortcuts"], ["show-settings", "general"]] as const) {
      be.fake.emit(event, page);
      await settle();
      expect([$(TestId.Help), $(TestId.Settings)]).toEqual([null, null]);
      expect($(TestId.Toast)?.textContent).toContain("Unlock Zavik Deck first");
    }
    const field = $(TestId.VaultPassphrase) as HTMLInputElement;
    field.value = "correct horse";
    field.dispatchEvent(new Event("input", { bubbles: true }));
    $(TestId.VaultSubmit)!.click();
    await vi.waitFor(() => expect(VaultInfo.unlocked).toBe(true));
    await settle();
    expect([$(TestId.Help), $(TestId.Settings)]).toEqual([null, null]);
    be.fake.emit("show-help", "shortcuts");
    await settle();
    expect($(TestId.Help)).not.toBeNull();
  });
});

describe("settings and help", () => {
  test("an unknown section opens General; Custom starts from dracula under the app theme; contrast warns", async () => {
    backend();
    await open();
    key(document.body, ",", { ctrlKey: true });
    await settle();
    const current = () => $$(TestId.SettingsSection).find((b) => b.getAttribute("aria-current") === "page")?.dataset.section;
    expect(current()).toBe("general");
    $$(TestId.SettingsSection).find((b) => b.dataset.section === "terminal")!.click();
    await settle();
    // jsdom has no style sheet, so the app theme's colours read as none: check on a built-in scheme
    $$(TestId.SchemeButton).find((b) => b.dataset.scheme === "dracula")!.click();
    await settle();
    expect($(TestId.ContrastWarning)).toBeNull();
    TermPrefs.scheme = "app";
    $$(TestId.SchemeButton).find((b) => b.dataset.scheme === "custom")!.click();
    await settle();
    expect([TermPrefs.scheme, TermPrefs.custom?.background]).toEqual(["custom", SCHEMES[0].colors.background]);
    const pick = (k: string, v: string) => {
      const el = $$(TestId.ColourPicker).find((p) => p.dataset.key === k) as HTMLInputElement;
      el.value = v;
      el.dispatchEvent(new Event("change", { bubbles: true }));
    };
    pick("background", "#f0f0f0");
    pick("foreground", "#ffffff");
    await settle();
    expect($(TestId.ContrastWarning)?.textContent).toBe("The text colour is hard to read on this background (contrast 1.1:1).");
    // choosing it again keeps the edited colours
    $$(TestId.SchemeButton).find((b) => b.dataset.scheme === "nord")!.click();
    $$(TestId.SchemeButton).find((b) => b.dataset.scheme === "custom")!.click();
    await settle();
    expect(TermPrefs.custom?.background).toBe("#f0f0f0");

    const field = $(TestId.FontField) as HTMLInputElement;
    field.value = '"No Such Font"';
    field.dispatchEvent(new Event("input", { bubbles: true }));
    field.dispatchEvent(new Event("change", { bubbles: true }));
    await settle();
    expect([TermPrefs.fontName, field.value, !!$(TestId.FontWarning)]).toEqual(["No Such Font", "No Such Font", true]);
    key(document.body, "Escape");
    await settle();
    expect($(TestId.Settings)).toBeNull();
  });

  test("Change… in the transfers dialog opens Connections, whose limit buttons set the back end's limit", async () => {
    resetTransfers();
    localStorage.setItem("xferLimit", "2");
    let refuse = false;
    const be = backend();
    Object.assign(be.fake.handlers, {
      transfers_list: () => [],
      // the back end clamps, as the queue does
      transfers_set_limit: ({ limit }: { limit: number }) => {
        if (refuse) fail("the queue is gone");
        return Math.min(Math.max(limit, 1), 6);
      },
    });
    await open();
    await vi.waitFor(() => expect(TransferStore.limit).toBe(2));
    $(TestId.SidebarTransfers)!.click();
    await settle();
    [...$(TestId.TransfersPanel)!.querySelectorAll("button")].find((b) => b.textContent === "Change…")!.click();
    await settle();
    expect($(TestId.TransfersPanel)).toBeNull();
    const current = () => $$(TestId.SettingsSection).find((b) => b.getAttribute("aria-current") === "page")?.dataset.section;
    expect(current()).toBe("connections");
    expect($$(TestId.SettingsSection).map((b) => b.dataset.section)).toEqual(["general", "appearance", "terminal", "connections", "security", "remote"]);
    const pressed = () => $$(TestId.TransferLimit).filter((b) => b.getAttribute("aria-pressed") === "true").map((b) => b.dataset.limit);
    expect($$(TestId.TransferLimit).map((b) => b.dataset.limit)).toEqual(["1", "2", "3", "4", "5", "6"]);
    expect(pressed()).toEqual(["2"]);

    $$(TestId.TransferLimit).find((b) => b.dataset.limit === "5")!.click();
    await settle();
    expect(be.fake.called("transfers_set_limit").at(-1)).toEqual({ limit: 5 });
    expect([pressed(), localStorage.getItem("xferLimit")]).toEqual([["5"], "5"]);

    // a refused change keeps the old limit, shown and stored
    refuse = true;
    $$(TestId.TransferLimit).find((b) => b.dataset.limit === "1")!.click();
    await settle();
    expect([pressed(), localStorage.getItem("xferLimit"), TransferStore.limit]).toEqual([["5"], "5", 5]);

    // the home-screen switches of the same section write the dash options
    const boxes = [...$(TestId.Settings)!.querySelectorAll<HTMLInputElement>('input[type="checkbox"]')];
    expect(boxes.map((b) => b.checked)).toEqual([DashPrefs.status, DashPrefs.identify]);
    const identify = DashPrefs.identify;
    boxes[1].click();
    await settle();
    expect(DashPrefs.identify).toBe(!identify);
    expect(JSON.parse(localStorage.getItem("dash")!).identify).toBe(!identify);
  });

  test("help shows the release notes and the shortcut table", async () => {
    const be = backend();
    await open();
    be.fake.emit("show-help", "shortcuts");
    await settle();
    expect($(TestId.Help)?.textContent).toContain("Ctrl+Shift+D");
    $$(TestId.HelpTab).find((b) => b.dataset.section === "changelog")!.click();
    await settle();
    expect($(TestId.Help)?.querySelector("h3")?.textContent).toBe("1.0.31");
    $$(TestId.HelpTab).find((b) => b.dataset.section === "about")!.click();
    await settle();
    expect($(TestId.Help)?.querySelector("h3")?.textContent).toBe("Zavik Deck 1.0.31");
    // no symbols font is shipped, so none is credited
    expect($(TestId.Help)?.textContent).not.toMatch(/Nerd Font|symbols/i);
  });
});

describe("licences", () => {
  test("loaded when the page is first shown, searchable by name and licence, folded open one by one", async () => {
    const be = backend();
    await open();
    be.fake.emit("show-help", "changelog");
    await settle();
    $$(TestId.HelpTab).find((b) => b.dataset.section === "licenses")!.click();
    // The list is a module the page imports when the section first shows; on a loaded machine that
    // import takes longer than waitFor's one second.
    await vi.waitFor(() => expect($$(TestId.LicenceRow)).toHaveLength(3), { timeout: 10_000 });
    expect($(TestId.Help)?.textContent).toContain("Zavik Deck is built with 3 open-source packages.");
    const search = $(TestId.LicenceSearch) as HTMLInputElement;
    search.value = " mit ";
    search.dispatchEvent(new Event("input", { bubbles: true }));
    await settle();
    expect($$(TestId.LicenceRow).map((r) => r.querySelector("b")?.textContent)).toEqual(["svelte", "@xterm/xterm"]);
    search.value = "zzz";
    search.dispatchEvent(new Event("input", { bubbles: true }));
    await settle();
    expect($(TestId.Help)?.textContent).toContain("No package matches.");
  });
});

describe("window shortcuts", () => {
  test("Ctrl+4 with three tabs does nothing; Ctrl+W and Ctrl+K on Home are not the window's; Ctrl+1 goes Home; Ctrl+Page Down next tab", async () => {
    backend();
    await openWithShells(2);
    const selected = () => $$(TestId.TitleTab).findIndex((t) => t.getAttribute("aria-selected") === "true");
    expect(selected()).toBe(2);
    key(document.body, "4", { ctrlKey: true });
    await settle();
    expect(selected()).toBe(2);
    key(document.body, "1", { ctrlKey: true });
    await settle();
    expect(selected()).toBe(0);
    const w = new KeyboardEvent("keydown", { key: "w", ctrlKey: true, bubbles: true, cancelable: true });
    document.body.dispatchEvent(w);
    expect(w.defaultPrevented).toBe(false);
    key(document.body, "PageDown", { ctrlKey: true });
    await settle();
    expect(selected()).toBe(1);
    key(document.body, "w", { ctrlKey: true });
    await settle();
    expect($$(TestId.TitleTab)).toHaveLength(2);
  });
});

describe("keys inside a focused terminal", () => {
  // Each chord as a US keyboard sends it into the terminal's text area: what the program gets, and
  // what the window does.
  test("plain Control with a key reaches the program as its bytes; with Shift it is the window's", async () => {
    const b = backend();
    await openWithShells(2);
    const selected = () => $$(TestId.TitleTab).findIndex((t) => t.getAttribute("aria-selected") === "true");
    const terms = () => $$(TestId.Terminal);
    const ta = () => terms().at(-1)!.querySelector(".xterm-helper-textarea") as HTMLElement;
    ta().focus();
    const press = (k: string, keyCode: number, code: string, shift = false) => {
      const e = new KeyboardEvent("keydown", { key: k, code, keyCode, ctrlKey: true, shiftKey: shift, bubbles: true, cancelable: true });
      ta().dispatchEvent(e);
      return e;
    };
    const cases: [string, () => KeyboardEvent, string][] = [
      ["Control+Q: XON, emacs' quoted insert", () => press("q", 81, "KeyQ"), "\x11"],
      ["Control+_: undo in readline and emacs, nano's Go To Line", () => press("_", 189, "Minus", true), "\x1f"],
      ["Control+3: Escape", () => press("3", 51, "Digit3"), "\x1b"],
      ["Control+1", () => press("1", 49, "Digit1"), ""],
      ["Control+,", () => press(",", 188, "Comma"), ""],
    ];
    for (const [name, go, bytes] of cases) {
      const before = b.writes(8);
      const e = go();
      await settle();
      expect([b.writes(8).slice(before.length), e.defaultPrevented], name).toEqual([bytes, bytes !== ""]);
      expect([selected(), $(TestId.Settings), AppearancePrefs.fontSize], name).toEqual([2, null, 13]);
    }
    // Control+. and Control+; make no byte, and the web view never gets them (its emoji chooser
    // would take the keys typed next)
    for (const [k, keyCode, code] of [[".", 190, "Period"], [";", 186, "Semicolon"]] as const) {
      const before = b.writes(8);
      const e = press(k, keyCode, code);
      await settle();
      expect([b.writes(8).slice(before.length), e.defaultPrevented], k).toEqual(["", true]);
    }

    // the window's own forms, from the same terminal: nothing of them reaches the program
    const sent = b.writes(8);
    press("-", 189, "Minus");
    await settle();
    expect(AppearancePrefs.fontSize).toBe(12);
    press("+", 187, "Equal", true);
    await settle();
    expect(AppearancePrefs.fontSize).toBe(13);
    press("<", 188, "Comma", true);
    await settle();
    expect($(TestId.Settings)).not.toBeNull();
    press("<", 188, "Comma", true);
    await settle();
    expect($(TestId.Settings)).toBeNull();
    press("@", 50, "Digit2", true);
    await settle();
    expect(selected()).toBe(1);
    expect(b.writes(8)).toBe(sent);
  });
});

describe("sidebar foot, Home's display options, the file-name option", () => {
  test("Help & changelog opens help; the version line says synced only with sync set up; Display options opens Connections; Ctrl-click on files can be turned off", async () => {
    backend({ sessions: [web] });
    await open();
    SyncInfo.configured = false;
    await settle();
    expect($(TestId.SidebarVersion)?.textContent).toBe("Zavik Deck v1.0.31 · local vault");
    SyncInfo.configured = true;
    await settle();
    expect($(TestId.SidebarVersion)?.textContent).toBe("Zavik Deck v1.0.31 · synced");
    SyncInfo.configured = false;

    $(TestId.SidebarHelp)!.click();
    await settle();
    expect($$(TestId.HelpTab).find((b) => b.getAttribute("aria-selected") === "true")?.dataset.section).toBe("changelog");
    key(document.body, "Escape");
    await settle();
    expect($(TestId.Help)).toBeNull();

    $(TestId.HomeDisplayOptions)!.click();
    await settle();
    expect($$(TestId.SettingsSection).find((b) => b.getAttribute("aria-current") === "page")?.dataset.section).toBe("connections");
    $$(TestId.SettingsSection).find((b) => b.dataset.section === "terminal")!.click();
    await settle();
    const box = $(TestId.FileLinksOption) as HTMLInputElement;
    expect([box.checked, TermPrefs.fileLinks]).toEqual([true, true]);
    box.click();
    await settle();
    expect(TermPrefs.fileLinks).toBe(false);
  });
});

describe("the menu bar", () => {
  test("every menu text is translated in every language", () => {
    for (const table of [itTable, sq, ro]) expect(MENU_TEXTS.filter((t) => !table[t])).toEqual([]);
  });

  test("the menu follows the page's language; its window items act on the window", async () => {
    const be = backend();
    await open();
    const sent = () => be.fake.called("menu_texts").map((a) => (a as { texts: Record<string, string> }).texts);
    expect(sent().at(-1)).toMatchObject({ File: "File", Quit: "Quit", "About Zavik Deck": "About Zavik Deck" });
    setLanguage("it");
    await settle();
    expect(sent().at(-1)).toMatchObject({ Edit: "Modifica", Quit: "Esci", "Preferences…": "Preferenze…", "About Zavik Deck": "Informazioni su Zavik Deck" });
    setLanguage("auto");

    be.fake.emit("menu-action", "new-local");
    await settle();
    expect($$(TestId.TitleTab)).toHaveLength(2);
    be.fake.emit("menu-action", "font-bigger");
    await settle();
    expect(AppearancePrefs.fontSize).toBe(14);
    be.fake.emit("menu-action", "font-reset");
    await settle();
    expect(AppearancePrefs.fontSize).toBe(13);
  });
});
