// The session bar page and the chat and files panel against a fake back end: the bar's texts
// for each kind of session, the panel's size requests, the chat subscription's rows and the
// panel's sending and its failures.
import { afterEach, beforeEach, describe, expect, test } from "vitest";
import { flushSync, mount, unmount } from "svelte";
import App from "../App.svelte";
import SessionBar from "./views/SessionBar.svelte";
import { FakeBackend, type Handlers } from "../lib/testing/fakeBackend";
import { $, $$, cleanUp, settle } from "../lib/testing/dom";
import { TestId } from "../lib/testid";
import { RemoteChatStore, clearChat, fileKey, percent } from "../lib/remote/chat.svelte";
import type { HostedSession, RemoteFile } from "../lib/ipc/types";

let view: ReturnType<typeof mount> | undefined;

beforeEach(() => clearChat());
afterEach(() => {
  if (view) unmount(view);
  view = undefined;
  cleanUp();
});

function backend(info: HostedSession | null, extra: Handlers = {}) {
  return new FakeBackend({
    remote_session_info: () => info,
    remote_session_bar_size: () => null,
    remote_session_end: () => null,
    remote_session_chat: () => null,
    remote_session_send_files: () => 2,
    ...extra,
  });
}

async function showBar() {
  view = mount(SessionBar, { target: document.body });
  await settle();
}

const click = async (id: TestId) => {
  $(id)!.click();
  await settle();
};

describe("bar text", () => {
  test.each([
    ["unattended", { name: "Ana", unattended: true, control: true }, "Ana is controlling this computer (unattended)"],
    ["control", { name: "Ana", unattended: false, control: true }, "Ana is controlling this computer"],
    ["view only", { name: "Ana", unattended: false, control: false }, "Ana is viewing this computer"],
    ["no session yet", null, "Remote session"],
  ])("%s", async (_, info, text) => {
    backend(info as HostedSession | null);
    await showBar();
    expect($(TestId.SessionBarText)?.textContent).toBe(text);
  });

  test("the session event names the viewer when the info came before it; its end changes nothing", async () => {
    const fake = backend(null);
    await showBar();
    expect($(TestId.SessionBarText)?.textContent).toBe("Remote session");
    fake.emit("remote-session", { active: true, name: "Bo", control: false, reason: "", unattended: false });
    await settle();
    expect($(TestId.SessionBarText)?.textContent).toBe("Bo is viewing this computer");
    fake.emit("remote-session", { active: false, name: "", control: false, reason: "the session ended", unattended: false });
    await settle();
    expect($(TestId.SessionBarText)?.textContent).toBe("Bo is viewing this computer");
  });

  test("the page of the sessionbar window is the bar", async () => {
    backend({ name: "Ana", unattended: false, control: true });
    history.replaceState(null, "", "?sessionbar=1");
    view = mount(App, { target: document.body });
    await settle();
    history.replaceState(null, "", "/");
    expect($(TestId.SessionBarText)?.textContent).toBe("Ana is controlling this computer");
  });
});

describe("the panel and the window size", () => {
  test("each change of the panel asks for one size, in order; nothing is asked at mount", async () => {
    const fake = backend({ name: "Ana", unattended: false, control: true });
    await showBar();
    expect(fake.called("remote_session_bar_size")).toEqual([]);
    expect($(TestId.ChatPanel)).toBeNull();
    await click(TestId.SessionBarChat);
    expect($(TestId.ChatPanel)).not.toBeNull();
    expect($(TestId.SessionBar)!.classList.contains("open")).toBe(true);
    expect($(TestId.SessionBarChat)!.getAttribute("aria-pressed")).toBe("true");
    await click(TestId.SessionBarChat);
    await click(TestId.SessionBarChat);
    expect(fake.called("remote_session_bar_size")).toEqual([{ open: true }, { open: false }, { open: true }]);
  });

  test("a line from the viewer opens the panel once, with its count; a click clears the count", async () => {
    const fake = backend({ name: "Ana", unattended: false, control: true });
    await showBar();
    fake.emit("remote-chat", { from: "them", text: "hello" });
    fake.emit("remote-chat", { from: "them", text: "again" });
    await settle();
    expect(fake.called("remote_session_bar_size")).toEqual([{ open: true }]);
    expect($$(TestId.ChatLine).map((e) => e.textContent)).toEqual(["hello", "again"]);
    // The first line arrived while the panel was closed.
    expect($(TestId.SessionBarChat)!.textContent).toContain("1");
    await click(TestId.SessionBarChat);
    expect(RemoteChatStore.unread).toBe(0);
    expect(fake.called("remote_session_bar_size")).toEqual([{ open: true }, { open: false }]);
  });

  test("a new session clears the lines and files and closes the panel", async () => {
    const fake = backend({ name: "Ana", unattended: false, control: true });
    await showBar();
    fake.emit("remote-chat", { from: "them", text: "hello" });
    fake.emit("remote-file", { dir: "in", name: "a.txt", path: "/home/u/Downloads/a.txt", done: true });
    await settle();
    fake.emit("remote-session", { active: true, name: "Bo", control: true, reason: "", unattended: false });
    await settle();
    expect(RemoteChatStore.lines).toEqual([]);
    expect(RemoteChatStore.files).toEqual([]);
    expect($(TestId.ChatPanel)).toBeNull();
    expect(fake.called("remote_session_bar_size")).toEqual([{ open: true }, { open: false }]);
  });

  test("End session asks the back end to end it", async () => {
    const fake = backend({ name: "Ana", unattended: false, control: true });
    await showBar();
    await click(TestId.SessionBarEnd);
    expect(fake.called("remote_session_end")).toHaveLength(1);
  });
});

describe("chat and files", () => {
  test.each<[string, RemoteFile, string]>([
    ["going out", { dir: "out", id: 2147483648, name: "a", sent: 5, size: 10, done: false, error: "" }, "out-2147483648"],
    ["saved", { dir: "in", name: "a", path: "/d/a", done: true }, "in-a-/d/a"],
    ["failed", { dir: "in", name: "a", done: true, error: "too many files at once" }, "in-a-too many files at once"],
  ])("row key of a file %s", (_, f, key) => expect(fileKey(f)).toBe(key));

  test.each([
    [0, 0, 100],
    [1, 3, 33],
    [2, 3, 67],
  ])("%i of %i bytes shows %i%%", (sent, size, p) => {
    expect(percent({ dir: "out", id: 1, name: "a", sent, size, done: false })).toBe(p);
  });

  test("progress of a file going out replaces its row; rows show their state", async () => {
    const fake = backend({ name: "Ana", unattended: false, control: true });
    await showBar();
    await click(TestId.SessionBarChat);
    const out = (sent: number, done: boolean, error = ""): RemoteFile => ({ dir: "out", id: 2147483648, name: "big.bin", sent, size: 200, done, error });
    fake.emit("remote-file", out(50, false));
    await settle();
    const rows = () => $$(TestId.ChatFileRow).map((e) => e.textContent!.replace(/\s+/g, " ").trim());
    expect(rows()).toEqual(["↑ big.bin 25%"]);
    fake.emit("remote-file", out(200, true));
    fake.emit("remote-file", { ...out(0, true, "stopped"), id: 2147483649, name: "c.bin" });
    fake.emit("remote-file", { dir: "in", name: "x.txt", done: true, error: "view only: the person at this computer did not allow control" });
    fake.emit("remote-file", { dir: "in", name: "y.txt", path: "/home/u/Downloads/y.txt", done: true });
    await settle();
    expect(rows()).toEqual([
      "↑ big.bin sent",
      "↑ c.bin stopped",
      "↓ x.txt view only: the person at this computer did not allow control",
      "↓ y.txt Show in folder",
    ]);
  });

  test("the last 30 file rows and the last 200 lines are kept", async () => {
    const fake = backend({ name: "Ana", unattended: false, control: true });
    await showBar();
    for (let i = 0; i < 35; i++) fake.emit("remote-file", { dir: "out", id: i, name: `f${i}`, sent: 0, size: 1, done: false, error: "" });
    for (let i = 0; i < 205; i++) fake.emit("remote-chat", { from: "them", text: `l${i}` });
    await settle();
    expect(RemoteChatStore.files.map((f) => f.name)[0]).toBe("f5");
    expect(RemoteChatStore.files).toHaveLength(30);
    expect(RemoteChatStore.lines).toHaveLength(200);
    expect(RemoteChatStore.lines[0].text).toBe("l5");
  });

  test("a line is sent trimmed and shown as own; a failure shows below and the next success clears it", async () => {
    let fail = true;
    const fake = backend(
      { name: "Ana", unattended: false, control: true },
      {
        remote_session_chat: () => {
          if (fail) throw new Error("no remote session is running");
          return null;
        },
      },
    );
    await showBar();
    await click(TestId.SessionBarChat);
    const input = $(TestId.ChatInput) as HTMLInputElement;
    const send = $(TestId.ChatSend) as HTMLButtonElement;
    expect(send.disabled).toBe(true);
    input.value = "   ";
    input.dispatchEvent(new Event("input"));
    flushSync();
    expect(send.disabled).toBe(true);
    input.value = "  hi there ";
    input.dispatchEvent(new Event("input"));
    flushSync();
    expect(send.disabled).toBe(false);
    await click(TestId.ChatSend);
    expect($(TestId.ChatError)?.textContent).toBe("no remote session is running");
    expect(input.value).toBe("  hi there ");
    fail = false;
    await click(TestId.ChatSend);
    expect(fake.called("remote_session_chat")).toEqual([{ text: "hi there" }, { text: "hi there" }]);
    expect($(TestId.ChatError)).toBeNull();
    expect(input.value).toBe("");
    expect(RemoteChatStore.lines).toMatchObject([{ from: "me", text: "hi there" }]);
    expect(input.maxLength).toBe(4000);
  });

  test("Send files asks the back end to choose and send; its failure is shown", async () => {
    const fake = backend(
      { name: "Ana", unattended: false, control: true },
      {
        remote_session_send_files: () => {
          throw new Error("no remote session is running");
        },
      },
    );
    await showBar();
    await click(TestId.SessionBarChat);
    expect($(TestId.ChatSendFiles)!.title).toBe("They arrive in the Downloads folder of the other computer.");
    await click(TestId.ChatSendFiles);
    expect(fake.called("remote_session_send_files")).toHaveLength(1);
    expect($(TestId.ChatError)?.textContent).toBe("no remote session is running");
  });
});

describe("what this computer says of the session", () => {
  test("a copied text too long to send is said in the panel, which opens, apart from the viewer's lines", async () => {
    const be = backend({ name: "Ana", unattended: false, control: true });
    await showBar();
    be.emit("remote-chat", { from: "note", text: "The copied text is larger than 60,000 bytes, so it was not sent to the other computer." });
    await settle();
    const line = $(TestId.ChatLine)!;
    expect(line.textContent).toBe("The copied text is larger than 60,000 bytes, so it was not sent to the other computer.");
    expect(line.classList.contains("note")).toBe(true);
    expect(be.called("remote_session_bar_size")).toEqual([{ open: true }]);
  });
});
