// Remote desktops in the main window against a fake back end: the request queue and its expiry,
// the hosting section, connecting by ID, the connect dialog for one's own computers, saved
// screens and their tunnels.
import { afterEach, beforeEach, describe, expect, test, vi } from "vitest";
import RemoteDesktopsPanel from "./remote/RemoteDesktopsPanel.svelte";
import RemoteRequestPrompt from "./remote/RemoteRequestPrompt.svelte";
import ConnectMineDialog from "./remote/ConnectMineDialog.svelte";
import { FakeBackend, fail } from "../lib/testing/fakeBackend";
import { $ } from "../lib/testing/dom";
import { settle, show, unmountViews, useFakeClock } from "../lib/testing/views";
import { RemoteStore, REQUEST_TTL_MS, countryText, lastSeenParts, subscribeRequests } from "../lib/stores/remote.svelte";
import { SessionStore } from "../lib/stores/sessions.svelte";
import { SyncInfo } from "../lib/stores/sync.svelte";
import type { DeviceView } from "../lib/remote/types";
import type { Session } from "../lib/ipc/types";
import type { TunnelRow } from "../lib/tools/tunnels";
import { TestId } from "../lib/testid";
import { openScreen } from "../lib/remote/desktops";

const FRESH = JSON.parse(JSON.stringify(RemoteStore));
const FRESH_SYNC = JSON.parse(JSON.stringify(SyncInfo));

function type(el: Element | null, value: string) {
  const input = el as HTMLInputElement;
  input.value = value;
  input.dispatchEvent(new Event("input", { bubbles: true }));
}
const button = (text: string) => [...document.querySelectorAll("button")].find((b) => b.textContent?.trim() === text) as HTMLButtonElement;

const device = (over: Partial<DeviceView> = {}): DeviceView => ({
  name: "studio",
  sign_pk: "pk-studio",
  unattended: true,
  os: "Debian GNU/Linux 12",
  model: "",
  version: "1.0.12",
  online: true,
  running: true,
  last_seen: null,
  country: "",
  me: false,
  trusted_until: null,
  password_saved: false,
  ...over,
});

const ssh: Session = { id: "s1", name: "bastion", kind: "ssh", host: "b.example", port: 22, user: "ops" };

beforeEach(() => {
  Object.assign(RemoteStore, structuredClone(FRESH));
  Object.assign(SyncInfo, structuredClone(FRESH_SYNC));
  Object.assign(SessionStore, { list: [ssh], error: "", ready: true });
});
afterEach(() => {
  unmountViews();
  FakeBackend.restore();
});

describe("attended requests", () => {
  test("only the first request shows, later ones wait behind it, and one unanswered for 110 s is gone", async () => {
    useFakeClock();
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout", "Date"] });
    const be = new FakeBackend({ remote_host_answer: () => null });
    const off = subscribeRequests();
    show(RemoteRequestPrompt, {});
    be.emit("remote-request", { request_id: "r1", name: "laptop" });
    vi.advanceTimersByTime(50_000);
    be.emit("remote-request", { request_id: "r2", name: "" });
    await settle();
    expect($(TestId.RemoteRequest)?.textContent).toContain("laptop wants to connect to this computer");
    // the first expires; the second, 50 s younger, shows with the nameless wording
    vi.advanceTimersByTime(REQUEST_TTL_MS - 50_000 + 1000);
    await settle();
    expect(RemoteStore.requests.map((r) => r.request_id)).toEqual(["r2"]);
    expect($(TestId.RemoteRequest)?.textContent).toContain("Someone wants to connect");
    button("View only").click();
    await settle();
    expect(be.called("remote_host_answer")).toEqual([{ requestId: "r2", decision: "view" }]);
    expect($(TestId.RemoteRequest)).toBeNull();
    off();
  });

  test("a sender's newer offer, under the same id, replaces its request in place instead of showing twice", async () => {
    const be = new FakeBackend({ remote_host_answer: () => null });
    const off = subscribeRequests();
    show(RemoteRequestPrompt, {});
    be.emit("remote-request", { request_id: "r1", name: "laptop" });
    be.emit("remote-request", { request_id: "r2", name: "desk" });
    be.emit("remote-request", { request_id: "r1", name: "Alice's laptop" });
    await settle();
    expect(RemoteStore.requests.map((r) => [r.request_id, r.name])).toEqual([
      ["r1", "Alice's laptop"],
      ["r2", "desk"],
    ]);
    expect($(TestId.RemoteRequest)?.textContent).toContain("Alice's laptop wants to connect to this computer");
    off();
  });

  test("the account's computers wait ahead of strangers, but never ahead of the request showing", async () => {
    const be = new FakeBackend({ remote_host_answer: () => null });
    const off = subscribeRequests();
    show(RemoteRequestPrompt, {});
    const rows: [string, boolean | undefined][] = [
      ["s1", false],
      ["s2", undefined],
      ["a1", true],
      ["s3", false],
      ["a2", true],
    ];
    for (const [id, account] of rows) be.emit("remote-request", { request_id: id, name: id, account });
    await settle();
    expect(RemoteStore.requests.map((r) => r.request_id)).toEqual(["s1", "a1", "a2", "s2", "s3"]);
    expect($(TestId.RemoteRequest)?.textContent).toContain("s1 wants to connect");
    button("Decline").click();
    await settle();
    expect($(TestId.RemoteRequest)?.textContent).toContain("a1 wants to connect");
    // With nothing waiting, an account's computer simply comes first.
    RemoteStore.requests = [];
    be.emit("remote-request", { request_id: "a3", name: "a3", account: true });
    be.emit("remote-request", { request_id: "a4", name: "a4", account: true });
    expect(RemoteStore.requests.map((r) => r.request_id)).toEqual(["a3", "a4"]);
    off();
  });

  test("allowing control first asks for input when it is missing; a failed answer shows in the store", async () => {
    const be = new FakeBackend({
      remote_request_permission: () => true,
      remote_permissions: () => ({ input: true, screen: true }),
      remote_host_answer: () => fail("that request is gone"),
    });
    RemoteStore.host = { id: "123 456 789", code: "1234 5678", screen_allowed: true, input_allowed: false };
    RemoteStore.requests = [{ request_id: "r1", name: "x", at: Date.now() }];
    show(RemoteRequestPrompt, {});
    await settle();
    button("Allow control").click();
    await settle();
    expect(be.calls.map((c) => c.cmd)).toEqual(["remote_request_permission", "remote_permissions", "remote_host_answer"]);
    expect(be.called("remote_host_answer")).toEqual([{ requestId: "r1", decision: "control" }]);
    expect(RemoteStore.error).toBe("that request is gone");
    expect(RemoteStore.host.input_allowed).toBe(true);
  });

  test("the session events fill and clear the session, keeping the reason of one that ended", () => {
    const be = new FakeBackend({});
    const off = subscribeRequests();
    be.emit("remote-session", { active: false, name: "", control: false, reason: "ignored", unattended: false });
    expect(RemoteStore.ended).toBe("");
    be.emit("remote-session", { active: true, name: "laptop", control: true, reason: "", unattended: true });
    expect(RemoteStore.session).toEqual({ name: "laptop", control: true, unattended: true });
    be.emit("remote-session", { active: false, name: "laptop", control: true, reason: "the viewer left", unattended: true });
    expect(RemoteStore.session).toBeNull();
    expect(RemoteStore.ended).toBe("the viewer left");
    off();
    be.emit("remote-session", { active: true, name: "after", control: false, reason: "", unattended: false });
    expect(RemoteStore.session).toBeNull();
  });
});

describe("the remote desktops panel", () => {
  test("hosting shows the ID, the code and the session; Stop clears them", async () => {
    const be = new FakeBackend({
      remote_devices: () => [device({ me: true, name: "here", sign_pk: "me" })],
      remote_host_start: () => ({ id: "123 456 789", code: "1234 5678", screen_allowed: true, input_allowed: true }),
      remote_host_stop: () => null,
    });
    show(RemoteDesktopsPanel, { onclose: () => {}, onedit: () => {}, onnew: () => {} });
    await settle();
    expect($(TestId.RemoteYourComputers)?.textContent).toContain("Your other computers show here");
    $(TestId.RemoteAllow)!.click();
    await settle();
    expect($(TestId.RemoteHostId)?.textContent).toBe("123 456 789");
    expect($(TestId.RemoteHostCode)?.textContent).toBe("1234 5678");
    RemoteStore.session = { name: "laptop", control: false, unattended: false };
    await settle();
    expect($(TestId.RemoteSessionLine)?.textContent).toContain("laptop is viewing this computer");
    // The viewer chose its name: its bidi controls show as escapes, and reorder nothing.
    RemoteStore.session = { name: "Ann\u202Egniweiv si", control: true, unattended: false };
    await settle();
    expect($(TestId.RemoteSessionLine)?.textContent).toContain("Ann\\u202Egniweiv si is controlling this computer");
    $(TestId.RemoteStop)!.click();
    await settle();
    expect(be.called("remote_host_stop")).toHaveLength(1);
    expect(RemoteStore.host).toBeNull();
    expect(RemoteStore.session).toBeNull();
    expect($(TestId.RemoteAllow)).not.toBeNull();
  });

  test("a Stop that failed leaves hosting and its session shown, and says why", async () => {
    new FakeBackend({
      remote_devices: () => [device({ me: true, name: "here", sign_pk: "me" })],
      remote_host_start: () => ({ id: "123 456 789", code: "1234 5678", screen_allowed: true, input_allowed: true }),
      remote_host_stop: () => fail("the back end did not answer"),
    });
    show(RemoteDesktopsPanel, { onclose: () => {}, onedit: () => {}, onnew: () => {} });
    await settle();
    $(TestId.RemoteAllow)!.click();
    await settle();
    RemoteStore.session = { name: "laptop", control: false, unattended: false };
    await settle();
    $(TestId.RemoteStop)!.click();
    await settle();
    expect($(TestId.RemoteHostId)?.textContent).toBe("123 456 789");
    expect($(TestId.RemoteSessionLine)?.textContent).toContain("laptop is viewing this computer");
    expect($(TestId.RemoteError)?.textContent).toBe("the back end did not answer");
  });

  // The meeting point is the sync server once sync is set up: what failed at the old address is
  // stale, and the computers are asked for again at the new one.
  test("failures at the old meeting point go when sync sets up a server, and the computers are read again", async () => {
    const unresolved = "Could not resolve host: sync.zavikworks.io";
    let reachable = false;
    const be = new FakeBackend({
      remote_devices: () => (reachable ? [device({ me: true, name: "here", sign_pk: "me" }), device()] : fail(unresolved)),
      remote_host_start: () => fail(unresolved),
    });
    show(RemoteDesktopsPanel, { onclose: () => {}, onedit: () => {}, onnew: () => {} });
    await settle();
    $(TestId.RemoteAllow)!.click();
    await settle();
    const shown = () => document.body.textContent ?? "";
    expect(shown().split(unresolved)).toHaveLength(3);
    reachable = true;
    Object.assign(SyncInfo, { configured: true, server: "https://sync.example.org", loaded: true });
    await settle();
    expect(shown()).not.toContain(unresolved);
    expect(be.called("remote_devices")).toHaveLength(2);
    expect($(TestId.RemoteYourComputers)?.textContent).toContain("studio");
  });

  test.each([
    ["123-456-789", "1234 5678", false, { id: "123456789", code: "12345678", relayOnly: false }, ""],
    ["123 456 789", "1234 5678", true, { id: "123456789", code: "12345678", relayOnly: true }, ""],
    ["12345678", "123", false, null, "The ID has 9 digits."],
    ["123456789", "1234567", false, null, "The session code has 8 digits."],
  ])("connect by ID %s and code %s (shift %s)", async (id, code, shift, sent, problem) => {
    const be = new FakeBackend({ remote_devices: () => [], remote_view_open: () => null });
    const onclose = vi.fn();
    show(RemoteDesktopsPanel, { onclose, onedit: () => {}, onnew: () => {} });
    await settle();
    type($(TestId.RemoteConnectId), id);
    type($(TestId.RemoteConnectCode), code);
    $(TestId.RemoteConnect)!.dispatchEvent(new MouseEvent("click", { bubbles: true, shiftKey: shift }));
    await settle();
    expect(be.called("remote_view_open")).toEqual(sent ? [sent] : []);
    expect($(TestId.RemoteConnectError)?.textContent ?? "").toBe(problem);
    expect(onclose).toHaveBeenCalledTimes(sent ? 1 : 0);
  });

  test("the one-off screen resets the port with the kind and reuses a running tunnel", async () => {
    let rows: TunnelRow[] = [];
    const be = new FakeBackend({
      remote_devices: () => [],
      tunnel_list: () => rows,
      tunnel_save: ({ tunnel }) => {
        rows = [{ ...tunnel, id: "t1", running: false, state: "stopped", active_port: null, attempt: 0, reconnects: 0, last_error: null }];
        return "t1";
      },
      tunnel_start: () => {
        rows = rows.map((r) => ({ ...r, running: true, active_port: 40123 }));
        return 40123;
      },
      open_desktop: () => "rdp://",
    });
    show(RemoteDesktopsPanel, { onclose: () => {}, onedit: () => {}, onnew: () => {} });
    await settle();
    const port = document.querySelector("input[type=number]") as HTMLInputElement;
    type(port, "6000");
    button("RDP").click();
    await settle();
    expect(port.value).toBe("3389");
    button("Open").click();
    await settle();
    button("Open").click();
    await settle();
    expect(be.called("tunnel_save")).toEqual([
      {
        tunnel: {
          id: "",
          name: "Remote desktop · bastion · RDP 127.0.0.1:3389",
          session_id: "s1",
          kind: "local",
          bind_host: "127.0.0.1",
          bind_port: 0,
          dest_host: "127.0.0.1",
          dest_port: 3389,
        },
      },
    ]);
    expect(be.called("tunnel_start")).toHaveLength(1);
    expect(be.called("open_desktop")).toEqual([
      { kind: "rdp", port: 40123, host: null, user: null },
      { kind: "rdp", port: 40123, host: null, user: null },
    ]);
    expect($(TestId.RemoteOnceResult)?.textContent).toContain("127.0.0.1:40123");
  });

  test("when no viewer takes the address, that is said and the address is there to copy", async () => {
    const be = new FakeBackend({
      remote_devices: () => [],
      tunnel_list: () => [],
      tunnel_save: () => "t1",
      tunnel_start: () => 40124,
      open_desktop: () => fail("no program on this computer opens vnc:// addresses: install a VNC viewer"),
      copy_text: () => null,
    });
    show(RemoteDesktopsPanel, { onclose: () => {}, onedit: () => {}, onnew: () => {} });
    await settle();
    button("Open").click();
    await settle();
    expect(be.called("open_desktop")).toEqual([{ kind: "vnc", port: 40124, host: null, user: null }]);
    expect($(TestId.RemoteOnceResult)).toBeNull();
    expect($(TestId.RemoteOnceError)?.textContent).toBe("no program on this computer opens vnc:// addresses: install a VNC viewer");
    expect($(TestId.RemoteOnceAddress)?.querySelector("code")?.textContent).toBe("vnc://127.0.0.1:40124");
    button("Copy").click();
    await settle();
    expect(be.called("copy_text")).toEqual([{ text: "vnc://127.0.0.1:40124" }]);
  });
});

describe("saved screens", () => {
  test("direct, through a connection, and through one that is gone", async () => {
    const be = new FakeBackend({
      open_desktop: () => "vnc://",
      tunnel_list: () => [],
      tunnel_save: () => "t9",
      tunnel_start: () => 41000,
    });
    const direct: Session = { id: "d1", name: "lab", kind: "vnc", host: "10.0.0.5", port: 5901, user: "" };
    const via: Session = { ...direct, id: "d2", name: "office", kind: "rdp", port: 3389, user: "ann", jump: ["s1"] };
    const lost: Session = { ...via, id: "d3", jump: ["nope"] };
    expect(await openScreen(direct, [ssh])).toBe("Opening lab in your viewer.");
    expect(await openScreen(via, [ssh])).toBe("Opening office through bastion. Stop the tunnel in Tunnels when you are done.");
    await expect(openScreen(lost, [ssh])).rejects.toThrow("no longer exists");
    expect(be.called("open_desktop")).toEqual([
      { kind: "vnc", port: 5901, host: "10.0.0.5", user: null },
      { kind: "rdp", port: 41000, host: null, user: "ann" },
    ]);
  });
});

describe("connecting to one of my computers", () => {
  test("a saved password and a running trust connect at once without a field", async () => {
    const be = new FakeBackend({ remote_view_open_mine: () => null });
    const onclose = vi.fn();
    const now = () => 1_000_000_000_000;
    show(ConnectMineDialog, { device: device({ password_saved: true, trusted_until: 1_000_000_100 }), onclose, now });
    await settle();
    expect(be.called("remote_view_open_mine")).toEqual([{ signPk: "pk-studio", password: "", totp: "", remember: true, relayOnly: false }]);
    expect(onclose).toHaveBeenCalledTimes(1);
  });

  test("password and a six-digit code are needed; a failure stays in the dialog", async () => {
    const be = new FakeBackend({ remote_view_open_mine: () => fail("wrong password or code") });
    show(ConnectMineDialog, { device: device({ online: false, running: false, last_seen: 0 }), onclose: () => {} });
    await settle();
    expect(document.body.textContent).toContain("That computer is not reachable right now");
    const connect = $(TestId.RemoteMineConnect) as HTMLButtonElement;
    expect(connect.disabled).toBe(true);
    type($(TestId.RemoteMinePassword), "secret");
    type($(TestId.RemoteMineCode), "123 45");
    await settle();
    expect(connect.disabled).toBe(true);
    type($(TestId.RemoteMineCode), "123 456");
    await settle();
    expect(connect.disabled).toBe(false);
    connect.click();
    await settle();
    expect(be.called("remote_view_open_mine")).toEqual([{ signPk: "pk-studio", password: "secret", totp: "123456", remember: true, relayOnly: false }]);
    expect($(TestId.RemoteMineError)?.textContent).toBe("wrong password or code");
  });
});

test.each([
  [null, 0, "never", undefined],
  [0, 1_797_000_000_000, "never", undefined],
  [1000, 1000 * 1000 + 89_000, "just now", undefined],
  [1000, (1000 + 150) * 1000, "{n} min ago", 3],
  [1000, (1000 + 7200) * 1000, "{n} h ago", 2],
  [1000, (1000 + 172_800) * 1000, "{n} days ago", 2],
  [5000, 1000, "just now", undefined],
])("last seen %s at %s", (seen, now, key, n) => {
  expect(lastSeenParts(seen, now)).toEqual(n === undefined ? { key } : { key, n });
});

test("a country code becomes its flag and name; anything else nothing", () => {
  expect(countryText("de", "en")).toBe("🇩🇪 Germany");
  expect(countryText("DEU", "en")).toBe("");
  expect(countryText("", "en")).toBe("");
});
