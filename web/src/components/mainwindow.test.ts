// Whole main window in jsdom against a fake back end: the vault gate, the
// welcome screen and the sidebar, without a terminal widget.
import { afterEach, beforeEach, describe, expect, test, vi } from "vitest";
import { flushSync, mount, unmount } from "svelte";
import MainWindow from "./views/MainWindow.svelte";
import ConfirmView from "./shared/ConfirmView.svelte";
import { answerConfirm, confirm } from "../lib/ui/confirm.svelte";
import App from "../App.svelte";
import { FakeBackend, fail, type Handlers } from "../lib/testing/fakeBackend";
import { $, $$, cleanUp, settle } from "../lib/testing/dom";
import { freshStores } from "../lib/testing/stores";
import { TestId } from "../lib/testid";
import { ReachStore } from "../lib/stores/reach.svelte";
import type { Session } from "../lib/ipc/types";
import { RemoteStore } from "../lib/stores/remote.svelte";
import type { DeviceView } from "../lib/remote/types";
import { clearChat } from "../lib/remote/chat.svelte";
import { TOAST_BAD_MS, toast } from "../lib/ui/toast.svelte";

let app: ReturnType<typeof mount> | undefined;
function type(el: HTMLElement | null, value: string) {
  const input = el as HTMLInputElement;
  input.value = value;
  input.dispatchEvent(new Event("input", { bubbles: true }));
}

beforeEach(() => {
  freshStores();
  localStorage.clear();
});
afterEach(() => {
  if (app) unmount(app);
  app = undefined;
  cleanUp();
});

function backend(state: { exists: boolean; unlocked: boolean; sessions?: Session[] }) {
  return new FakeBackend({
    app_info: () => ({ name: "Zavik Deck", version: "1.0.31", platform: "linux", user: "u", sync_server: null }),
    vault_status: () => ({ exists: state.exists, unlocked: state.unlocked }),
    vault_create: ({ passphrase }) => {
      if (passphrase.length < 8) throw new Error("passphrase must be at least 8 characters");
      state.exists = true;
      state.unlocked = true;
      return "AAAA-BBBB-CCCC-DDDD";
    },
    vault_unlock: ({ passphrase }) => {
      if (passphrase !== "correct horse") throw new Error("wrong passphrase or recovery key");
      state.unlocked = true;
      return null;
    },
    vault_lock: () => {
      state.unlocked = false;
      return null;
    },
    session_list: () => state.sessions ?? [],
    group_list: () => [],
    settings_get: () => null,
    settings_put: () => true,
    session_set_favorite: ({ id, fav }) => {
      const s = state.sessions?.find((x) => x.id === id);
      if (s) s.fav = fav;
      return null;
    },
  });
}

describe("vault gate", () => {
  test("create: local checks first, then the recovery key is shown once and Continue opens the window", async () => {
    const fake = backend({ exists: false, unlocked: false });
    app = mount(MainWindow, { target: document.body });
    await settle();
    expect($(TestId.VaultGate)?.textContent).toContain("Create your vault");
    type($(TestId.VaultPassphrase), "1234567");
    type($(TestId.VaultRepeat), "1234567");
    $(TestId.VaultSubmit)!.click();
    await settle();
    expect($(TestId.VaultError)?.textContent).toBe("Use at least 8 characters.");
    type($(TestId.VaultPassphrase), "12345678");
    type($(TestId.VaultRepeat), "12345679");
    $(TestId.VaultSubmit)!.click();
    await settle();
    expect($(TestId.VaultError)?.textContent).toBe("Passphrases do not match.");
    expect(fake.called("vault_create")).toEqual([]);
    type($(TestId.VaultRepeat), "12345678");
    $(TestId.VaultSubmit)!.click();
    await settle();
    expect($(TestId.RecoveryKey)?.textContent).toBe("AAAA-BBBB-CCCC-DDDD");
    expect(($(TestId.RecoveryKeyContinue) as HTMLButtonElement).disabled).toBe(true);
    $(TestId.RecoveryKeySaved)!.click();
    await settle();
    $(TestId.RecoveryKeyContinue)!.click();
    await settle();
    expect($(TestId.VaultGate)).toBeNull();
    expect($(TestId.HomeWelcome)).not.toBeNull();
  });

  test("unlock shows the back end's sentence, then unlocks; the lock button brings the gate back", async () => {
    backend({ exists: true, unlocked: false });
    app = mount(MainWindow, { target: document.body });
    await settle();
    expect($(TestId.VaultGate)?.textContent).toContain("Unlock Zavik Deck");
    expect($(TestId.VaultQuickUnlock)).toBeNull();
    type($(TestId.VaultPassphrase), "nope");
    $(TestId.VaultSubmit)!.click();
    await settle();
    expect($(TestId.VaultError)?.textContent).toBe("wrong passphrase or recovery key");
    // the refused text stays selected in the field, so typing again replaces it
    const field = $(TestId.VaultPassphrase) as HTMLInputElement;
    expect(document.activeElement).toBe(field);
    expect([field.selectionStart, field.selectionEnd]).toEqual([0, "nope".length]);
    type($(TestId.VaultPassphrase), "correct horse");
    $(TestId.VaultSubmit)!.click();
    await settle();
    expect($(TestId.VaultGate)).toBeNull();
    $(TestId.SidebarLock)!.click();
    await settle();
    expect($(TestId.VaultGate)?.textContent).toContain("Unlock Zavik Deck");
  });
});

// An unlocked window with a new connection's editor open, whose saves the back end refuses.
async function editorRefusingSaves() {
  const fake = backend({ exists: true, unlocked: true, sessions: [] });
  fake.handlers.session_save = () => {
    throw new Error("name and host are required");
  };
  app = mount(MainWindow, { target: document.body });
  await settle();
  $(TestId.SidebarNewSession)!.click();
  await settle();
  return fake;
}

describe("sidebar and home", () => {
  const sessions: Session[] = [
    { id: "a", name: "web 01", host: "10.0.0.1", port: 22, user: "root", kind: "ssh", group: "", folder: "Prod" },
    { id: "b", name: "db", host: "10.0.0.2", port: 22, user: "pg", kind: "ssh" },
  ];

  test("search filters the rows; the star marks a favourite", async () => {
    const state = { exists: true, unlocked: true, sessions: structuredClone(sessions) };
    const fake = backend(state);
    app = mount(MainWindow, { target: document.body });
    await settle();
    expect($$(TestId.SidebarRow).map((r) => r.dataset.sessionId)).toEqual(["a", "b"]);
    expect($$(TestId.SidebarSection).map((s) => s.dataset.section)).toEqual(["Prod"]);
    type($(TestId.SidebarSearch), "10.0.0.2");
    await settle();
    expect($$(TestId.SidebarRow).map((r) => r.dataset.sessionId)).toEqual(["b"]);
    $$(TestId.SidebarFavourite)[0].click();
    await settle();
    expect(fake.called("session_set_favorite")).toEqual([{ id: "b", fav: true }]);
    expect(document.querySelector(".sidebar")?.textContent).toContain("FAVOURITES");
  });

  test("an untagged connection's dot is lit as its Home card is; a tagged one keeps its colour", async () => {
    const state = { exists: true, unlocked: true, sessions: [...structuredClone(sessions), { id: "p", name: "prod", host: "10.0.0.3", port: 22, user: "", kind: "ssh", env: "production" } as Session] };
    backend(state);
    ReachStore.map = { b: { id: "b", state: "up", ms: 3 }, p: { id: "p", state: "up", ms: 3 } } as unknown as typeof ReachStore.map;
    app = mount(MainWindow, { target: document.body });
    await settle();
    const dots = $$(TestId.SidebarRow).map((r) => [r.dataset.sessionId, r.querySelector<HTMLElement>(`[data-testid="${TestId.SidebarDot}"]`)!.style.background]);
    expect(Object.fromEntries(dots)).toEqual({
      a: "var(--border)",
      b: "var(--success)",
      p: "var(--danger)",
    });
    ReachStore.map = {};
  });

  test("a remote computer's dot is lit while it is online or running and dim, never blank, otherwise", async () => {
    const fake = backend({ exists: true, unlocked: true, sessions: structuredClone(sessions) });
    const mac = (name: string, online: boolean, running: boolean): DeviceView => ({
      name, sign_pk: "pk-" + name, unattended: true, os: "", model: "", version: "", online, running,
      last_seen: 0, country: "", me: false, trusted_until: null, password_saved: false,
    });
    fake.handlers.remote_devices = () => [mac("on", true, true), mac("running", false, true), mac("off", false, false)];
    app = mount(MainWindow, { target: document.body });
    await settle();
    const dots = $$(TestId.SidebarComputer).map((b) => [b.textContent, b.querySelector<HTMLElement>(".dot")!.style.background]);
    expect(Object.fromEntries(dots)).toEqual({ on: "var(--success)", running: "var(--success)", off: "var(--border)" });
    RemoteStore.devices = [];
  });

  test("the delete button deletes only on a second click", async () => {
    const state = { exists: true, unlocked: true, sessions: structuredClone(sessions) };
    const fake = backend(state);
    fake.handlers.session_delete = ({ id }) => {
      state.sessions = state.sessions.filter((s) => s.id !== id);
      return null;
    };
    app = mount(MainWindow, { target: document.body });
    await settle();
    $$(TestId.SidebarDelete)[1].click();
    await settle();
    expect(fake.called("session_delete")).toEqual([]);
    expect($$(TestId.SidebarDelete)[1].textContent).toBe("Delete?");
    $$(TestId.SidebarDelete)[1].click();
    await settle();
    expect(fake.called("session_delete")).toEqual([{ id: "b" }]);
    expect($$(TestId.SidebarRow).map((r) => r.dataset.sessionId)).toEqual(["a"]);
  });

  test("a refused save shows the back end's sentence next to the form and closes nothing", async () => {
    const fake = await editorRefusingSaves();
    type($(TestId.EditorName), "x");
    type($(TestId.EditorHost), "   ");
    type($(TestId.EditorUser), "root");
    ($(TestId.EditorSave) as HTMLButtonElement).form!.requestSubmit();
    await settle();
    expect($(TestId.EditorError)?.textContent).toBe("name and host are required");
    expect($(TestId.SessionEditor)).not.toBeNull();
    expect((fake.called("session_save")[0] as { session: Session }).session).toMatchObject({ name: "x", host: "", kind: "ssh", port: 22 });
  });
});

describe("connection test in the editor", () => {
  test("the button shows only when the back end has the test; an empty host is refused locally; a change of the form clears the result", async () => {
    for (const has of [false, true]) {
      const fake = backend({ exists: true, unlocked: true, sessions: [] });
      const answers: ((v: string) => void)[] = [];
      if (has)
        fake.handlers.session_test = ({ session }) => {
          if (!session) throw new Error("invalid args `session` for command `session_test`: missing required key session");
          return new Promise<string>((r) => answers.push(r));
        };
      app = mount(MainWindow, { target: document.body });
      await settle();
      $(TestId.SidebarNewSession)!.click();
      await settle();
      // typing goes into the form at once
      expect((document.activeElement as HTMLElement).matches("input:not([type=checkbox]), select, textarea")).toBe(true);
      if (!has) {
        expect($(TestId.EditorTest)).toBeNull();
        unmount(app);
        app = undefined;
        FakeBackend.restore();
        document.body.innerHTML = "";
        continue;
      }
      fake.calls = [];
      $(TestId.EditorTest)!.click();
      await settle();
      expect($(TestId.EditorTestResult)?.textContent).toBe("✕ Fill in the host first.");
      expect(fake.called("session_test")).toEqual([]);
      type($(TestId.EditorHost), "h1");
      await settle();
      expect($(TestId.EditorTestResult)).toBeNull();
      $(TestId.EditorTest)!.click();
      await settle();
      expect($(TestId.EditorTestResult)?.textContent).toBe("Testing the connection…");
      expect(($(TestId.EditorTest) as HTMLButtonElement).disabled).toBe(true);
      const shown: Element[] = [];
      Element.prototype.scrollIntoView = function (this: Element) {
        shown.push(this);
      };
      answers[0]("reached h1");
      await settle();
      expect($(TestId.EditorTestResult)?.textContent).toBe("✓ reached h1");
      expect(shown).toEqual([$(TestId.EditorTestResult)]); // below the fold of a long form it comes into view
      delete (Element.prototype as { scrollIntoView?: unknown }).scrollIntoView;
      expect((fake.called("session_test")[0] as { session: Session }).session).toMatchObject({ host: "h1", kind: "ssh" });
      type($(TestId.EditorUser), "root");
      await settle();
      expect($(TestId.EditorTestResult)).toBeNull();
    }
  });
});

describe("prompts over the window", () => {
  test("a changed key shows both fingerprints and stays until its answer is delivered; the code prompt waits for it", async () => {
    const fake = backend({ exists: true, unlocked: true, sessions: [] });
    let deliver = false;
    fake.handlers.hostkey_decide = () => {
      if (!deliver) throw new Error("that request has expired");
      return null;
    };
    fake.handlers.otp_answer = () => null;
    app = mount(MainWindow, { target: document.body });
    await settle();
    fake.emit("hostkey-prompt", {
      request_id: "r1", host: "h.example", port: 2222, algorithm: "ssh-ed25519", fingerprint: "SHA256:new", changed_from: "SHA256:old",
    });
    fake.emit("otp-prompt", {
      request_id: "r2", host: "h.example", port: 22, user: "ann", name: "", instructions: "",
      prompts: [{ text: "Code: ", echo: true }, { text: "PIN:", echo: false }],
    });
    await settle();
    const card = $(TestId.HostKeyDialog)!;
    expect(card.textContent).toContain("SHA256:old");
    expect(card.textContent).toContain("h.example:2222");
    expect($(TestId.HostKeyAccept)!.textContent?.trim()).toBe("Trust new key");
    expect($(TestId.OtpPrompt)).toBeNull();

    $(TestId.HostKeyAccept)!.click();
    await settle();
    expect(card.querySelector('[role="alert"]')?.textContent).toBe("that request has expired");
    expect($(TestId.HostKeyDialog)).not.toBeNull();
    deliver = true;
    $(TestId.HostKeyAccept)!.click();
    await settle();
    expect(fake.called("hostkey_decide")).toEqual([
      { requestId: "r1", accept: true },
      { requestId: "r1", accept: true },
    ]);
    expect($(TestId.HostKeyDialog)).toBeNull();

    const fields = $$(TestId.OtpField) as HTMLInputElement[];
    expect(fields.map((f) => f.type)).toEqual(["text", "password"]);
    expect($(TestId.OtpPrompt)!.textContent).toContain("ann@h.example asks");
    type(fields[0], "123456");
    type(fields[1], "9876");
    ($(TestId.OtpPrompt) as HTMLFormElement).requestSubmit();
    await settle();
    expect(fake.called("otp_answer")).toEqual([{ requestId: "r2", answers: ["123456", "9876"] }]);
    expect($(TestId.OtpPrompt)).toBeNull();

    fake.emit("otp-prompt", { request_id: "r3", host: "h", port: 22, user: "u", name: "", instructions: "", prompts: [{ text: "Code", echo: true }] });
    await settle();
    $(TestId.OtpCancel)!.click();
    await settle();
    expect(fake.called("otp_answer")[1]).toEqual({ requestId: "r3", answers: null });
  });
});

describe("the editor across a lock", () => {
  test("locking hides an open editor and unlocking shows it with what was typed", async () => {
    backend({ exists: true, unlocked: true, sessions: [] });
    app = mount(MainWindow, { target: document.body });
    await settle();
    $(TestId.SidebarNewSession)!.click();
    await settle();
    type($(TestId.EditorName), "half typed");
    $(TestId.SidebarLock)!.click();
    await settle();
    expect($(TestId.VaultGate)).not.toBeNull();
    expect($(TestId.SessionEditor)?.closest('[aria-hidden="true"]')).toBeTruthy();
    document.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape", bubbles: true }));
    type($(TestId.VaultPassphrase), "correct horse");
    $(TestId.VaultSubmit)!.click();
    await settle();
    expect($(TestId.VaultGate)).toBeNull();
    expect(($(TestId.EditorName) as HTMLInputElement).value).toBe("half typed");
    expect($(TestId.SessionEditor)?.closest('[aria-hidden="true"]')).toBeNull();
  });
});

describe("window keys and dialogs", () => {
  const key = (k: string) =>
    document.body.dispatchEvent(new KeyboardEvent("keydown", { key: k, ctrlKey: true, shiftKey: true, bubbles: true, cancelable: true }));

  test("a window key does not act behind an open dialog; closed, the same key acts", async () => {
    backend({ exists: true, unlocked: true, sessions: [] });
    app = mount(MainWindow, { target: document.body });
    await settle();
    $(TestId.SidebarNewSession)!.click();
    await settle();
    key("B");
    await settle();
    expect($(TestId.Sidebar)).not.toBeNull();
    expect($(TestId.SessionEditor)).not.toBeNull();
    document.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape", bubbles: true }));
    await settle();
    expect($(TestId.SessionEditor)).toBeNull();
    key("B");
    await settle();
    expect($(TestId.Sidebar)).toBeNull();
  });
});

describe("serial ports in the editor", () => {
  test("asked once, even when the computer has none", async () => {
    const fake = backend({ exists: true, unlocked: true, sessions: [] });
    fake.handlers.serial_ports = () => [];
    app = mount(MainWindow, { target: document.body });
    await settle();
    $(TestId.SidebarNewSession)!.click();
    await settle();
    (document.querySelector('[data-kind="serial"]') as HTMLElement).click();
    await settle();
    await new Promise((r) => setTimeout(r, 100));
    await settle();
    expect(fake.called("serial_ports")).toHaveLength(1);
  });
});

describe("other windows", () => {
  test("?viewer=1 without a connection shows the back end's sentence and Close, not a blank page", async () => {
    new FakeBackend({ remote_view_params: () => fail("this window has no connection") });
    history.replaceState(null, "", "?viewer=1");
    app = mount(App, { target: document.body });
    await settle();
    expect($(TestId.RemoteViewerParamsError)?.textContent).toContain("this window has no connection");
    expect($(TestId.RemoteViewerParamsError)?.querySelector("button")?.textContent).toBe("Close");
    history.replaceState(null, "", "/");
  });

  test("the viewer shows a turning ring of the shared kind, sized, while it connects", async () => {
    new FakeBackend({
      remote_view_params: () => ({ shown: "123 456 789", unattended: false, relay_only: false }),
      remote_peer_open: () => new Promise<never>(() => {}),
    });
    // A web view that can decode the picture; the connection never gets further than its start.
    const g = globalThis as Record<string, unknown>;
    g.VideoDecoder = class {};
    g.EncodedVideoChunk = class {};
    history.replaceState(null, "", "?viewer=1");
    try {
      app = mount(App, { target: document.body });
      await settle();
      const ring = $(TestId.RemoteViewer)?.querySelector<HTMLElement>(`[data-testid="${TestId.Spinner}"]`);
      expect(ring).toBeTruthy();
      expect([ring!.style.width, ring!.style.height]).toEqual(["24px", "24px"]);
    } finally {
      delete g.VideoDecoder;
      delete g.EncodedVideoChunk;
      history.replaceState(null, "", "/");
    }
  });
});

describe("dialogs and the keyboard", () => {
  test.each([
    ["a question that destroys starts on its safe answer", true, TestId.ConfirmCancel],
    ["another question starts on its answer", false, TestId.ConfirmOk],
  ])("%s", async (_name, danger, first) => {
    app = mount(ConfirmView, { target: document.body });
    const answer = confirm({ title: "Forget example.org:22?", danger, okLabel: "Forget" });
    await settle();
    expect(document.activeElement).toBe($(first));
    (document.activeElement as HTMLElement).click();
    expect(await answer).toBe(first === TestId.ConfirmOk);
  });

  test("an empty required field goes to the form's own sentence; Tab stays inside the dialog", async () => {
    const fake = await editorRefusingSaves();
    ($(TestId.EditorSave) as HTMLButtonElement).form!.requestSubmit();
    await settle();
    expect($(TestId.EditorError)?.textContent).toBe("name and host are required");

    const card = $(TestId.SessionEditor)!;
    const inside = [...card.querySelectorAll<HTMLElement>("button, input, select, textarea")];
    const tab = (shift = false) => document.activeElement!.dispatchEvent(new KeyboardEvent("keydown", { key: "Tab", shiftKey: shift, bubbles: true, cancelable: true }));
    inside[inside.length - 1].focus();
    tab();
    expect(document.activeElement).toBe(inside[0]);
    tab(true);
    expect(document.activeElement).toBe(inside[inside.length - 1]);
    $(TestId.SidebarSearch)!.focus(); // focus that lands behind the dialog comes back in
    expect(card.contains(document.activeElement)).toBe(true);
  });
});

describe("reachability dots on Home", () => {
  test("Home checks its connections once and shows up, down and n/a with their tooltips; Check now asks again", async () => {
    Object.assign(ReachStore, { map: {}, at: 0, busy: false });
    const sessions: Session[] = [
      { id: "a", name: "web", host: "10.0.0.1", port: 22, user: "root", kind: "ssh" },
      { id: "b", name: "db", host: "10.0.0.2", port: 22, user: "pg", kind: "ssh" },
      { id: "c", name: "console", host: "/dev/ttyUSB0", port: 0, user: "", kind: "serial" },
      { id: "d", name: "new", host: "10.0.0.4", port: 22, user: "u", kind: "ssh" },
    ];
    const fake = backend({ exists: true, unlocked: true, sessions });
    fake.handlers.sessions_status = ({ ids }) => {
      expect(ids).toEqual(["a", "b", "c", "d"]);
      return [
        { id: "a", state: "up", ms: 0, via: null },
        { id: "b", state: "down", ms: null, via: "bastion" },
        { id: "c", state: "na", ms: null, via: null },
      ];
    };
    app = mount(MainWindow, { target: document.body });
    await settle();
    await settle();
    expect(fake.called("sessions_status").length).toBe(1);
    const byState = $$(TestId.HomeReach).map((d) => [d.dataset.state, d.title]);
    expect(byState).toEqual(
      expect.arrayContaining([
        ["up", "Online · <1 ms"],
        ["down", "Not reachable · first jump host: bastion"],
        ["na", "Nothing to check"],
        ["unknown", "Not checked yet"],
      ]),
    );
    const check = [...document.querySelectorAll("button")].find((b) => b.title === "Check now") as HTMLButtonElement;
    expect(check).toBeTruthy();
    check.click();
    await settle();
    expect(fake.called("sessions_status").length).toBe(2);
  });
});


// The main window, unlocked, its back end answering `handlers` too, once Ana's session began (not
// settled yet: what a test emits next comes with it).
async function sessionOfAna(handlers: Handlers, session: { control: boolean; unattended: boolean }) {
  const fake = backend({ exists: true, unlocked: true });
  Object.assign(fake.handlers, handlers);
  app = mount(MainWindow, { target: document.body });
  await settle();
  fake.emit("remote-session", { active: true, name: "Ana", ...session, reason: "" });
  return fake;
}

describe("session strip", () => {
  beforeEach(() => {
    clearChat();
    Object.assign(RemoteStore, { session: null, ended: "", requests: [], error: "" });
  });
  const strip = () => $(TestId.RemoteStrip);
  const stripText = () => $(TestId.RemoteStripText)?.textContent;

  test.each([
    ["unattended", { name: "Ana", control: true, unattended: true }, "Ana is controlling this computer (unattended)"],
    ["attended control", { name: "Ana", control: true, unattended: false }, "Ana is controlling this computer"],
    ["view only", { name: "Ana", control: false, unattended: false }, "Ana is viewing this computer"],
  ])("%s: the strip says who and how while the session lasts", async (_, s, text) => {
    const fake = backend({ exists: true, unlocked: true });
    app = mount(MainWindow, { target: document.body });
    await settle();
    expect(strip()).toBeNull();
    fake.emit("remote-session", { active: true, reason: "", ...s });
    await settle();
    expect(stripText()).toBe(text);
    fake.emit("remote-session", { active: false, name: "", control: false, unattended: false, reason: "ended there" });
    await settle();
    expect(strip()).toBeNull();
  });

  // The name is the viewer's own choice: its bidi controls must not reorder who and how.
  test("a viewer's name with bidi controls is shown as escapes in the strip", async () => {
    const fake = backend({ exists: true, unlocked: true });
    app = mount(MainWindow, { target: document.body });
    await settle();
    fake.emit("remote-session", { active: true, name: "Ann\u202Egniweiv si", control: true, unattended: false, reason: "" });
    await settle();
    expect(stripText()).toBe("Ann\\u202Egniweiv si is controlling this computer");
  });

  test("chat and files: a line opens the panel with its count, the toggle closes it and clears the count; sending reaches the back end", async () => {
    const fake = await sessionOfAna({ remote_session_chat: () => null }, { control: true, unattended: false });
    await settle();
    const chat = () => $(TestId.RemoteStripChat)!;
    expect(chat().getAttribute("aria-pressed")).toBe("false");
    expect($(TestId.ChatPanel)).toBeNull();
    fake.emit("remote-chat", { from: "them", text: "hello" });
    fake.emit("remote-chat", { from: "them", text: "again" });
    await settle();
    expect($(TestId.ChatPanel)).not.toBeNull();
    expect($$(TestId.ChatLine).map((e) => e.textContent)).toEqual(["hello", "again"]);
    // Only the first line came while the panel was closed.
    expect(chat().textContent).toContain("1");
    expect(chat().getAttribute("aria-pressed")).toBe("true");
    chat().click();
    await settle();
    expect($(TestId.ChatPanel)).toBeNull();
    expect(chat().querySelector(".badge")).toBeNull();
    chat().click();
    await settle();
    type($(TestId.ChatInput), "  hi there  ");
    await settle();
    $(TestId.ChatSend)!.click();
    await settle();
    expect(fake.called("remote_session_chat")).toEqual([{ text: "hi there" }]);
    expect($$(TestId.ChatLine).map((e) => e.textContent)).toEqual(["hello", "again", "hi there"]);
  });

  test("End session asks the back end once and the strip goes at once; a new session starts with an empty chat", async () => {
    const fake = await sessionOfAna({ remote_session_end: () => null }, { control: false, unattended: false });
    fake.emit("remote-chat", { from: "them", text: "hello" });
    await settle();
    $(TestId.RemoteStripEnd)!.click();
    await settle();
    expect(fake.called("remote_session_end")).toHaveLength(1);
    expect(strip()).toBeNull();
    fake.emit("remote-session", { active: true, name: "Bo", control: true, unattended: false, reason: "" });
    await settle();
    expect(stripText()).toBe("Bo is controlling this computer");
    expect($(TestId.ChatPanel)).toBeNull();
    expect(chat_badge()).toBeNull();
  });
  const chat_badge = () => $(TestId.RemoteStripChat)?.querySelector(".badge") ?? null;

  test("End: a session begun while the end was under way stays shown, and an end that failed leaves the strip", async () => {
    const fake = backend({ exists: true, unlocked: true });
    // The back end ends Ana and, before its answer comes, tells of Bo's start.
    fake.handlers.remote_session_end = () => {
      fake.emit("remote-session", { active: false, name: "", control: false, unattended: false, reason: "ended here" });
      fake.emit("remote-session", { active: true, name: "Bo", control: true, unattended: false, reason: "" });
      return null;
    };
    app = mount(MainWindow, { target: document.body });
    await settle();
    fake.emit("remote-session", { active: true, name: "Ana", control: false, unattended: false, reason: "" });
    await settle();
    $(TestId.RemoteStripEnd)!.click();
    await settle();
    expect(fake.called("remote_session_end")).toHaveLength(1);
    expect(stripText()).toBe("Bo is controlling this computer");
    fake.handlers.remote_session_end = () => fail("the back end did not answer");
    $(TestId.RemoteStripEnd)!.click();
    await settle();
    expect(fake.called("remote_session_end")).toHaveLength(2);
    expect(stripText()).toBe("Bo is controlling this computer");
    expect(RemoteStore.error).toBe("the back end did not answer");
  });
});

// The session hosted here and the requests to host one reach the person at this computer whatever
// the window shows: the lock screen, any dialog or notice, or a page loaded again.
describe("the remote session and requests over everything", () => {
  beforeEach(() => {
    clearChat();
    Object.assign(RemoteStore, { session: null, ended: "", requests: [], host: null, error: "" });
  });
  // Shown and usable: not inside a part that the lock (or anything) made inert or hidden.
  const usable = (el: Element | null) => el !== null && el.closest("[inert], [aria-hidden='true']") === null;
  const button = (text: string) => [...document.querySelectorAll("button")].find((b) => b.textContent?.trim() === text) as HTMLButtonElement;

  test("locked mid-session, the session line and End session stay usable and end the session", async () => {
    const fake = await sessionOfAna({ remote_session_end: () => null }, { control: true, unattended: false });
    await settle();
    $(TestId.SidebarLock)!.click();
    await settle();
    expect($(TestId.VaultGate)).not.toBeNull();
    expect($(TestId.RemoteStripText)?.textContent).toBe("Ana is controlling this computer");
    expect(usable($(TestId.RemoteStripText))).toBe(true);
    expect(usable($(TestId.RemoteStripEnd))).toBe(true);
    // never drawn under the lock screen: the strip is outside what the lock screen covers
    expect($(TestId.RemoteStrip)!.closest(".stage")).toBeNull();
    expect($(TestId.VaultGate)!.closest(".stage")).not.toBeNull();
    $(TestId.RemoteStripEnd)!.click();
    await settle();
    expect(fake.called("remote_session_end")).toHaveLength(1);
    expect($(TestId.RemoteStrip)).toBeNull();
  });

  // A key on the focused control, then what a browser does with Enter or Space on a button.
  function press(key: "Enter" | " ", shift = false) {
    const at = document.activeElement as HTMLElement;
    const e = new KeyboardEvent("keydown", { key, shiftKey: shift, bubbles: true, cancelable: true });
    at.dispatchEvent(e);
    if (!e.defaultPrevented && at instanceof HTMLButtonElement) at.click();
  }
  const tab = (shift = false) =>
    (document.activeElement ?? document.body).dispatchEvent(new KeyboardEvent("keydown", { key: "Tab", shiftKey: shift, bubbles: true, cancelable: true }));

  // Anyone who knows this computer's ID can keep a request waiting; the session must still end by keys.
  test.each([["Enter"], [" "]] as const)("a request waiting mid-session: keys reach End session and %j on it ends the session", async (key) => {
    const fake = await sessionOfAna({ remote_session_end: () => null, remote_host_answer: () => null }, { control: true, unattended: false });
    fake.emit("remote-request", { request_id: "r2", name: "Bo" });
    await settle();
    const prompt = $(TestId.RemoteRequest)!;
    expect(prompt.contains(document.activeElement)).toBe(true);
    // focus elsewhere outside the prompt is still brought back into it
    $(TestId.SidebarLock)!.focus();
    await settle();
    expect(prompt.contains(document.activeElement)).toBe(true);
    // Tab from the prompt's last button goes on to the strip, and Shift-Tab back
    $(TestId.RemoteDecline)!.focus();
    tab();
    expect(document.activeElement).toBe($(TestId.RemoteStripChat));
    tab(true);
    expect(document.activeElement).toBe($(TestId.RemoteDecline));
    const end = $(TestId.RemoteStripEnd) as HTMLButtonElement;
    end.focus();
    await settle();
    expect(document.activeElement).toBe(end);
    press(key);
    await settle();
    expect(fake.called("remote_session_end")).toHaveLength(1);
    expect(fake.called("remote_host_answer")).toEqual([]);
    expect($(TestId.RemoteStrip)).toBeNull();
    // the request still waits for its answer
    expect($(TestId.RemoteRequest)).not.toBeNull();
  });

  test("a request that comes while the vault is locked is shown over the lock screen and answered without unlocking", async () => {
    const fake = backend({ exists: true, unlocked: false });
    fake.handlers.remote_host_answer = () => null;
    app = mount(MainWindow, { target: document.body });
    await settle();
    expect($(TestId.VaultGate)).not.toBeNull();
    fake.emit("remote-request", { request_id: "r1", name: "Laptop" });
    await settle();
    expect($(TestId.RemoteRequest)?.textContent).toContain("Laptop wants to connect to this computer");
    expect(usable($(TestId.RemoteRequest))).toBe(true);
    // over the lock screen, and the keys go to it
    const layer = (el: Element | null) => Number((el?.closest(".backdrop") as HTMLElement | null)?.style.zIndex ?? getComputedStyle(el as Element).zIndex);
    expect(layer($(TestId.RemoteRequest))).toBeGreaterThan(100);
    expect($(TestId.RemoteRequest)!.contains(document.activeElement)).toBe(true);
    $(TestId.RemoteViewOnly)!.click();
    await settle();
    expect(fake.called("remote_host_answer")).toEqual([{ requestId: "r1", decision: "view" }]);
    expect(fake.called("vault_unlock")).toEqual([]);
    expect($(TestId.RemoteRequest)).toBeNull();
  });

  test("a page loaded again shows the request still waiting, with the time it has left, and the session running", async () => {
    const fake = backend({ exists: true, unlocked: false });
    fake.handlers.remote_host_requests = () => [
      { request_id: "old", name: "Gone", account: false, age_ms: 115_000 },
      { request_id: "r1", name: "Laptop", account: false, age_ms: 30_000 },
    ];
    fake.handlers.remote_session_info = () => ({ name: "Ana", control: true, unattended: true });
    app = mount(MainWindow, { target: document.body });
    await settle();
    expect(RemoteStore.requests.map((r) => r.request_id)).toEqual(["r1"]);
    expect(Date.now() - RemoteStore.requests[0].at).toBeGreaterThanOrEqual(30_000);
    expect($(TestId.RemoteRequest)?.textContent).toContain("Laptop wants to connect");
    expect(usable($(TestId.RemoteRequest))).toBe(true);
    expect($(TestId.RemoteStripText)?.textContent).toBe("Ana is controlling this computer (unattended)");
    expect(usable($(TestId.RemoteStripEnd))).toBe(true);
  });

  test("a request during a session offers only what can happen: decline now, or allow once the session ends", async () => {
    const fake = backend({ exists: true, unlocked: true });
    fake.handlers.remote_host_answer = () => null;
    fake.handlers.remote_request_permission = () => true;
    app = mount(MainWindow, { target: document.body });
    await settle();
    RemoteStore.host = { id: "123 456 789", code: "1234 5678", screen_allowed: true, input_allowed: true };
    fake.emit("remote-session", { active: true, name: "Ana", control: true, unattended: false, reason: "" });
    fake.emit("remote-request", { request_id: "r2", name: "Bo" });
    await settle();
    const busy = $(TestId.RemoteRequestBusy)?.textContent ?? "";
    expect(busy).toContain("Ana is in a remote session with this computer now");
    expect(busy).toContain("you can allow this request once that session ends, or decline it now");
    // nothing offered that cannot connect
    expect($(TestId.RemoteViewOnly)).toBeNull();
    expect($(TestId.RemoteAllowControl)).toBeNull();
    expect([...$(TestId.RemoteRequest)!.querySelectorAll("button")].map((b) => b.textContent?.trim())).toEqual(["Decline"]);
    // the running session is untouched, and the request waits
    expect($(TestId.RemoteStripText)?.textContent).toBe("Ana is controlling this computer");
    expect(fake.called("remote_host_answer")).toEqual([]);
    // once the session ends the same request can be allowed
    fake.emit("remote-session", { active: false, name: "", control: false, unattended: false, reason: "" });
    await settle();
    expect($(TestId.RemoteRequestBusy)).toBeNull();
    button("Allow control").click();
    await settle();
    expect(fake.called("remote_host_answer")).toEqual([{ requestId: "r2", decision: "control" }]);
    // and declining during a session declines
    fake.emit("remote-session", { active: true, name: "Ana", control: true, unattended: false, reason: "" });
    fake.emit("remote-request", { request_id: "r3", name: "Cy" });
    await settle();
    button("Decline").click();
    await settle();
    expect(fake.called("remote_host_answer")).toEqual([
      { requestId: "r2", decision: "control" },
      { requestId: "r3", decision: "decline" },
    ]);
    expect($(TestId.RemoteRequest)).toBeNull();
  });

  test("a session that starts withdraws the word that the last one ended; a dialog shown meanwhile stays", async () => {
    const fake = backend({ exists: true, unlocked: false });
    app = mount(MainWindow, { target: document.body });
    await settle();
    const session = (active: boolean, name = "") =>
      fake.emit("remote-session", { active, name, control: active, unattended: false, reason: active ? "" : "the viewer left" });
    session(true, "Ana");
    await settle();
    session(false);
    await settle();
    expect($(TestId.Toast)?.textContent).toContain("The remote session on this computer ended.");
    // a new session while the vault is locked: the strip names it, and nothing says it ended
    session(true, "vm");
    await settle();
    expect($(TestId.RemoteStripText)?.textContent).toBe("vm is controlling this computer");
    expect(document.body.textContent).not.toContain("The remote session on this computer ended.");
    // a notice of something else is not taken away by a session that starts
    session(false);
    await settle();
    const other = confirm({ title: "Something else", lines: [] });
    await settle();
    session(true, "Bo");
    await settle();
    expect($(TestId.Confirm)?.textContent).toContain("Something else");
    $(TestId.ConfirmCancel)!.click();
    expect(await other).toBe(false);
  });

  // A question of the person's own is theirs to answer: the end of a session is said after it,
  // never by answering it "no" unseen (the person's pending act would silently not happen); and not
  // at all once another session began meanwhile.
  test.each([
    { what: "the end is said after it", beginsAgain: false },
    { what: "a session begun meanwhile leaves the end unsaid", beginsAgain: true },
  ])("a session that ends while a question of the person's own is open leaves that question open: $what", async ({ beginsAgain }) => {
    const fake = backend({ exists: true, unlocked: true });
    app = mount(MainWindow, { target: document.body });
    await settle();
    fake.emit("remote-session", { active: true, name: "Ana", control: true, unattended: false, reason: "" });
    await settle();
    let answered: boolean | null = null;
    const own = confirm({ title: "Delete the connection?", lines: [] });
    void own.then((ok) => (answered = ok));
    await settle();
    try {
      fake.emit("remote-session", { active: false, name: "", control: false, unattended: false, reason: "the viewer left" });
      await settle();
      if (beginsAgain) {
        fake.emit("remote-session", { active: true, name: "Bo", control: true, unattended: false, reason: "" });
        await settle();
      }
      expect(answered, "the person's question was answered for them").toBeNull();
      expect($(TestId.Confirm)?.textContent).toContain("Delete the connection?");
      $(TestId.ConfirmOk)!.click();
      expect(await own).toBe(true);
      await settle();
      // Said after it, as a notice or a toast.
      if (beginsAgain) expect(document.body.textContent).not.toContain("The remote session on this computer ended.");
      else expect(document.body.textContent).toContain("The remote session on this computer ended.");
    } finally {
      // The one dialog is shared by every test of this file: nothing is left open for the next.
      answerConfirm(false);
      await settle();
    }
  });

  // The end of a session comes from the other computer, at any moment: the person may be typing
  // a command or the vault's passphrase just then. The notice is shown, but the keys stay where
  // they were typed: on its OK button a space or Enter would dismiss it unread, and the keys meant
  // for the field or terminal are lost (a command runs without the characters the button ate).
  // An SSH server's question (its code field) is a question of the person's own too, one the
  // notice does not wait behind.
  const serverAsks = (fake: FakeBackend) =>
    fake.emit("otp-prompt", { request_id: "r9", host: "h", port: 22, user: "u", name: "", instructions: "", prompts: [{ text: "Code", echo: true }] });
  test.each([
    { what: "a field of the unlocked window", unlocked: true, field: TestId.SidebarSearch, open: null },
    { what: "the passphrase on the lock screen", unlocked: false, field: TestId.VaultPassphrase, open: null },
    { what: "the code an SSH server asks for", unlocked: true, field: TestId.OtpField, open: serverAsks },
  ])("a session that ends while the person types in $what leaves the keys there", async ({ unlocked, field, open }) => {
    const fake = backend({ exists: true, unlocked });
    fake.handlers.otp_answer = () => null;
    app = mount(MainWindow, { target: document.body });
    await settle();
    fake.emit("remote-session", { active: true, name: "Ana", control: true, unattended: true, reason: "" });
    await settle();
    open?.(fake);
    await settle();
    const typed = $(field) as HTMLInputElement;
    typed.focus();
    type(typed, "correct h");
    await settle();
    expect(document.activeElement).toBe(typed);
    try {
      fake.emit("remote-session", { active: false, name: "", control: false, unattended: false, reason: "the viewer left" });
      await settle();
      expect($(TestId.Toast)?.textContent).toContain("The remote session on this computer ended.");
      expect(document.activeElement, "the notice took the keys from where the person types").toBe(typed);
    } finally {
      answerConfirm(false);
      await settle();
    }
  });

  // A notice acts on nothing the lock hides: taken down by the lock (the auto-lock of a person who
  // is away, as during an unattended session), the end of the session is never said.
  test("the notice that a session ended outlives a lock that comes after it", async () => {
    const fake = await sessionOfAna({}, { control: true, unattended: true });
    await settle();
    try {
      fake.emit("remote-session", { active: false, name: "", control: false, unattended: false, reason: "the viewer left" });
      await settle();
      expect($(TestId.Toast)?.textContent).toContain("The remote session on this computer ended.");
      $(TestId.SidebarLock)!.click();
      await settle();
      expect($(TestId.VaultGate)).not.toBeNull();
      expect(document.body.textContent, "the lock took the notice away unread").toContain("The remote session on this computer ended.");
    } finally {
      answerConfirm(false);
      await settle();
    }
  });

  // Nobody may be there to read it, or the person is busy elsewhere: no time runs it out, and a
  // passing toast shown over it gives it back when it goes.
  test("the word that a session ended stays until the person closes it", async () => {
    const fake = await sessionOfAna({}, { control: true, unattended: true });
    await settle();
    fake.emit("remote-session", { active: false, name: "", control: false, unattended: false, reason: "the viewer left" });
    await settle();
    vi.useFakeTimers();
    try {
      vi.advanceTimersByTime(TOAST_BAD_MS * 10);
      toast("Copied");
      flushSync();
      expect($(TestId.Toast)?.textContent).toContain("Copied");
      vi.advanceTimersByTime(TOAST_BAD_MS);
      flushSync();
      expect($(TestId.Toast)?.textContent).toContain("The remote session on this computer ended.");
    } finally {
      vi.useRealTimers();
    }
    $(TestId.ToastClose)!.click();
    await settle();
    expect($(TestId.Toast)).toBeNull();
  });

  // The viewer leaves when it likes: a failure of the person's own act, said a moment before, is
  // still read. Seen over time, both are said, and the end is what stays.
  test("a toast shown as a session ends is read too, and the end stays after it", async () => {
    const fake = await sessionOfAna({}, { control: true, unattended: false });
    await settle();
    vi.useFakeTimers();
    try {
      toast("ssh: connection refused", true);
      flushSync();
      fake.emit("remote-session", { active: false, name: "", control: false, unattended: false, reason: "the viewer left" });
      await vi.advanceTimersByTimeAsync(0);
      flushSync();
      const seen = new Set<string>();
      for (let ms = 0; ms <= 2 * TOAST_BAD_MS; ms += 500) {
        seen.add($(TestId.Toast)?.textContent ?? "");
        vi.advanceTimersByTime(500);
        flushSync();
      }
      expect([...seen].some((t) => t.includes("ssh: connection refused")), "the failure went unread").toBe(true);
      expect($(TestId.Toast)?.textContent).toContain("The remote session on this computer ended.");
    } finally {
      vi.useRealTimers();
      $(TestId.ToastClose)?.click();
      await settle();
    }
  });

  test("a close held while a session runs asks; End session ends it, and a session that ends withdraws the question", async () => {
    const fake = await sessionOfAna({ remote_session_end: () => null }, { control: true, unattended: true });
    await settle();
    fake.emit("remote-close-held", { name: "Ana" });
    await settle();
    expect($(TestId.Confirm)?.textContent).toContain("A remote session is running");
    expect($(TestId.Confirm)?.textContent).toContain("Ana is connected to this computer.");
    button("Keep the session").click();
    await settle();
    expect(fake.called("remote_session_end")).toEqual([]);
    expect($(TestId.RemoteStripText)?.textContent).toBe("Ana is controlling this computer (unattended)");
    fake.emit("remote-close-held", { name: "Ana" });
    await settle();
    $(TestId.ConfirmOk)!.click();
    await settle();
    expect(fake.called("remote_session_end")).toHaveLength(1);
    expect($(TestId.RemoteStrip)).toBeNull();
    // asked, then the viewer leaves: the question goes, the end is said
    fake.emit("remote-session", { active: true, name: "Bo", control: true, unattended: true, reason: "" });
    await settle();
    fake.emit("remote-close-held", { name: "Bo" });
    await settle();
    expect($(TestId.Confirm)?.textContent).toContain("Bo is connected to this computer.");
    fake.emit("remote-session", { active: false, name: "", control: false, unattended: false, reason: "the viewer left" });
    await settle();
    expect($(TestId.Confirm)).toBeNull();
    expect($(TestId.Toast)?.textContent).toContain("The remote session on this computer ended.");
    expect(fake.called("remote_session_end")).toHaveLength(1);
    // a held close that arrives after the end asks nothing
    fake.emit("remote-close-held", { name: "Bo" });
    await settle();
    expect($(TestId.Confirm)).toBeNull();
  });

  test("a close held for a session the page has not heard of yet asks about the one the back end runs", async () => {
    const fake = backend({ exists: true, unlocked: true });
    let running: { name: string; control: boolean; unattended: boolean } | null = null;
    fake.handlers.remote_session_info = () => running;
    fake.handlers.remote_session_end = () => null;
    app = mount(MainWindow, { target: document.body });
    await settle();
    // the back end holds the close for Ana; her "remote-session" is still on its way
    running = { name: "Ana", control: true, unattended: false };
    fake.emit("remote-close-held", { name: "Ana" });
    await settle();
    const question = $(TestId.Confirm);
    expect(question?.textContent).toContain("Ana is connected to this computer.");
    expect($(TestId.RemoteStripText)?.textContent).toBe("Ana is controlling this computer");
    // the event comes: the same session, the same question
    fake.emit("remote-session", { active: true, name: "Ana", control: true, unattended: false, reason: "" });
    await settle();
    expect($(TestId.Confirm)).toBe(question);
    $(TestId.ConfirmOk)!.click();
    await settle();
    expect(fake.called("remote_session_end")).toHaveLength(1);
    // with no session on the back end either, nothing is asked
    running = null;
    fake.emit("remote-close-held", { name: "Ana" });
    await settle();
    expect($(TestId.Confirm)).toBeNull();
  });

  test("the question about ending a session is about the one running when it shows, and waits for an open question", async () => {
    const fake = backend({ exists: true, unlocked: true });
    fake.handlers.remote_session_end = () => null;
    app = mount(MainWindow, { target: document.body });
    await settle();
    const session = (active: boolean, name = "") =>
      fake.emit("remote-session", { active, name, control: active, unattended: true, reason: active ? "" : "the viewer left" });
    // the close was held for Ana; Ana left and Bo came before the page heard of it
    session(true, "Ana");
    session(false);
    session(true, "Bo");
    fake.emit("remote-close-held", { name: "Ana" });
    await settle();
    expect($(TestId.Confirm)?.textContent).toContain("Bo is connected to this computer.");
    expect($(TestId.Confirm)?.textContent).not.toContain("Ana");
    // asked about Bo; Bo leaves and Cy comes at once: the question about Bo goes, Cy is asked about
    session(false);
    session(true, "Cy");
    await settle();
    expect($(TestId.Confirm)?.textContent).toContain("Cy is connected to this computer.");
    expect(fake.called("remote_session_end")).toEqual([]);
    $(TestId.ConfirmOk)!.click();
    await settle();
    expect(fake.called("remote_session_end")).toHaveLength(1);
    expect($(TestId.Confirm)).toBeNull();

    // a question of the person's own is open: the close's question waits behind it, unsaid answers none
    session(true, "Di");
    await settle();
    const own = confirm({ title: "Delete the connection?", lines: [] });
    await settle();
    fake.emit("remote-close-held", { name: "Di" });
    await settle();
    expect($(TestId.Confirm)?.textContent).toContain("Delete the connection?");
    $(TestId.ConfirmOk)!.click();
    expect(await own).toBe(true);
    await settle();
    expect($(TestId.Confirm)?.textContent).toContain("Di is connected to this computer.");
    button("Keep the session").click();
    await settle();
    expect(fake.called("remote_session_end")).toHaveLength(1);
  });

  test("a new request's prompt takes the keys beside the word that the last session ended, which stays", async () => {
    const fake = await sessionOfAna({ remote_host_answer: () => null }, { control: false, unattended: false });
    await settle();
    fake.emit("remote-session", { active: false, name: "", control: false, unattended: false, reason: "the viewer left" });
    await settle();
    expect($(TestId.Toast)?.textContent).toContain("The remote session on this computer ended.");
    fake.emit("remote-request", { request_id: "r4", name: "Dee" });
    await settle();
    const dialogs = [...document.querySelectorAll('[role="alertdialog"]')];
    expect(dialogs[dialogs.length - 1]).toBe($(TestId.RemoteRequest));
    expect($(TestId.RemoteRequest)!.contains(document.activeElement)).toBe(true);
    button("Allow control").click();
    await settle();
    expect(fake.called("remote_host_answer")).toEqual([{ requestId: "r4", decision: "control" }]);
    expect($(TestId.Toast)?.textContent).toContain("The remote session on this computer ended.");
  });

  test("a stranger's name with bidi controls is shown as escapes in the prompt", async () => {
    const fake = backend({ exists: true, unlocked: true });
    app = mount(MainWindow, { target: document.body });
    await settle();
    fake.emit("remote-request", { request_id: "r5", name: "Ann\u202Egnp.exe" });
    await settle();
    const title = $(TestId.RemoteRequest)!.querySelector("h2")!.textContent!;
    expect(title).toContain("Ann\\u202Egnp.exe");
    expect(title).not.toContain("\u202E");
  });
});
