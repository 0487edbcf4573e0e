// Detaching in the interface (jsdom, fake back end): the main window's detach action, the detached
// window's page with its hand-back, lock and activity, and the server load strip.
import { afterEach, beforeEach, describe, expect, test, vi } from "vitest";
import { mount, unmount } from "svelte";
import MainWindow from "./views/MainWindow.svelte";
import DetachedWindow from "./views/DetachedWindow.svelte";
import ServerLoad from "./views/ServerLoad.svelte";
import { FakeBackend } from "../lib/testing/fakeBackend";
import { $, $$, cleanUp, settle } from "../lib/testing/dom";
import { VaultInfo } from "../lib/stores/vault.svelte";
import { GroupStore, SessionStore } from "../lib/stores/sessions.svelte";
import type { Channel } from "../lib/ipc/backend";
import type { DetachSpec, ServerStats } from "../lib/ipc/types";
import { TestId } from "../lib/testid";
import { WidthLog, handOver } from "../lib/terminal/widths";
import { __testing as bridge } from "../lib/bridge";

let app: ReturnType<typeof mount> | undefined;

beforeEach(() => {
  Object.assign(VaultInfo, { loaded: false, exists: false, unlocked: false });
  Object.assign(SessionStore, { list: [], error: "", ready: false });
  GroupStore.list = [];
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
    expect($$(TestId.Terminal)).toEqual([]);
    expect(fake.called("term_close")).toEqual([]);

    // Handed back: a new tab that attaches to the same terminal.
    fake.emit("reattach", { ...SPEC, term_id: 7, kind: "local", title: "Local shell" });
    await settle();
    await vi.waitFor(() => expect(fake.called("term_attach").map((a) => (a as { id: number }).id)).toEqual([7]));
    expect(fake.called("term_open_local").length).toBe(1);
  });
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
      detach_release: () => null,
      event_emit: () => null,
    });
    return { fake, channels };
  }

  test("attaches, reports activity at most every 4 s, and hands the terminal back before it closes", async () => {
    const close = vi.spyOn(window, "close").mockImplementation(() => {});
    handOver(7, undefined); // as the main window does before it opens this one
    const { fake, channels } = detached({ now: true });
    app = mount(DetachedWindow, { target: document.body, props: { spec: SPEC } });
    await settle();
    await vi.waitFor(() => expect(fake.called("term_attach")).toEqual([{ id: 7, onData: channels[0] }]));
    expect($(TestId.DetachedWindow)?.textContent).toContain("web-1");
    expect(fake.called("term_open_ssh")).toEqual([]);

    for (let i = 0; i < 5; i++) window.dispatchEvent(new KeyboardEvent("keydown", { key: "a" }));
    await settle();
    expect(fake.called("event_emit")).toEqual([{ event: "user-activity", payload: null }]);

    $(TestId.DetachedReattach)!.click();
    await settle();
    const order = fake.calls.map((c) => c.cmd).filter((c) => c === "detach_release" || c === "event_emit");
    expect(order.slice(-2)).toEqual(["detach_release", "event_emit"]);
    expect(fake.called("detach_release")).toEqual([{ id: 7 }]);
    expect(fake.called("event_emit").at(-1)).toEqual({ event: "reattach", payload: SPEC });
    expect(close).toHaveBeenCalledTimes(1);
  });

  test("replays a line the shell wrapped by hand at the width it was written at, whole", async () => {
    // bash at 30 columns: the wrap of a long line is a space and a carriage return
    const replay = "P$ echo xxxxxxxxxxxxxxxxxxxxxx \rxxxxxxxxxxxxxxxxxx\r\nxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx\r\nP$ ";
    handOver(7, new WidthLog([{ cols: 30, bytes: replay.length }]));
    const { fake, channels } = detached({ now: true });
    app = mount(DetachedWindow, { target: document.body, props: { spec: SPEC } });
    await settle();
    await vi.waitFor(() => expect(channels.length).toBe(1));
    channels[0].receive(new TextEncoder().encode(replay));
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
    await vi.waitFor(() => expect(rows()).toContain("exit vim"));
    await settle();
    expect(writes()).toEqual(["\r"]);

    // the back end marks where the replay ends; what follows is a program asking now
    bridge.markChannel(channels[0].id);
    channels[0].receive(new TextEncoder().encode("\x1b[c"));
    await vi.waitFor(() => expect(writes()).toEqual(["\r", "\x1b[?1;2c"]));
    await settle();
    expect(writes()).toEqual(["\r", "\x1b[?1;2c"]);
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
});

describe("server load strip", () => {
  test("shows what the server answered, and nothing after a failure", async () => {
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
    fail = true;
    app = mount(ServerLoad, { target: document.body, props: { termId: 4 } });
    await settle();
    expect($(TestId.ServerLoad)).toBeNull();
  });
});
