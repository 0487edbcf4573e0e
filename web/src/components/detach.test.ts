// Detaching in the interface (jsdom, fake back end): the main window's detach action, the detached
// window's page with its hand-back, lock and activity, and the server load strip.
import { afterEach, beforeEach, describe, expect, onTestFinished, test, vi } from "vitest";
import { mount, unmount } from "svelte";
import MainWindow from "./views/MainWindow.svelte";
import DetachedWindow from "./views/DetachedWindow.svelte";
import ServerLoad from "./views/ServerLoad.svelte";
import { FakeBackend } from "../lib/testing/fakeBackend";
import { $, $$, cleanUp, settle } from "../lib/testing/dom";
import { freshStores } from "../lib/testing/stores";
import { VaultInfo } from "../lib/stores/vault.svelte";
import type { Channel } from "../lib/ipc/backend";
import type { DetachSpec, ServerStats } from "../lib/ipc/types";
import { TestId } from "../lib/testid";
import { answerConfirm, confirm } from "../lib/ui/confirm.svelte";
import { UpdateState } from "../lib/update/state.svelte";
import type { UpdateFound } from "../lib/ipc/types";
import { WidthLog, handOver } from "../lib/terminal/widths";
import { KEYS_WAIT_MS, LATE_KEYS_MS, keysLeft, moveOnAsked } from "../lib/terminal/moving";
import { __testing as bridge } from "../lib/bridge";
import { AppearancePrefs, FONT_DEFAULT, setFontSize } from "../lib/prefs/appearance.svelte";

let app: ReturnType<typeof mount> | undefined;

beforeEach(() => {
  freshStores();
  localStorage.clear();
});
afterEach(() => {
  if (app) unmount(app);
  app = undefined;
  vi.restoreAllMocks();
  cleanUp();
});

const BASE = {
  app_info: () => ({ name: "Zavik Deck", version: "1.0.31", platform: "linux", user: "u", sync_server: null }),
  session_list: () => [],
  group_list: () => [],
  settings_get: () => null,
  settings_put: () => true,
  term_write: () => null,
  term_resize: () => null,
  term_close: () => null,
};

// An unlocked back end whose terminal attach answers only once `attached` is called; `extra` adds to
// or replaces its commands. Each attach's channel goes to `channels`.
function heldBackend(extra: ConstructorParameters<typeof FakeBackend>[0] = {}) {
  const channels: Channel[] = [];
  let answer: () => void = () => {};
  const fake = new FakeBackend({
    ...BASE,
    vault_status: () => ({ exists: true, unlocked: true }),
    term_attach: ({ onData }) => {
      channels.push(onData);
      return new Promise<null>((r) => (answer = () => r(null)));
    },
    detach_keyboard_came: () => true,
    ...extra,
  });
  return { fake, channels, attached: () => answer() };
}

const SPEC: DetachSpec = { term_id: 7, title: "web-1", kind: "ssh", session_id: "s1", sftp: false, follow: true, env: "production", scheme: "" };

describe("detach from the main window", () => {
  test("the pane moves out with its spec and keeps its back-end terminal; a refusal keeps it here", async () => {
    let refuse = "";
    const fake = new FakeBackend({
      ...BASE,
      vault_status: () => ({ exists: true, unlocked: true }),
      term_open_local: () => 7,
      detach_open: () => {
        if (refuse) throw new Error(refuse);
        return null;
      },
    });
    app = mount(MainWindow, { target: document.body });
    await settle();
    $$(TestId.NewLocalShell)[0].click();
    await settle();
    await vi.waitFor(() => expect($$(TestId.PaneDetach).length).toBe(1));
    // a lone terminal's tools sit in its head, above its rows, never over them
    for (const tool of [TestId.PaneDetach, TestId.PaneSplitRight, TestId.PaneSplitDown]) {
      const head = $(tool)!.closest(".pane-head");
      expect(head).not.toBeNull();
      expect(head!.contains($(TestId.Terminal))).toBe(false);
    }

    refuse = "a window labelled detached-7 already exists";
    $$(TestId.PaneDetach)[0].click();
    await settle();
    expect($(TestId.Confirm)?.textContent).toContain("Could not open a new window");
    expect($(TestId.Confirm)?.textContent).toContain(refuse);
    expect($$(TestId.Terminal).length).toBe(1);
    $(TestId.ConfirmOk)!.click();

    refuse = "";
    $$(TestId.PaneDetach)[0].click();
    await settle();
    expect(fake.called("detach_open").at(-1)).toEqual({
      spec: { term_id: 7, title: "Local shell", kind: "local", session_id: null, sftp: false, follow: false, env: "", scheme: "" },
    });
    await vi.waitFor(() => expect($$(TestId.Terminal)).toEqual([]));
    expect(fake.called("term_close")).toEqual([]);

    // Handed back: a new tab that attaches to the same terminal.
    fake.emit("reattach", { ...SPEC, term_id: 7, kind: "local", title: "Local shell" });
    await settle();
    await vi.waitFor(() => expect(fake.called("term_attach").map((a) => (a as { id: number }).id)).toEqual([7]));
    expect(fake.called("term_open_local").length).toBe(1);
  });
  test("the pane lets go of its terminal first: it hands over what its widget took in, answers nothing after, and keeps the keys until the new window has the keyboard", async () => {
    const opened: Channel[] = [];
    const fake = new FakeBackend({
      ...BASE,
      vault_status: () => ({ exists: true, unlocked: true }),
      term_open_local: ({ onData }: { onData: Channel }) => {
        opened.push(onData);
        return 7;
      },
      detach_open: () => {
        // what the program sends while the new window opens reaches this page too late
        opened[0].receive(new TextEncoder().encode("\x1b[c"));
        return null;
      },
    });
    app = mount(MainWindow, { target: document.body });
    await settle();
    $$(TestId.NewLocalShell)[0].click();
    await vi.waitFor(() => expect(opened.length).toBe(1));
    const writes = () => fake.called("term_write").map((a) => (a as { data: string }).data);
    opened[0].receive(new TextEncoder().encode("$ tput\x1b[c\r\n$ "));
    await vi.waitFor(() => expect(writes()).toContain("\x1b[?1;2c"));
    const before = writes().length;
    await vi.waitFor(() => expect($$(TestId.PaneDetach).length).toBe(1));
    // this window has the keyboard until the new one takes it
    const focused = vi.spyOn(document, "hasFocus").mockReturnValue(true);
    $$(TestId.PaneDetach)[0].click();
    await vi.waitFor(() => expect(localStorage.getItem("terminalWidths")).not.toBeNull());
    opened[0].receive(new TextEncoder().encode("\x1b[c"));
    await settle();
    const stored = JSON.parse(localStorage.getItem("terminalWidths") ?? "{}")["7"];
    // taken in: the first output, and what came before the detach; the rest is the new window's
    expect(stored.seen).toBe("$ tput\x1b[c\r\n$ ".length + 3);
    expect(writes().length).toBe(before + 1);

    // Meanwhile the pane keeps the keyboard, and what is typed goes to the terminal that moves;
    // another tab's terminal is not given the keyboard.
    const area = $(TestId.Terminal)!.querySelector(".xterm-helper-textarea") as HTMLElement;
    expect(document.activeElement).toBe(area);
    area.dispatchEvent(new KeyboardEvent("keydown", { key: "Enter", keyCode: 13, bubbles: true, cancelable: true }));
    await settle();
    expect(writes().slice(before + 1)).toEqual(["\r"]);
    expect($$(TestId.Terminal).length).toBe(1);
    expect(localStorage.getItem("terminalKeysLeft")).toBeNull();

    // The new window took the keyboard: the pane goes, and says it took its last key.
    focused.mockReturnValue(false);
    window.dispatchEvent(new Event("blur"));
    await vi.waitFor(() => expect($$(TestId.Terminal)).toEqual([]));
    expect(JSON.parse(localStorage.getItem("terminalKeysLeft") ?? "{}")["7"]?.move).toBe(stored.move);
    expect(stored.move).toMatch(/^[0-9a-f]{16}$/);
  });

  test("a terminal that ends while its pane moves out lets the pane go at once, though this window keeps the keyboard", async () => {
    const fake = new FakeBackend({ ...BASE, vault_status: () => ({ exists: true, unlocked: true }), term_open_local: () => 7, detach_open: () => null });
    app = mount(MainWindow, { target: document.body });
    await settle();
    $$(TestId.NewLocalShell)[0].click();
    await vi.waitFor(() => expect($$(TestId.PaneDetach).length).toBe(1));
    vi.spyOn(document, "hasFocus").mockReturnValue(true);
    $$(TestId.PaneDetach)[0].click();
    await vi.waitFor(() => expect(localStorage.getItem("terminalWidths")).not.toBeNull());
    await new Promise((r) => setTimeout(r, 300));
    expect($$(TestId.Terminal).length).toBe(1);
    fake.emit("term-exit", { id: 7, code: 0 });
    await vi.waitFor(() => expect($$(TestId.Terminal)).toEqual([]), { timeout: 1_000 });
  });

  // The keys typed while a pane moves out are its terminal's, as in the window it moves to, where
  // there is no pane to close.
  test("Close pane pressed while the pane moves out closes nothing, and the keys after it go to that terminal", async () => {
    let next = 7;
    const fake = new FakeBackend({ ...BASE, vault_status: () => ({ exists: true, unlocked: true }), term_open_local: () => next++, detach_open: () => null });
    app = mount(MainWindow, { target: document.body });
    await settle();
    $$(TestId.NewLocalShell)[0].click();
    await vi.waitFor(() => expect($$(TestId.PaneDetach).length).toBe(1));
    $$(TestId.NewLocalShell)[0].click();
    await vi.waitFor(() => expect($$(TestId.PaneDetach).length).toBe(2));
    vi.spyOn(document, "hasFocus").mockReturnValue(true);
    const moving = $$(TestId.Terminal).find((t) => t.dataset.termId === "8")!;
    const area = moving.querySelector(".xterm-helper-textarea") as HTMLElement;
    await vi.waitFor(() => expect(document.activeElement).toBe(area));
    moving.closest("section")!.querySelector<HTMLElement>(`[data-testid="${TestId.PaneDetach}"]`)!.click();
    await vi.waitFor(() => expect(localStorage.getItem("terminalWidths")).not.toBeNull());
    const press = (key: string, ctrl: boolean) =>
      area.dispatchEvent(new KeyboardEvent("keydown", { key, code: `Key${key.toUpperCase()}`, keyCode: key.toUpperCase().charCodeAt(0), ctrlKey: ctrl, shiftKey: ctrl, bubbles: true, cancelable: true }));
    press("W", true);
    press("x", false);
    await settle();
    expect(fake.called("term_close")).toEqual([]);
    expect($$(TestId.Terminal).map((t) => t.dataset.termId)).toContain("8");
    expect(document.activeElement).toBe(area);
    expect(fake.called("term_write").filter((w) => (w as { data: string }).data === "x")).toEqual([{ id: 8, data: "x" }]);
  });

  // The back end sees the desktop's keyboard and presses only: a field or dialog taking the page's
  // focus while the pane moves out is the page's to tell, so that the new window leaves the keys here.
  test.each([
    ["the palette opened with its key", true, false, 7],
    ["the palette opened and closed with keys", true, true, 17],
    ["the keys stay on the terminal", false, false, 27],
  ])("keys that went elsewhere in the page while the pane moves out are told to the back end: %s", async (_name, palette, closed, id) => {
    const fake = new FakeBackend({
      ...BASE,
      vault_status: () => ({ exists: true, unlocked: true }),
      term_open_local: () => id,
      detach_open: () => null,
      detach_keys_elsewhere: () => null,
    });
    app = mount(MainWindow, { target: document.body });
    await settle();
    $$(TestId.NewLocalShell)[0].click();
    await vi.waitFor(() => expect($$(TestId.PaneDetach).length).toBe(1));
    vi.spyOn(document, "hasFocus").mockReturnValue(true);
    // (jsdom lays nothing out: the palette gives the keys back to what is shown)
    vi.spyOn(HTMLElement.prototype, "getClientRects").mockImplementation(function (this: HTMLElement) {
      return (this.isConnected ? [{}] : []) as unknown as DOMRectList;
    });
    const area = $(TestId.Terminal)!.querySelector(".xterm-helper-textarea") as HTMLElement;
    await vi.waitFor(() => expect(document.activeElement).toBe(area));
    $$(TestId.PaneDetach)[0].click();
    await vi.waitFor(() => expect(localStorage.getItem("terminalWidths")).not.toBeNull());
    if (palette) area.dispatchEvent(new KeyboardEvent("keydown", { key: "P", code: "KeyP", keyCode: 80, ctrlKey: true, shiftKey: true, bubbles: true, cancelable: true }));
    await settle();
    await new Promise((r) => setTimeout(r, 100));
    expect(!!$(TestId.PaletteInput)).toBe(palette);
    if (closed) {
      $(TestId.PaletteInput)!.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape", code: "Escape", keyCode: 27, bubbles: true, cancelable: true }));
      await settle();
      await vi.waitFor(() => expect(document.activeElement).toBe(area));
      await new Promise((r) => setTimeout(r, 100));
    }
    // (a move an earlier test left pending may speak for its own terminal, which is not this one)
    const said = fake.called("detach_keys_elsewhere").filter((a) => (a as { id: number }).id === id);
    expect(said).toEqual([...(palette ? [{ id, elsewhere: true }] : []), ...(closed ? [{ id, elsewhere: false }] : [])]);
  });

  // The same in the main window: its lock makes the window inert, the menu shows above it.
  test("a terminal's menu left open as the vault locks writes nothing to the terminal", async () => {
    const fake = new FakeBackend({ ...BASE, vault_status: () => ({ exists: true, unlocked: true }), term_open_local: () => 7, paste_text: () => "whoami" });
    app = mount(MainWindow, { target: document.body });
    await settle();
    $$(TestId.NewLocalShell)[0].click();
    await vi.waitFor(() => expect($(TestId.Terminal)?.dataset.state).toBe("connected"));
    $(TestId.Terminal)!.querySelector(".term")!.dispatchEvent(new MouseEvent("contextmenu", { clientX: 20, clientY: 20, bubbles: true, cancelable: true }));
    await vi.waitFor(() => expect($(TestId.PopupMenu)).not.toBeNull());
    VaultInfo.unlocked = false;
    await settle();
    $$(TestId.PopupMenuItem).find((b) => b.textContent === "Paste")?.click();
    await settle();
    await new Promise((r) => setTimeout(r, 100));
    expect(fake.called("term_write")).toEqual([]);
  });

  // A question left open as the vault locks (the MultiExec paste question) is answered no: its
  // yes over the lock screen would act for whoever sits there.
  test("a question left open as the vault locks is answered no", async () => {
    new FakeBackend({ ...BASE, vault_status: () => ({ exists: true, unlocked: true }) });
    app = mount(MainWindow, { target: document.body });
    await vi.waitFor(() => expect(VaultInfo.unlocked).toBe(true));
    const answer = confirm({ title: "Paste 2 lines into 3 terminals?" });
    await settle();
    expect($(TestId.Confirm)).not.toBeNull();
    VaultInfo.unlocked = false;
    await settle();
    expect(await answer).toBe(false);
    expect($(TestId.ConfirmOk)).toBeNull();
  });

  // Reattach clicked while a question waits here (a code asked for by another connection): the
  // terminal takes the keys over it only when the keyboard came with it; a person who stayed in a
  // third window comes back to the question, and what they type answers it.
  test.each([
    ["came with the terminal", true],
    ["stayed in another window", false],
  ])("a terminal brought back over a question left open, the keyboard %s", async (_n, came) => {
    handOver(7, undefined, 0, "m0ve");
    keysLeft(7, "m0ve");
    const { fake, channels, attached } = heldBackend({ detach_keyboard_came: () => came });
    app = mount(MainWindow, { target: document.body });
    await vi.waitFor(() => expect(VaultInfo.unlocked).toBe(true));
    void confirm({ title: "Close “web-2”?", danger: true, okLabel: "Close" });
    await settle();
    const question = $(TestId.Confirm)!;
    await vi.waitFor(() => expect(question.contains(document.activeElement)).toBe(true));
    vi.spyOn(document, "hasFocus").mockReturnValue(false);
    fake.emit("reattach", { ...SPEC, kind: "local", title: "Local shell" });
    await vi.waitFor(() => expect(channels.length).toBe(1));
    attached();
    bridge.markChannel(channels[0].id, { before: 0, unsent: 0 });
    await vi.waitFor(() => expect($(TestId.Terminal)?.dataset.state).toBe("connected"));
    await settle();
    await new Promise((r) => setTimeout(r, 50));
    const area = $(TestId.Terminal)!.querySelector(".xterm-helper-textarea");
    expect([document.activeElement === area, question.contains(document.activeElement)]).toEqual([came, !came]);
    expect(fake.called("detach_keyboard_came")).toEqual([{ id: 7 }]);
    $(TestId.ConfirmCancel)!.click();
    await vi.waitFor(() => expect($(TestId.Confirm)).toBeNull());
  });

  // The person works in a detached window, a question left open here; Reattach brings the terminal
  // over it with the keyboard. What they type on is the terminal's, Escape too (a program's key).
  test.each([
    [
      "a question",
      () => {
        void confirm({ title: "Close “web-2”?", danger: true, okLabel: "Close" });
        onTestFinished(() => answerConfirm(false));
      },
      TestId.Confirm,
    ],
    [
      "the update offer",
      () => {
        const found: UpdateFound = { version: "1.0.32", current: "1.0.31", notes: "", date: "2026-12-01" };
        Object.assign(UpdateState, { found, open: true });
        onTestFinished(() => void Object.assign(UpdateState, { found: null, open: false }));
      },
      TestId.UpdateDialog,
    ],
  ])("Escape typed into a terminal brought back over %s left open reaches the terminal; the dialog stays", async (_n, open, shown) => {
    handOver(7, undefined, 0, "m0ve");
    keysLeft(7, "m0ve");
    const { fake, channels, attached } = heldBackend();
    app = mount(MainWindow, { target: document.body });
    await vi.waitFor(() => expect(VaultInfo.unlocked).toBe(true));
    open();
    await settle();
    expect($(shown)).not.toBeNull();
    const focused = vi.spyOn(document, "hasFocus").mockReturnValue(false);
    fake.emit("reattach", { ...SPEC, kind: "local", title: "Local shell" });
    await vi.waitFor(() => expect(channels.length).toBe(1));
    attached();
    bridge.markChannel(channels[0].id, { before: 0, unsent: 0 });
    const area = $(TestId.Terminal)!.querySelector(".xterm-helper-textarea") as HTMLElement;
    await vi.waitFor(() => expect(document.activeElement).toBe(area));
    focused.mockReturnValue(true);
    const writes = () => fake.called("term_write").map((a) => (a as { data: string }).data).join("");
    for (const [key, keyCode] of [["i", 73], ["Escape", 27], ["u", 85]] as const)
      area.dispatchEvent(new KeyboardEvent("keydown", { key, code: key.length === 1 ? `Key${key.toUpperCase()}` : key, keyCode, bubbles: true, cancelable: true }));
    await vi.waitFor(() => expect(writes()).toContain("u"), { timeout: KEYS_WAIT_MS + 1000 });
    expect([writes(), !!$(shown)]).toEqual(["i\x1bu", true]);
  });

  // The terminal brought back over Settings left open had the keys; a lock and unlock between
  // (an idle lock, the person away a minute) gives them back to it, not to the dialog behind.
  test("after a lock and unlock, a terminal brought back over a dialog left open has the keys again", async () => {
    handOver(7, undefined, 0, "m0ve");
    keysLeft(7, "m0ve");
    const { fake, channels, attached } = heldBackend();
    app = mount(MainWindow, { target: document.body });
    await vi.waitFor(() => expect(VaultInfo.unlocked).toBe(true));
    $(TestId.SettingsButton)!.click();
    await vi.waitFor(() => expect($(TestId.Settings)).not.toBeNull());
    const focused = vi.spyOn(document, "hasFocus").mockReturnValue(false);
    fake.emit("reattach", { ...SPEC, kind: "local", title: "Local shell" });
    await vi.waitFor(() => expect(channels.length).toBe(1));
    attached();
    bridge.markChannel(channels[0].id, { before: 0, unsent: 0 });
    const area = $(TestId.Terminal)!.querySelector(".xterm-helper-textarea") as HTMLElement;
    await vi.waitFor(() => expect(document.activeElement).toBe(area));
    focused.mockReturnValue(true);
    // (jsdom lays nothing out: everything attached counts as shown)
    vi.spyOn(HTMLElement.prototype, "getClientRects").mockImplementation(function (this: HTMLElement) {
      return (this.isConnected ? [{}] : []) as unknown as DOMRectList;
    });
    VaultInfo.unlocked = false;
    await settle();
    VaultInfo.unlocked = true;
    await settle();
    await new Promise((r) => setTimeout(r, 50));
    const at = document.activeElement as HTMLElement | null;
    expect([!!$(TestId.Settings), at === area ? "terminal" : `${at?.tagName} ${at?.dataset.testid ?? ""}`]).toEqual([true, "terminal"]);
  });

  // Detach asked for while a terminal comes back (in the window it leaves, or here before its
  // attach answered): it moves out again, once the keys typed for it meanwhile are written.
  test.each([
    ["in the window it left", "there"],
    ["here, before its attach answered", "here"],
  ])("a terminal asked to move out again %s goes, after the keys typed for it", async (_n, where) => {
    handOver(7, undefined, 0, "m0ve");
    const { fake, channels, attached } = heldBackend({ detach_open: () => null });
    app = mount(MainWindow, { target: document.body });
    await settle();
    fake.emit("reattach", { ...SPEC, kind: "local", title: "Local shell" });
    await vi.waitFor(() => expect(channels.length).toBe(1));
    const area = $(TestId.Terminal)!.querySelector(".xterm-helper-textarea") as HTMLElement;
    const press = (key: string, ctrl = false) =>
      area.dispatchEvent(new KeyboardEvent("keydown", { key, code: `Key${key.toUpperCase()}`, keyCode: key.toUpperCase().charCodeAt(0), ctrlKey: ctrl, shiftKey: ctrl, bubbles: true, cancelable: true }));
    press("l");
    press("s");
    if (where === "there") moveOnAsked(7, "m0ve");
    else press("E", true);
    press("x");
    await settle();
    expect(fake.called("detach_open")).toEqual([]);
    attached();
    bridge.markChannel(channels[0].id, { before: 0, unsent: 0 });
    keysLeft(7, "m0ve");
    await vi.waitFor(() => expect(fake.called("detach_open").length).toBe(1));
    expect(fake.called("detach_open")[0]).toMatchObject({ spec: { term_id: 7 } });
    const order = fake.calls.filter((c) => c.cmd === "term_write" || c.cmd === "detach_open").map((c) => (c.cmd === "term_write" ? (c.args as { data: string }).data : c.cmd));
    expect(order).toEqual(["lsx", "detach_open"]);
    // the new window takes the keyboard, and the move ends
    vi.spyOn(document, "hasFocus").mockReturnValue(false);
    window.dispatchEvent(new Event("blur"));
    await vi.waitFor(() => expect($$(TestId.Terminal)).toEqual([]), { timeout: 5000 });
  });
});

describe("start-up lines handed to the window a terminal moves to", () => {
  // The pane hands its waiting lines over as the move begins; the new window types them once a
  // prompt shows there. This window must not type them too, or they run twice.
  test("are not typed by the window the terminal leaves, while the new one opens", async () => {
    const opened: Channel[] = [];
    let windowOpen: () => void = () => {};
    const fake = new FakeBackend({
      ...BASE,
      vault_status: () => ({ exists: true, unlocked: true }),
      session_list: () => [{ id: "s1", name: "web-1", kind: "ssh", host: "h", port: 22, user: "root", sftp: false, follow: false, startup: "make deploy" }],
      layout_last_get: () => null,
      layout_last_set: () => null,
      layout_list: () => [],
      macro_list: () => [],
      menu_texts: () => null,
      term_open_ssh: ({ onData }: { onData: Channel }) => {
        opened.push(onData);
        return 7;
      },
      detach_open: () => new Promise<null>((r) => (windowOpen = () => r(null))),
    });
    app = mount(MainWindow, { target: document.body });
    await vi.waitFor(() => expect($$(TestId.SidebarRow).length).toBe(1));
    $$(TestId.SidebarRow)[0].dispatchEvent(new MouseEvent("dblclick", { bubbles: true }));
    await vi.waitFor(() => expect(opened.length).toBe(1));
    const writes = () => fake.called("term_write").map((a) => (a as { data: string }).data).join("");
    opened[0].receive(new TextEncoder().encode("Last login: Fri Dec 18 from 10.0.0.2\r\n"));
    await vi.waitFor(() => expect($$(TestId.PaneDetach).length).toBe(1));
    $$(TestId.PaneDetach)[0].click();
    await vi.waitFor(() => expect(fake.called("detach_open").length).toBe(1));
    expect(localStorage.getItem("zdLines.7")).toContain("make deploy");
    // the shell's prompt comes while the new window opens
    opened[0].receive(new TextEncoder().encode("root@web-1:~# "));
    await new Promise((r) => setTimeout(r, 1_500));
    // the new window has the keyboard once open
    vi.spyOn(document, "hasFocus").mockReturnValue(false);
    windowOpen();
    await settle();
    const typed = writes();
    // the move ends here: the pane goes
    await vi.waitFor(() => expect($$(TestId.Terminal)).toEqual([]), { timeout: 10_000 });
    expect(typed).not.toContain("make deploy");
  }, 20_000);

  test("wait again in the window the terminal stays in, where the new one did not open, and go once", async () => {
    const opened: Channel[] = [];
    const fake = new FakeBackend({
      ...BASE,
      vault_status: () => ({ exists: true, unlocked: true }),
      session_list: () => [{ id: "s1", name: "web-1", kind: "ssh", host: "h", port: 22, user: "root", sftp: false, follow: false, startup: "make deploy" }],
      layout_last_get: () => null,
      layout_last_set: () => null,
      layout_list: () => [],
      macro_list: () => [],
      menu_texts: () => null,
      term_open_ssh: ({ onData }: { onData: Channel }) => {
        opened.push(onData);
        return 7;
      },
      detach_open: () => {
        throw new Error("no display");
      },
    });
    app = mount(MainWindow, { target: document.body });
    await vi.waitFor(() => expect($$(TestId.SidebarRow).length).toBe(1));
    $$(TestId.SidebarRow)[0].dispatchEvent(new MouseEvent("dblclick", { bubbles: true }));
    await vi.waitFor(() => expect(opened.length).toBe(1));
    const writes = () => fake.called("term_write").map((a) => (a as { data: string }).data).join("");
    opened[0].receive(new TextEncoder().encode("Last login: Fri Dec 18 from 10.0.0.2\r\n"));
    await vi.waitFor(() => expect($$(TestId.PaneDetach).length).toBe(1));
    $$(TestId.PaneDetach)[0].click();
    await vi.waitFor(() => expect($(TestId.Confirm)?.textContent).toContain("Could not open a new window"));
    expect(localStorage.getItem("zdLines.7")).toBeNull();
    opened[0].receive(new TextEncoder().encode("root@web-1:~# "));
    await vi.waitFor(() => expect(writes()).toContain("make deploy\r"), { timeout: 5_000 });
    await new Promise((r) => setTimeout(r, 1_000));
    expect(writes().split("make deploy").length).toBe(2);
    $(TestId.ConfirmOk)!.click();
    await vi.waitFor(() => expect($(TestId.Confirm)).toBeNull());
  }, 20_000);
});

describe("the detached window", () => {
  function detached(unlocked: { now: boolean }) {
    const channels: Channel[] = [];
    const fake = new FakeBackend({
      ...BASE,
      vault_status: () => ({ exists: true, unlocked: unlocked.now }),
      term_attach: ({ onData }) => {
        channels.push(onData);
        return null;
      },
      detach_keyboard_came: () => true,
      detach_release: () => null,
      event_emit: () => null,
    });
    return { fake, channels };
  }

  // A detached window with its file panel, unlocked, whose attach answers only once `answer` is
  // called; `extra` replaces commands of its back end.
  async function heldAttach(extra: ConstructorParameters<typeof FakeBackend>[0] = {}) {
    const { fake, channels, attached } = heldBackend({
      sftp_list: ({ path }) => ({ path: path ?? "/root", entries: [] }),
      transfers_list: () => [],
      detach_release: () => null,
      event_emit: () => null,
      ...extra,
    });
    app = mount(DetachedWindow, { target: document.body, props: { spec: { ...SPEC, sftp: true } } });
    await settle();
    await vi.waitFor(() => expect(channels.length).toBe(1));
    return { fake, channels, answer: attached };
  }

  // The scrollback the other window kept, replayed into the terminal's channel.
  function replayInto(channel: Channel, replay: string) {
    channel.receive(new TextEncoder().encode(replay));
    bridge.markChannel(channel.id, { before: replay.length, unsent: 0 });
  }

  test("attaches, reports activity at most every 4 s, and hands the terminal back before it closes", async () => {
    const close = vi.spyOn(window, "close").mockImplementation(() => {});
    handOver(7, undefined); // as the main window does before it opens this one
    const { fake, channels } = detached({ now: true });
    app = mount(DetachedWindow, { target: document.body, props: { spec: SPEC } });
    await settle();
    await vi.waitFor(() => expect(fake.called("term_attach")).toEqual([{ id: 7, onData: channels[0] }]));
    bridge.markChannel(channels[0].id, { before: 0, unsent: 0 });
    expect($(TestId.DetachedWindow)?.textContent).toContain("web-1");
    expect(fake.called("term_open_ssh")).toEqual([]);

    for (let i = 0; i < 5; i++) window.dispatchEvent(new KeyboardEvent("keydown", { key: "a" }));
    await settle();
    expect(fake.called("event_emit")).toEqual([{ event: "user-activity", payload: null }]);

    // the window stays, with the keyboard, until the main window has taken it
    const focused = vi.spyOn(document, "hasFocus").mockReturnValue(true);
    $(TestId.DetachedReattach)!.focus();
    $(TestId.DetachedReattach)!.click();
    await vi.waitFor(() => expect(fake.called("event_emit").at(-1)).toEqual({ event: "reattach", payload: SPEC }));
    // keys typed on are the terminal's, not the button's
    expect(document.activeElement).toBe(document.querySelector(".xterm-helper-textarea"));
    await new Promise((r) => setTimeout(r, 100));
    expect(close).not.toHaveBeenCalled();
    expect(localStorage.getItem("terminalKeysLeft")).toBeNull();
    // Control+Shift+E now means the terminal on its way back: the main window moves it out again
    const shortcut = new KeyboardEvent("keydown", { key: "E", code: "KeyE", keyCode: 69, ctrlKey: true, shiftKey: true, bubbles: true, cancelable: true });
    document.activeElement!.dispatchEvent(shortcut);
    expect(shortcut.defaultPrevented).toBe(true);
    expect($(TestId.DetachedNote)).toBeNull();
    focused.mockReturnValue(false);
    window.dispatchEvent(new Event("blur"));
    await vi.waitFor(() => expect(close).toHaveBeenCalled());
    const move = JSON.parse(localStorage.getItem("terminalWidths") ?? "{}")["7"]?.move;
    expect(JSON.parse(localStorage.getItem("terminalKeysLeft") ?? "{}")["7"]?.move).toBe(move);
    expect(JSON.parse(localStorage.getItem("terminalMovesOn") ?? "{}")["7"]?.move).toBe(move);
    const order = fake.calls.map((c) => c.cmd).filter((c) => c === "detach_release" || c === "event_emit");
    expect(order.slice(-2)).toEqual(["detach_release", "event_emit"]);
    expect(fake.called("detach_release")).toEqual([{ id: 7 }]);
    expect(fake.called("event_emit").at(-1)).toEqual({ event: "reattach", payload: SPEC });
    expect(close).toHaveBeenCalledTimes(1);
  });

  // Refused (the main window was closed: nobody would take the terminal), the window keeps it and
  // says why: closing itself would end the terminal the person asked to keep.
  test("a hand-back the back end refuses keeps the terminal here and says why", async () => {
    const close = vi.spyOn(window, "close").mockImplementation(() => {});
    handOver(7, undefined);
    const { fake, channels } = detached({ now: true });
    const why = "the main window is closed: the terminal stays in this window";
    fake.handlers.detach_release = () => {
      throw new Error(why);
    };
    app = mount(DetachedWindow, { target: document.body, props: { spec: SPEC } });
    await settle();
    await vi.waitFor(() => expect(channels.length).toBe(1));
    bridge.markChannel(channels[0].id, { before: 0, unsent: 0 });
    await vi.waitFor(() => expect($(TestId.Terminal)?.dataset.state).toBe("connected"));
    vi.spyOn(document, "hasFocus").mockReturnValue(false);
    $(TestId.DetachedReattach)!.click();
    await vi.waitFor(() => expect($(TestId.DetachedNote)?.textContent).toBe(why));
    await new Promise((r) => setTimeout(r, LATE_KEYS_MS + 200));
    expect(close).not.toHaveBeenCalled();
    expect(fake.called("event_emit").filter((e) => (e as { event: string }).event === "reattach")).toEqual([]);
    // the terminal is still this window's
    const area = document.querySelector(".xterm-helper-textarea") as HTMLElement;
    area.dispatchEvent(new KeyboardEvent("keydown", { key: "a", code: "KeyA", keyCode: 65, bubbles: true, cancelable: true }));
    await vi.waitFor(() => expect(fake.called("term_write").map((a) => (a as { data: string }).data).join("")).toBe("a"));
    // and Reattach is asked again once the back end takes it
    fake.handlers.detach_release = () => null;
    $(TestId.DetachedReattach)!.click();
    await vi.waitFor(() => expect(fake.called("event_emit").at(-1)).toEqual({ event: "reattach", payload: SPEC }));
    await vi.waitFor(() => expect(close).toHaveBeenCalled());
  });

  test("a folder report of the hook in the replay is read with the secret the other window kept, before the attach answers", async () => {
    const secret = "5ec7e75ec7e75ec7e75ec7e75ec7e75e";
    localStorage.setItem("zdMarks.7", secret); // kept by the window the hook went in from
    localStorage.setItem("zdHost.7", "box"); // and the host of its server, which its reports named
    handOver(7, undefined);
    const { fake, channels, answer } = await heldAttach();
    const replay = `\x1b]7;file://box/srv/caf%C3%A9%20%FF?zd=${secret}\x07\x1b]133;A;zd=${secret}\x07root@box:/srv# `;
    replayInto(channels[0], replay);
    await settle();
    answer();
    await vi.waitFor(() => expect($(TestId.SftpBrowser)?.dataset.path).toBe("/srv/café \u{10FFFF}"));
    expect($(TestId.SftpFollowUnread)).toBeNull();
    expect(fake.called("term_open_ssh")).toEqual([]);
  });

  test("a folder report in the replay that is not the hook's moves nothing: it may come from before Follow was ticked", async () => {
    handOver(7, undefined);
    const listed: (string | null)[] = [];
    const { channels, answer } = await heldAttach({
      sftp_list: ({ path }) => (listed.push(path), { path: path ?? "/root", entries: [] }),
    });
    // `cat` of a file holding a report, in the window the terminal came from
    const replay = "$ cat notes\r\n\x1b]7;file://box/etc\x07\r\n$ ";
    replayInto(channels[0], replay);
    await settle();
    answer();
    await settle();
    await vi.waitFor(() => expect($(TestId.SftpBrowser)?.dataset.path).toBe("/root"));
    await new Promise((r) => setTimeout(r, 300));
    expect($(TestId.SftpBrowser)?.dataset.path).toBe("/root");
    expect(listed).not.toContain("/etc");
  });

  // The new window has no record of the connection's start folder: only what is handed to it.
  test("a start folder no line names for every shell, handed over, is named where the window says to change to it", async () => {
    localStorage.setItem("zdLines.7", JSON.stringify({ lines: [{ text: "", shell: true, hooked: " cd $'/srv/a\\tb'\r", dir: "/srv/a\tb" }, { text: "make\r", shell: false }], ended: true }));
    handOver(7, undefined);
    const { channels, answer } = await heldAttach();
    replayInto(channels[0], "$ ");
    await settle();
    answer();
    await vi.waitFor(() => expect($(TestId.TerminalHeld)?.textContent).toContain("was not typed"));
    expect($(TestId.TerminalHeld)!.textContent).toContain("/srv/a\\x09b");
  });

  // A host name in a report is any program's text (`cat` of a file), or the server's.
  test("a folder report naming another host cannot end the quote its host is shown in", async () => {
    localStorage.setItem("zdHost.7", "box");
    handOver(7, undefined);
    const { channels, answer } = await heldAttach();
    replayInto(channels[0], "$ ");
    await settle();
    answer();
    await settle();
    const host = "inner”, which is this connection’s own server: the panel follows it. Nothing to do. “x";
    channels[0].receive(new TextEncoder().encode(`cat notes\r\n\x1b]7;file://${host}/etc\x07\r\n$ `));
    await vi.waitFor(() => expect($(TestId.SftpFollowOffer)).not.toBeNull());
    const text = $(TestId.SftpFollowOffer)!.textContent!.trim();
    expect(text.slice(text.indexOf("”"))).toBe("”, not on the server of this connection, so the panel stays where it is.");
  });

  test("Follow ticked again where the hook is in asks the shell again: what it reported meanwhile moves nothing", async () => {
    const secret = "5ec7e75ec7e75ec7e75ec7e75ec7e75e";
    localStorage.setItem("zdMarks.7", secret);
    localStorage.setItem("zdHost.7", "box");
    handOver(7, undefined);
    const { fake, channels, answer } = await heldAttach();
    const prompt = (dir: string) => `\x1b]7;file://box${dir}?zd=${secret}\x07\x1b]133;A;zd=${secret}\x07root@box:${dir}# `;
    const replay = prompt("/srv");
    replayInto(channels[0], replay);
    await settle();
    answer();
    await vi.waitFor(() => expect($(TestId.SftpBrowser)?.dataset.path).toBe("/srv"));
    const writes = () => fake.called("term_write").map((a) => (a as { data: string }).data).join("");
    const follow = $(TestId.SftpFollow) as HTMLInputElement;
    follow.click();
    await settle();
    // unfollowed, the shell goes elsewhere
    channels[0].receive(new TextEncoder().encode("cd /tmp\r\n" + prompt("/tmp")));
    await settle();
    expect($(TestId.SftpBrowser)?.dataset.path).toBe("/srv");
    follow.click();
    await settle();
    // the hook goes, or the panel says what it waits for; never silent on a folder it may not be in
    await vi.waitFor(() => expect(writes().includes("__zdn") || $(TestId.SftpFollowWait) !== null).toBe(true), { timeout: 5000 });
    expect($(TestId.SftpBrowser)?.dataset.path).toBe("/srv");
  });

  test("replays a line the shell wrapped by hand at the width it was written at, whole", async () => {
    // bash at 30 columns: the wrap of a long line is a space and a carriage return
    const replay = "P$ echo xxxxxxxxxxxxxxxxxxxxxx \rxxxxxxxxxxxxxxxxxx\r\nxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx\r\nP$ ";
    handOver(7, new WidthLog([{ cols: 30, bytes: replay.length }]));
    const { fake, channels } = detached({ now: true });
    app = mount(DetachedWindow, { target: document.body, props: { spec: SPEC } });
    await settle();
    await vi.waitFor(() => expect(channels.length).toBe(1));
    replayInto(channels[0], replay);
    const rows = () => [...document.querySelectorAll(".xterm-rows > div")].map((r) => r.textContent?.replace(/\u00a0/g, " ") ?? "");
    await vi.waitFor(() => expect(rows().slice(0, 2).join("")).toBe("P$ echo " + "x".repeat(40)));
    // the terminal then learns the widget's own width, once
    await vi.waitFor(() => expect(fake.called("term_resize").length).toBe(1));
  });

  // What programs left in the scrollback: cursor, status, device-attribute, colour and mode
  // queries, and the focus-reporting mode, which reports at once.
  const QUERIES = "\x1b[c\x1b[>c\x1b[6n\x1b[5n\x1b[?6n\x1b]10;?\x07\x1b]11;?\x1b\\\x1b]4;1;?\x07\x1b[?2004$p\x1b[4$p\x1bP$qm\x1b\\\x1b[?1004h";
  test.each([
    ["without widths", false],
    ["at the widths it was written at", true],
  ])("a replay answers none of its queries; keys typed meanwhile and what a program asks after it go (%s)", async (_, widths) => {
    const replay = "$ vim notes\r\n" + QUERIES + "\x1b[?1004l$ exit vim\r\n$ ";
    handOver(7, widths ? new WidthLog([{ cols: 30, bytes: replay.length }]) : undefined);
    const { fake, channels } = detached({ now: true });
    app = mount(DetachedWindow, { target: document.body, props: { spec: SPEC } });
    await settle();
    await vi.waitFor(() => expect(channels.length).toBe(1));
    const writes = () => fake.called("term_write").map((a) => (a as { data: string }).data);
    const rows = () => document.querySelector(".xterm-rows")?.textContent ?? "";
    const typed = document.querySelector(".xterm-helper-textarea") as HTMLElement;

    channels[0].receive(new TextEncoder().encode(replay));
    typed.dispatchEvent(new KeyboardEvent("keydown", { key: "Enter", keyCode: 13, bubbles: true, cancelable: true }));
    await settle();
    expect(writes()).toEqual(["\r"]);
    // the back end marks where the replay ends: a page took all of it in before
    bridge.markChannel(channels[0].id, { before: replay.length, unsent: 0 });
    await vi.waitFor(() => expect(rows()).toContain("exit vim"));
    await settle();
    expect(writes()).toEqual(["\r"]);

    // what follows is a program asking now
    channels[0].receive(new TextEncoder().encode("\x1b[c"));
    await vi.waitFor(() => expect(writes()).toEqual(["\r", "\x1b[?1;2c"]));
    await settle();
    expect(writes()).toEqual(["\r", "\x1b[?1;2c"]);
  });

  // A program that asked for the device attributes while its terminal moved waits for them.
  const HISTORY = "$ vim notes\r\n" + QUERIES + "\x1b[?1004l$ vttest\r\n";
  const ASKED = "\x1b[c";
  test.each<[string, number | undefined, { before: number; unsent: number }, string[]]>([
    ["sent to the window before after its widget let go", HISTORY.length, { before: HISTORY.length + ASKED.length, unsent: 0 }, ["\x1b[?1;2c"]],
    ["sent to no window", HISTORY.length, { before: HISTORY.length, unsent: ASKED.length }, ["\x1b[?1;2c"]],
    ["sent to no window, the window before silent", undefined, { before: HISTORY.length, unsent: ASKED.length }, ["\x1b[?1;2c"]],
    ["taken in by the window before", HISTORY.length + ASKED.length, { before: HISTORY.length + ASKED.length, unsent: 0 }, []],
    // where the window before did not say, it may have answered: never twice
    ["sent to a window that did not say what it took in", undefined, { before: HISTORY.length + ASKED.length, unsent: 0 }, []],
    ["a mark that does not fit what was handed over", HISTORY.length + 50, { before: HISTORY.length + ASKED.length, unsent: 0 }, []],
  ])("a query at the end of the replay %s", async (_n, seen, note, want) => {
    handOver(7, undefined, seen);
    const { fake, channels } = detached({ now: true });
    app = mount(DetachedWindow, { target: document.body, props: { spec: SPEC } });
    await settle();
    await vi.waitFor(() => expect(channels.length).toBe(1));
    const writes = () => fake.called("term_write").map((a) => (a as { data: string }).data);
    channels[0].receive(new TextEncoder().encode(HISTORY + ASKED));
    bridge.markChannel(channels[0].id, note);
    await vi.waitFor(() => expect(document.querySelector(".xterm-rows")?.textContent).toContain("$ vttest"));
    if (want.length) await vi.waitFor(() => expect(writes()).toEqual(want));
    await new Promise((r) => setTimeout(r, 100));
    expect(writes()).toEqual(want);
  });

  // Quick moves: a window that lets go while it still takes in its own replay answered none of the
  // query asked during the move before it. What it took in is its replay's history only, and the
  // next window answers the query, once.
  test("a window that lets go during its own replay leaves the query it owed to the next window", async () => {
    const close = vi.spyOn(window, "close").mockImplementation(() => {});
    handOver(7, undefined, HISTORY.length);
    const { fake, channels } = detached({ now: true });
    app = mount(DetachedWindow, { target: document.body, props: { spec: SPEC } });
    await settle();
    await vi.waitFor(() => expect(channels.length).toBe(1));
    const writes = () => fake.called("term_write").map((a) => (a as { data: string }).data);
    channels[0].receive(new TextEncoder().encode(HISTORY + ASKED));
    vi.spyOn(document, "hasFocus").mockReturnValue(false); // the main window has the keyboard
    $(TestId.DetachedReattach)!.click();
    await settle();
    bridge.markChannel(channels[0].id, { before: HISTORY.length + ASKED.length, unsent: 0 });
    await vi.waitFor(() => expect(close).toHaveBeenCalled());
    expect(writes()).toEqual([]);
    expect(JSON.parse(localStorage.getItem("terminalWidths") ?? "{}")["7"]?.seen).toBe(HISTORY.length);
    unmount(app!);
    cleanUp();

    // the next window was sent the same replay; the back end counts all it sent the one before
    const next = detached({ now: true });
    app = mount(DetachedWindow, { target: document.body, props: { spec: SPEC } });
    await settle();
    await vi.waitFor(() => expect(next.channels.length).toBe(1));
    next.channels[0].receive(new TextEncoder().encode(HISTORY + ASKED));
    bridge.markChannel(next.channels[0].id, { before: HISTORY.length + ASKED.length, unsent: 0 });
    const nextWrites = () => next.fake.called("term_write").map((a) => (a as { data: string }).data);
    await vi.waitFor(() => expect(nextWrites()).toEqual(["\x1b[?1;2c"]));
    await new Promise((r) => setTimeout(r, 100));
    expect(nextWrites()).toEqual(["\x1b[?1;2c"]);
  });

  // Keys typed in the window a terminal moves to, before its attach has answered and before the
  // window it left has written the keys typed there: held, then sent first and in order.
  test.each([
    ["once the window it left says it took its last key", true],
    ["or, where it never says, after a wait", false],
  ])("keys typed while the terminal arrives go %s", async (_n, says) => {
    handOver(7, undefined, 0, "m0ve");
    const { fake, channels, attached } = heldBackend();
    app = mount(DetachedWindow, { target: document.body, props: { spec: SPEC } });
    await settle();
    await vi.waitFor(() => expect(channels.length).toBe(1));
    const writes = () => fake.called("term_write").map((a) => (a as { data: string }).data);
    const area = document.querySelector(".xterm-helper-textarea") as HTMLElement;
    const type = (key: string) => {
      area.dispatchEvent(new KeyboardEvent("keydown", { key, keyCode: key === "Enter" ? 13 : key.toUpperCase().charCodeAt(0), bubbles: true, cancelable: true }));
    };
    type("l");
    type("s");
    await settle();
    attached();
    bridge.markChannel(channels[0].id, { before: 0, unsent: 0 });
    type("Enter");
    await settle();
    expect(writes()).toEqual([]);
    // a word left by another move is not this one's
    keysLeft(7, "0ther");
    await new Promise((r) => setTimeout(r, 100));
    expect(writes()).toEqual([]);
    if (says) keysLeft(7, "m0ve");
    await vi.waitFor(() => expect(writes()).toEqual(["ls\r"]), { timeout: KEYS_WAIT_MS + 1000 });
    type("x");
    await settle();
    expect(writes()).toEqual(["ls\r", "x"]);
  });

  test("without the back end's mark the replay still shows, answers nothing, and what comes later is answered", async () => {
    handOver(7, undefined, 0);
    const { fake, channels } = detached({ now: true });
    app = mount(DetachedWindow, { target: document.body, props: { spec: SPEC } });
    await settle();
    await vi.waitFor(() => expect(channels.length).toBe(1));
    const writes = () => fake.called("term_write").map((a) => (a as { data: string }).data);
    channels[0].receive(new TextEncoder().encode(HISTORY + ASKED));
    await vi.waitFor(() => expect(document.querySelector(".xterm-rows")?.textContent).toContain("$ vttest"), { timeout: 4000 });
    await settle();
    expect(writes()).toEqual([]);
    channels[0].receive(new TextEncoder().encode(ASKED));
    await vi.waitFor(() => expect(writes()).toEqual(["\x1b[?1;2c"]));
    // a mark that comes late changes nothing
    bridge.markChannel(channels[0].id, { before: 0, unsent: 9999 });
    await new Promise((r) => setTimeout(r, 100));
    expect(writes()).toEqual(["\x1b[?1;2c"]);
  });

  test.each([
    ["a program that still asks for focus reports is told the focus moved here", "\x1b[?1004h", ["\x1b[I", "\x1b[O", "\x1b[I"]],
    ["one that asked no more is told nothing", "\x1b[?1004h$ vim\x1b[?1004l", []],
  ])("%s", async (_n, replay, want) => {
    handOver(7, undefined, replay.length);
    const { fake, channels } = detached({ now: true });
    app = mount(DetachedWindow, { target: document.body, props: { spec: SPEC } });
    await settle();
    await vi.waitFor(() => expect(channels.length).toBe(1));
    const writes = () => fake.called("term_write").map((a) => (a as { data: string }).data);
    const area = document.querySelector(".xterm-helper-textarea") as HTMLTextAreaElement;
    channels[0].receive(new TextEncoder().encode(replay));
    // focus changes while the replay waits report nothing: the mode is the history's
    area.blur();
    area.focus();
    await settle();
    expect(writes()).toEqual([]);
    bridge.markChannel(channels[0].id, { before: replay.length, unsent: 0 });
    await settle();
    await new Promise((r) => setTimeout(r, 50));
    area.blur();
    area.focus();
    await settle();
    expect(writes()).toEqual(want);
  });

  // A full-screen program that has ended, and a long history after it: while the widget takes it
  // in, the wheel over the replayed screen makes arrow keys in the program's cursor mode.
  test("the wheel while a replay is taken in sends nothing", async () => {
    const lines = Array.from({ length: 3000 }, (_, i) => `\x1b[3${i % 8}m${String(i).padStart(5, "0")} \x1b[0mline\r\n`).join("");
    const replay = "\x1b[?1049h\x1b[?1h" + lines + "\x1b[?1l\x1b[?1049l" + lines + "$ cat -v\r\n";
    handOver(7, undefined, replay.length);
    const { fake, channels } = detached({ now: true });
    app = mount(DetachedWindow, { target: document.body, props: { spec: SPEC } });
    await settle();
    await vi.waitFor(() => expect(channels.length).toBe(1));
    const writes = () => fake.called("term_write").map((a) => (a as { data: string }).data);
    const screen = document.querySelector(".xterm-screen") as HTMLElement;
    const wheel = () => screen.dispatchEvent(new WheelEvent("wheel", { deltaY: -3, deltaMode: 1, bubbles: true, cancelable: true }));
    const rows = () => document.querySelector(".xterm-rows")?.textContent ?? "";
    replayInto(channels[0], replay);
    let turns = 0;
    while (!rows().includes("$ cat -v") && turns++ < 2000) {
      wheel();
      await new Promise((r) => setTimeout(r, 1));
    }
    await settle();
    await new Promise((r) => setTimeout(r, 50));
    expect(rows()).toContain("$ cat -v");
    expect(writes()).toEqual([]);
    // the wheel over a full-screen program running now is its arrow keys
    channels[0].receive(new TextEncoder().encode("\x1b[?1049h"));
    await vi.waitFor(() => expect(rows()).not.toContain("$ cat -v"));
    wheel();
    await settle();
    expect(writes().join("")).toMatch(/^(\x1b\[A)+$/);
  });

  test("the window's Shift forms act here or do nothing, and reach no program; the program's keys reach it", async () => {
    handOver(7, undefined);
    const { fake, channels } = detached({ now: true });
    app = mount(DetachedWindow, { target: document.body, props: { spec: SPEC } });
    await settle();
    await vi.waitFor(() => expect(channels.length).toBe(1));
    bridge.markChannel(channels[0].id, { before: 0, unsent: 0 });
    await vi.waitFor(() => expect($(TestId.Terminal)?.dataset.state).toBe("connected"));
    const writes = () => fake.called("term_write").map((a) => (a as { data: string }).data);
    const area = document.querySelector(".xterm-helper-textarea") as HTMLElement;
    const press = (key: string, code: string, keyCode: number, shiftKey: boolean) => {
      const e = new KeyboardEvent("keydown", { key, code, keyCode, ctrlKey: true, shiftKey, bubbles: true, cancelable: true });
      area.dispatchEvent(e);
      return e.defaultPrevented;
    };
    const size = AppearancePrefs.fontSize;
    const shifted: [string, string, number][] = [
      ["!", "Digit1", 49],
      ["<", "Comma", 188],
      ["W", "KeyW", 87],
      ["T", "KeyT", 84],
      ["E", "KeyE", 69],
      ["P", "KeyP", 80],
    ];
    expect($(TestId.DetachedNote)).toBeNull();
    for (const [key, code, keyCode] of shifted) expect(press(key, code, keyCode, true)).toBe(true);
    // the detach shortcut has nothing to move out of here, and says so without taking the keyboard
    await settle();
    expect($(TestId.DetachedNote)?.getAttribute("role")).toBe("status");
    expect($(TestId.DetachedNote)?.textContent).toContain("already has a window of its own");
    expect(document.activeElement).toBe(area);
    expect(localStorage.getItem("terminalMovesOn")).toBeNull();
    expect(press("=", "Equal", 187, false)).toBe(true);
    expect(AppearancePrefs.fontSize).toBe(size + 1);
    expect(press("0", "Digit0", 48, false)).toBe(true);
    expect(AppearancePrefs.fontSize).toBe(FONT_DEFAULT);
    // the program's: XON and undo; and, as there are no tabs here, Control+Tab and Control+Shift+Tab
    // (as WebKitGTK gives it under X) as Tab and Shift+Tab are
    press("q", "KeyQ", 81, false);
    press("_", "Minus", 189, true);
    press("Tab", "Tab", 9, false);
    press("Unidentified", "Tab", 9, true);
    await settle();
    expect(writes().join("")).toBe("\x11\x1f\t\x1b[Z");
    setFontSize(size);
  });

  test("goes inert while the vault is locked", async () => {
    const state = { now: false };
    detached(state);
    app = mount(DetachedWindow, { target: document.body, props: { spec: SPEC } });
    await settle();
    await vi.waitFor(() => expect($(TestId.DetachedLocked)?.textContent).toContain("Unlock it in the main window."));
    expect($(TestId.DetachedWindow)?.getAttribute("aria-hidden")).toBe("true");
    state.now = true;
    await vi.waitFor(() => expect($(TestId.DetachedLocked)).toBeNull(), { timeout: 4000 });
  });

  // Told right after a poll, so the next poll is far off: only the word makes the window look.
  test("an unlock is told at once: the window looks then, and goes by what it sees", async () => {
    const state = { now: false };
    const { fake } = detached(state);
    let looks = 0;
    fake.handlers.vault_status = () => (looks++, { exists: true, unlocked: state.now });
    app = mount(DetachedWindow, { target: document.body, props: { spec: SPEC } });
    await vi.waitFor(() => expect($(TestId.DetachedLocked)).not.toBeNull());
    const seen = looks;
    await vi.waitFor(() => expect(looks).toBeGreaterThan(seen), { timeout: 4000 });
    fake.emit("vault-unlocked", null); // a word the vault no longer bears out
    await settle();
    expect($(TestId.DetachedLocked)).not.toBeNull();
    state.now = true;
    fake.emit("vault-unlocked", null);
    await settle();
    expect($(TestId.DetachedLocked)).toBeNull();
    expect($(TestId.DetachedWindow)?.getAttribute("aria-hidden")).not.toBe("true");
  });

  test("a lock is told at once: keys typed after it reach nothing, and a status asked before it does not undo it", async () => {
    handOver(7, undefined);
    const { fake, channels } = detached({ now: true });
    let answer: (() => void) | undefined;
    const unlocked = { exists: true, unlocked: true };
    let asked = 0;
    fake.handlers.vault_status = () => (++asked === 1 || answer ? unlocked : new Promise((r) => (answer = () => r(unlocked))));
    app = mount(DetachedWindow, { target: document.body, props: { spec: SPEC } });
    await settle();
    await vi.waitFor(() => expect(channels.length).toBe(1));
    bridge.markChannel(channels[0].id, { before: 0, unsent: 0 });
    await vi.waitFor(() => expect($(TestId.Terminal)?.dataset.state).toBe("connected"));
    const area = document.querySelector(".xterm-helper-textarea") as HTMLElement;
    const type = (key: string) => area.dispatchEvent(new KeyboardEvent("keydown", { key, code: "Key" + key.toUpperCase(), keyCode: key.toUpperCase().charCodeAt(0), bubbles: true, cancelable: true }));
    const writes = () => fake.called("term_write").map((a) => (a as { data: string }).data).join("");
    type("a");
    await vi.waitFor(() => expect(writes()).toBe("a"));
    // the next status, asked while unlocked, is still on its way when the lock is told
    await vi.waitFor(() => expect(answer).toBeDefined(), { timeout: 4000 });
    fake.emit("vault-locked", null);
    type("b");
    await settle();
    expect($(TestId.DetachedLocked)).not.toBeNull();
    answer!();
    await settle();
    type("c");
    await settle();
    expect($(TestId.DetachedLocked)).not.toBeNull();
    expect(writes()).toBe("a");
  });

  // Opened while the vault locks (Control+Shift+E, then the lock): what it was not yet told of, it
  // learns from its first look, and no key goes to the terminal before that look says unlocked;
  // once it does, the keys typed meanwhile go.
  test.each([
    [false, ""],
    [true, "a"],
  ])("a key typed before the window's first look at the vault waits for it (unlocked %s: %j)", async (open, written) => {
    handOver(7, undefined);
    const { fake, channels } = detached({ now: false });
    let answer: (() => void) | undefined;
    fake.handlers.vault_status = () => new Promise((r) => (answer = () => r({ exists: true, unlocked: open })));
    app = mount(DetachedWindow, { target: document.body, props: { spec: SPEC } });
    await settle();
    await vi.waitFor(() => expect(channels.length).toBe(1));
    bridge.markChannel(channels[0].id, { before: 0, unsent: 0 });
    await vi.waitFor(() => expect($(TestId.Terminal)?.dataset.state).toBe("connected"));
    const area = document.querySelector(".xterm-helper-textarea") as HTMLElement;
    area.dispatchEvent(new KeyboardEvent("keydown", { key: "a", code: "KeyA", keyCode: 65, bubbles: true, cancelable: true }));
    await settle();
    expect(fake.called("term_write")).toEqual([]);
    answer?.();
    await settle();
    await new Promise((r) => setTimeout(r, 50));
    expect(fake.called("term_write").map((a) => (a as { data: string }).data).join("")).toBe(written);
  });

  // "ls" and Return typed while the terminal comes here, then the screen locked at once (a command
  // started before leaving the desk): those keys were typed while unlocked, and are the person's.
  test("keys typed while the terminal comes here, before a lock, are not lost to it", async () => {
    handOver(7, undefined, 0, "m0ve");
    const { fake, channels } = detached({ now: true });
    app = mount(DetachedWindow, { target: document.body, props: { spec: SPEC } });
    await settle();
    await vi.waitFor(() => expect(channels.length).toBe(1));
    bridge.markChannel(channels[0].id, { before: 0, unsent: 0 });
    await vi.waitFor(() => expect($(TestId.Terminal)?.dataset.state).toBe("connected"));
    const writes = () => fake.called("term_write").map((a) => (a as { data: string }).data).join("");
    const area = document.querySelector(".xterm-helper-textarea") as HTMLElement;
    for (const key of ["l", "s", "Enter"])
      area.dispatchEvent(new KeyboardEvent("keydown", { key, keyCode: key === "Enter" ? 13 : key.toUpperCase().charCodeAt(0), bubbles: true, cancelable: true }));
    await settle();
    expect(writes()).toBe("");
    fake.emit("vault-locked", null);
    await settle();
    keysLeft(7, "m0ve");
    await new Promise((r) => setTimeout(r, 200));
    fake.handlers.vault_status = () => ({ exists: true, unlocked: true });
    fake.emit("vault-unlocked", null);
    await vi.waitFor(() => expect($(TestId.DetachedLocked)).toBeNull());
    await new Promise((r) => setTimeout(r, 100));
    expect(writes()).toBe("ls\r");
  });

  // Reattach clicked while the keys typed here still wait for the main window's word (its own
  // writes are slow on a busy link): they are written before this window says its keys are in,
  // and before it closes, not lost with it.
  test("keys held while the terminal comes here are written before Reattach lets it go", async () => {
    const close = vi.spyOn(window, "close").mockImplementation(() => {});
    handOver(7, undefined, 0, "m0ve");
    const { fake, channels } = detached({ now: true });
    app = mount(DetachedWindow, { target: document.body, props: { spec: SPEC } });
    await settle();
    await vi.waitFor(() => expect(channels.length).toBe(1));
    bridge.markChannel(channels[0].id, { before: 0, unsent: 0 });
    await vi.waitFor(() => expect($(TestId.Terminal)?.dataset.state).toBe("connected"));
    const writes = () => fake.called("term_write").map((a) => (a as { data: string }).data).join("");
    const area = document.querySelector(".xterm-helper-textarea") as HTMLElement;
    for (const key of ["a", "b", "c"])
      area.dispatchEvent(new KeyboardEvent("keydown", { key, keyCode: key.toUpperCase().charCodeAt(0), bubbles: true, cancelable: true }));
    await settle();
    const focused = vi.spyOn(document, "hasFocus").mockReturnValue(true);
    $(TestId.DetachedReattach)!.click();
    await vi.waitFor(() => expect(fake.called("event_emit").at(-1)).toEqual({ event: "reattach", payload: SPEC }));
    // the main window has taken the terminal and the keyboard
    focused.mockReturnValue(false);
    window.dispatchEvent(new Event("blur"));
    await vi.waitFor(() => expect(close).toHaveBeenCalled(), { timeout: KEYS_WAIT_MS + 2000 });
    expect(writes()).toBe("abc");
  });

  // Typed before the window's first look at the vault, then Reattach: the keys wait for that look
  // and are written before the window says its keys are in (none when it says locked).
  test.each([
    [true, "a"],
    [false, ""],
  ])("keys typed before the first look at the vault, then Reattach: written before it lets go (unlocked %s: %j)", async (open, written) => {
    handOver(7, undefined);
    const { fake, channels } = detached({ now: false });
    const writes = () => fake.called("term_write").map((a) => (a as { data: string }).data).join("");
    let atClose: string | undefined;
    vi.spyOn(window, "close").mockImplementation(() => void (atClose ??= writes()));
    let answer: (() => void) | undefined;
    fake.handlers.vault_status = () => new Promise((r) => (answer = () => r({ exists: true, unlocked: open })));
    app = mount(DetachedWindow, { target: document.body, props: { spec: SPEC } });
    await settle();
    await vi.waitFor(() => expect(channels.length).toBe(1));
    bridge.markChannel(channels[0].id, { before: 0, unsent: 0 });
    await vi.waitFor(() => expect($(TestId.Terminal)?.dataset.state).toBe("connected"));
    const area = document.querySelector(".xterm-helper-textarea") as HTMLElement;
    area.dispatchEvent(new KeyboardEvent("keydown", { key: "a", code: "KeyA", keyCode: 65, bubbles: true, cancelable: true }));
    await settle();
    const focused = vi.spyOn(document, "hasFocus").mockReturnValue(true);
    $(TestId.DetachedReattach)!.click();
    await vi.waitFor(() => expect(fake.called("event_emit").at(-1)).toEqual({ event: "reattach", payload: SPEC }));
    focused.mockReturnValue(false);
    window.dispatchEvent(new Event("blur"));
    await new Promise((r) => setTimeout(r, LATE_KEYS_MS + 200));
    answer?.();
    await vi.waitFor(() => expect(atClose).toBeDefined());
    expect(atClose).toBe(written);
    expect(JSON.parse(localStorage.getItem("terminalKeysLeft") ?? "{}")["7"]).toBeDefined();
  });

  // The terminal's menu shows above the window, which goes inert under the lock: left open as the
  // vault locks (an auto-lock while the person is away), it still pastes into the server's shell.
  test("a menu left open as the vault locks writes nothing to the terminal", async () => {
    handOver(7, undefined);
    const { fake, channels } = detached({ now: true });
    fake.handlers.paste_text = () => "rm -rf ~\r";
    app = mount(DetachedWindow, { target: document.body, props: { spec: SPEC } });
    await settle();
    await vi.waitFor(() => expect(channels.length).toBe(1));
    bridge.markChannel(channels[0].id, { before: 0, unsent: 0 });
    await vi.waitFor(() => expect($(TestId.Terminal)?.dataset.state).toBe("connected"));
    $(TestId.Terminal)!.querySelector(".term")!.dispatchEvent(new MouseEvent("contextmenu", { clientX: 20, clientY: 20, bubbles: true, cancelable: true }));
    await vi.waitFor(() => expect($(TestId.PopupMenu)).not.toBeNull());
    fake.emit("vault-locked", null);
    await settle();
    expect($(TestId.DetachedLocked)).not.toBeNull();
    const paste = $$(TestId.PopupMenuItem).find((b) => b.textContent === "Paste");
    paste?.click();
    await settle();
    await new Promise((r) => setTimeout(r, 100));
    expect(fake.called("term_write")).toEqual([]);
  });
});

describe("server load strip", () => {
  test("shows what the server answered, and why it cannot after a failure", async () => {
    const stats: ServerStats = {
      load: [0.5, 0.4, 0.3],
      mem_total_mb: 8000,
      mem_used_mb: 2000,
      disk_total_kb: null,
      disk_used_kb: null,
      uptime: "up 2 days, 4 hours",
      cpus: 2,
      cpu_pct: 90,
      swap_total_mb: null,
      swap_used_mb: null,
      booted: null,
    };
    let fail = false;
    const fake = new FakeBackend({
      server_stats: () => {
        if (fail) throw new Error("channel error: gone");
        return stats;
      },
    });
    app = mount(ServerLoad, { target: document.body, props: { termId: 3 } });
    await settle();
    expect(fake.called("server_stats")).toEqual([{ termId: 3 }]);
    const items = [...$(TestId.ServerLoad)!.querySelectorAll(".item")].map((e) => [e.textContent, (e as HTMLElement).dataset.level]);
    expect(items).toEqual([
      ["CPU 2 cores · 90%", "bad"],
      ["RAM 2.0 GB / 7.8 GB · 25%", "ok"],
      ["Load 0.50 0.40 0.30", "ok"],
      ["Up 2 days, 4 hours", "none"],
    ]);
    unmount(app);
    // A failure clears the figures and says why: a strip left empty told nothing.
    fail = true;
    app = mount(ServerLoad, { target: document.body, props: { termId: 4 } });
    await settle();
    const said = $(TestId.ServerLoad)!.querySelectorAll(".item");
    expect([...said].map((e) => [e.textContent, (e as HTMLElement).title])).toEqual([["Statistics unavailable", "channel error: gone"]]);
  });
});
