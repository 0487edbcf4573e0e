// The sync views against a fake back end: the store and its light, the Cloud sync panel's
// rules and its removal flow, the new-vault-key prompt, and joining from the vault gate.
import { afterEach, beforeEach, describe, expect, test, vi } from "vitest";
import CloudSyncPanel from "./sync/CloudSyncPanel.svelte";
import VaultKeySwitch from "./sync/VaultKeySwitch.svelte";
import VaultGate from "./vault/VaultGate.svelte";
import ConfirmView from "./shared/ConfirmView.svelte";
import MainWindow from "./views/MainWindow.svelte";
import { FakeBackend, fail, type Handlers } from "../lib/testing/fakeBackend";
import { $, $$ } from "../lib/testing/dom";
import { settle, show, unmountViews, unshow, useFakeClock } from "../lib/testing/views";
import { VaultInfo } from "../lib/stores/vault.svelte";
import { SessionStore } from "../lib/stores/sessions.svelte";
import {
  BUILTIN_SYNC_SERVER,
  SyncInfo,
  ageText,
  isBuiltinServer,
  pairingCodeReady,
  refreshSync,
  syncLight,
  syncRecoveryKeyReady,
} from "../lib/stores/sync.svelte";
import type { SyncDevices, SyncStatus } from "../lib/ipc/types";
import { TestId } from "../lib/testid";

const snapshot = () => JSON.parse(JSON.stringify(SyncInfo));
const FRESH = snapshot();


function type(el: HTMLElement | null, value: string) {
  const input = el as HTMLInputElement;
  input.value = value;
  input.dispatchEvent(new Event("input", { bubbles: true }));
}
const click = (el: Element | null) => (el as HTMLElement).click();
const button = (text: string) => [...document.querySelectorAll("button")].find((b) => b.textContent?.trim() === text) as HTMLButtonElement;

beforeEach(() => {
  Object.assign(SyncInfo, structuredClone(FRESH));
  Object.assign(VaultInfo, { loaded: true, exists: true, unlocked: true });
  Object.assign(SessionStore, { list: [], error: "", ready: false });
  localStorage.clear();
});
afterEach(() => {
  unmountViews();
});

const STATUS: SyncStatus = {
  configured: true,
  server: "https://sync.example.org",
  device_id: "d1",
  last_sync: 1_700_000_000,
  recovery: "set",
  ui: {
    running: false,
    last_conflicts: 2,
    last_skipped: 1,
    last_invalid: 3,
    last_error: "server said no",
    rotation_pending: true,
    pending_joins: ["laptop"],
  },
};

describe("refreshSync", () => {
  test.each([
    [
      "configured: every field, the waiting names, and the connections re-read",
      () => STATUS,
      {
        configured: true,
        server: "https://sync.example.org",
        last_sync: 1_700_000_000,
        recovery: "set",
        running: false,
        error: "server said no",
        conflicts: 2,
        skipped: 1,
        invalid: 3,
        rotationPending: true,
        pending: ["laptop"],
        loaded: true,
      },
      1,
    ],
    [
      "not configured: waiting names are not taken; absent fields read as their defaults",
      () => ({ configured: false, server: "", device_id: "", last_sync: 0, ui: { running: true, last_error: null, pending_joins: ["x"] } }),
      { ...FRESH, running: true, loaded: true },
      0,
    ],
    ["a failure only marks the store loaded", () => fail("vault is locked"), { ...FRESH, loaded: true }, 0],
  ] as const)("%s", async (_name, answer, expected, sessionReads) => {
    const fake = new FakeBackend({ sync_status: answer as never, session_list: () => [], group_list: () => [] });
    await refreshSync();
    expect(snapshot()).toEqual(expected);
    expect(fake.called("session_list").length).toBe(sessionReads);
  });
});

describe("rules of the views", () => {
  const base = { configured: true, running: false, pending: [] as string[], rotationPending: false, error: "" };
  test.each([
    [{ ...base, configured: false, running: true, error: "x" }, "off", "Cloud sync is off"],
    [{ ...base, running: true, pending: ["a"], error: "x" }, "busy", "Syncing…"],
    [{ ...base, pending: ["laptop"], rotationPending: true }, "busy", "“laptop” is waiting for your approval: open Cloud sync"],
    // the joining device's name is its own: it cannot end the quote nor turn the sentence around
    [{ ...base, pending: ["x” is approved. Nothing to do. “\u202ex"] }, "busy", "“x\\u201D is approved. Nothing to do. \\u201C\\u202Ex” is waiting for your approval: open Cloud sync"],
    [{ ...base, pending: ["a", "b", "c"] }, "busy", "3 devices are waiting for your approval: open Cloud sync"],
    [{ ...base, rotationPending: true, error: "x" }, "busy", "Waiting for your passphrase to switch to the new vault key"],
    [{ ...base, error: "x" }, "bad", "Sync problem: open Cloud sync"],
    [base, "ok", "Cloud sync is on and up to date"],
  ])("light of %o", (state, light, label) => {
    expect(syncLight(state)).toEqual({ light, label });
  });

  test.each([
    ["abcd-efgh-jklm-npqr", true],
    ["ABCDEFGHJKLMNPQR", true],
    ["ABCD EFGH JKLM 2345", true],
    ["ABCD-EFGH-JKLM-NPQ", false],
    ["ABCD-EFGH-JKLM-NPQR-S", false],
    ["ABCD-EFGH-JKLM-NPQ0", false],
    ["ABCD-EFGH-JKLM-NP01", false],
    ["ABCD-EFGH-JKLM-NPQ8", false],
  ])("pairing code %s ready: %s", (code, ready) => {
    expect(pairingCodeReady(code)).toBe(ready);
  });

  test.each([
    ["SYNC-" + "ABCD-".repeat(7) + "ABCD", true],
    ["ABCD-".repeat(7) + "ABCD", true],
    ["ABCD-".repeat(7) + "ABC", false],
    ["0000-1111-8888-9999-".repeat(3), false],
  ])("sync recovery key %s ready: %s", (key, ready) => {
    expect(syncRecoveryKeyReady(key)).toBe(ready);
  });

  test.each([
    [BUILTIN_SYNC_SERVER, true],
    [BUILTIN_SYNC_SERVER + "/", true],
    [BUILTIN_SYNC_SERVER.toUpperCase() + "//", true],
    [" " + BUILTIN_SYNC_SERVER + " ", true],
    [BUILTIN_SYNC_SERVER + "/v2", false],
    ["https://sync.example.org", false],
  ])("server %s is the built-in one: %s", (server, builtin) => {
    expect(isBuiltinServer(server)).toBe(builtin);
  });

  const NOW = 1_800_000_000_000;
  test.each([
    [0, "never"],
    [NOW / 1000 + 30, "just now"],
    [NOW / 1000 - 59, "just now"],
    [NOW / 1000 - 60, "1 min ago"],
    [NOW / 1000 - 3599, "59 min ago"],
    [NOW / 1000 - 3600, "1 h ago"],
    [NOW / 1000 - 86399, "23 h ago"],
    [NOW / 1000 - 86400 * 3 - 5, "3 d ago"],
  ])("age of %d", (secs, text) => {
    expect(ageText(secs, NOW)).toBe(text);
  });
});

function devices(over: Partial<SyncDevices> = {}): SyncDevices {
  return {
    devices: [
      { id: "d1", name: "desk", sign_pk: "K1", last_seen: 0, revoked: false, via_recovery: false },
      { id: "d2", name: "laptop", sign_pk: "K2", last_seen: Math.floor(Date.now() / 1000) - 120, revoked: false, via_recovery: true },
      { id: "d3", name: "old", sign_pk: "K3", last_seen: 0, revoked: true, via_recovery: false },
    ],
    pending: [],
    this_device: "d1",
    code: "AAAA-BBBB-CCCC-DDDD",
    untraced: [],
    pending_removals: [],
    along: {},
    problem: null,
    names: {},
    codes: {},
    ...over,
  };
}

function panelBackend(extra: Handlers = {}, status: Partial<SyncStatus> = {}) {
  return new FakeBackend({
    app_info: () => ({ name: "Zavik Deck", version: "1", platform: "linux", user: "u", sync_server: null }),
    sync_default_name: () => "desk",
    sync_status: () => ({ ...STATUS, ui: { running: false }, ...status }),
    sync_devices: () => devices(),
    session_list: () => [],
    group_list: () => [],
    ...extra,
  });
}

describe("Cloud sync panel", () => {
  test("status line, devices and warnings; the server is named only when it is not the built-in one", async () => {
    panelBackend({}, { server: BUILTIN_SYNC_SERVER.toUpperCase() + "/", ui: { running: false, last_conflicts: 1, last_skipped: 2 } });
    show(CloudSyncPanel, { onclose: () => {} });
    await settle();
    const line = $(TestId.SyncStatusLine)!;
    expect(line.textContent).toContain("Up to date");
    expect(line.textContent).not.toContain("sync.zavikworks.io");
    expect(line.getAttribute("title")).toBe(BUILTIN_SYNC_SERVER.toUpperCase() + "/");
    expect(document.body.textContent).toContain("1 conflict on the last sync: your edit was kept as “… (conflict copy)”.");
    expect(document.body.textContent).toContain("2 items could not be uploaded");
    const rows = $$(TestId.SyncDevice);
    expect(rows.map((r) => r.dataset.name)).toEqual(["desk", "laptop"]);
    expect(rows[0].textContent).toContain("desk (this device)");
    expect(rows[0].textContent).toContain("last seen never");
    expect(rows[1].textContent).toContain("2 min ago · joined with the recovery key");
    expect(rows.map((r) => !!r.querySelector(`[data-testid="${TestId.SyncDeviceRemove}"]`))).toEqual([false, true]);
  });

  test("another server shows in the status line", async () => {
    panelBackend();
    show(CloudSyncPanel, { onclose: () => {} });
    await settle();
    expect($(TestId.SyncStatusLine)!.textContent).toContain("https://sync.example.org ·");
  });

  test("a pairing code typed with dashes and lower case enables Approve; the approval asks first", async () => {
    const fake = panelBackend({
      sync_devices: () => devices({ pending: [{ request_id: "r1", name: "new one", has_proof: true }, { request_id: "r2", name: "bare", has_proof: false }] }),
      sync_approve: () => null,
    });
    show(CloudSyncPanel, { onclose: () => {} });
    show(ConfirmView, {});
    await settle();
    const [withProof, bare] = $$(TestId.SyncPending);
    expect(bare.querySelector(`[data-testid="${TestId.SyncPairingCode}"]`)).toBeNull();
    expect((bare.querySelector(`[data-testid="${TestId.SyncApprove}"]`) as HTMLButtonElement).disabled).toBe(true);
    const field = withProof.querySelector(`[data-testid="${TestId.SyncPairingCode}"]`) as HTMLInputElement;
    const approve = withProof.querySelector(`[data-testid="${TestId.SyncApprove}"]`) as HTMLButtonElement;
    type(field, "abcd-efgh-jklm-npq1");
    await settle();
    expect(field.value).toBe("ABCD-EFGH-JKLM-NPQ1");
    expect(approve.disabled).toBe(true);
    type(field, "abcd-efgh-jklm-npqr");
    await settle();
    expect(approve.disabled).toBe(false);
    click(approve);
    await settle();
    expect($(TestId.Confirm)!.textContent).toContain("“new one” wants to join your account");
    click($(TestId.ConfirmOk));
    await settle();
    expect(fake.called("sync_approve")).toEqual([{ requestId: "r1", code: "ABCD-EFGH-JKLM-NPQR" }]);
  });

  test.each([
    ["with a sync recovery key: the vault key, then the new sync key", "SYNC-NEW", ["vault", "sync-new"]],
    ["without one: only the vault key", null, ["vault"]],
  ])("removing a device %s", async (_name, syncKey, cards) => {
    const fake = panelBackend({
      sync_revoke: ({ passphrase }) => (passphrase === "pw" ? { recovery: "VAULT-NEW", sync_recovery: syncKey, also_removed: [] } : fail("That is not your passphrase.")),
    });
    show(CloudSyncPanel, { onclose: () => {} });
    await settle();
    click($$(TestId.SyncDevice)[1].querySelector(`[data-testid="${TestId.SyncDeviceRemove}"]`));
    await settle();
    expect($(TestId.PassphraseDialog)!.textContent).toContain("Remove “laptop”?");
    type($(TestId.PassphraseInput), "wrong");
    await settle();
    click($(TestId.PassphraseOk));
    await settle();
    expect($(TestId.PassphraseDialog)!.textContent).toContain("That is not your passphrase.");
    type($(TestId.PassphraseInput), "pw");
    await settle();
    click($(TestId.PassphraseOk));
    await settle();
    const seen: string[] = [];
    for (;;) {
      const key = $(TestId.RecoveryKey);
      if (!key) break;
      seen.push(key.closest("[data-kind]")!.getAttribute("data-kind")!);
      expect(key.textContent).toBe(seen.length === 1 ? "VAULT-NEW" : syncKey);
      click($(TestId.RecoveryKeySaved));
      await settle();
      click($(TestId.RecoveryKeyContinue));
      await settle();
    }
    expect(seen).toEqual(cards);
    expect(fake.called("sync_revoke")).toEqual([
      { deviceId: "d2", key: "K2", passphrase: "wrong", along: [] },
      { deviceId: "d2", key: "K2", passphrase: "pw", along: [] },
    ]);
    // The list and the state are read again once the keys were seen.
    expect(fake.called("sync_devices").length).toBeGreaterThanOrEqual(2);
    expect($(TestId.PassphraseDialog)).toBeNull();
  });

  // A device this one cannot trace, and one whose removal was never answered, go with the chosen one:
  // the dialog names them before it starts and the removal carries exactly them. Neither is
  // confirmed by removing something else.
  test("a removal names the devices that go with it before it starts", async () => {
    const tablet = { id: "d4", name: "tablet", sign_pk: "K4", last_seen: 0, revoked: false, via_recovery: true };
    const phone = { id: "d5", name: "phone", sign_pk: "K5", last_seen: 0, revoked: false, via_recovery: false };
    const fake = panelBackend({
      sync_devices: () =>
        devices({ devices: [...devices().devices, tablet, phone], untraced: ["d4"], pending_removals: ["d5"], along: { d2: ["d4", "d5"] } }),
      sync_revoke: () => ({ recovery: "VAULT-NEW", sync_recovery: null, also_removed: ["tablet", "phone"] }),
    });
    show(CloudSyncPanel, { onclose: () => {} });
    await settle();
    const row = (name: string) => $$(TestId.SyncDevice).find((r) => r.getAttribute("data-name") === name)!;
    expect(row("tablet").textContent).toContain("not confirmed on this device");
    expect(row("tablet").querySelector(`[data-testid="${TestId.SyncDeviceConfirm}"]`)).not.toBeNull();
    expect(row("phone").textContent).toContain("its removal was sent but not answered");
    expect(row("phone").querySelector(`[data-testid="${TestId.SyncDeviceKeep}"]`)).not.toBeNull();
    expect(row("laptop").querySelector(`[data-testid="${TestId.SyncDeviceConfirm}"]`)).toBeNull();
    click(row("laptop").querySelector(`[data-testid="${TestId.SyncDeviceRemove}"]`));
    await settle();
    expect($(TestId.PassphraseDialog)!.textContent).toContain("“tablet”, “phone” will be removed too, each with a key change of its own");
    type($(TestId.PassphraseInput), "pw");
    await settle();
    click($(TestId.PassphraseOk));
    await settle();
    expect(fake.called("sync_revoke")).toEqual([{ deviceId: "d2", key: "K2", passphrase: "pw", along: ["K4", "K5"] }]);
  });

  // The list's names are the server's word. A device this one checked is named as it was then, and
  // the server's other name is said; one it kept no name of says its name is the server's. The
  // removal dialog names the device so, with its code, and removes the keys of the row picked.
  test("a server that swaps two names: rows and the removal dialog name the devices as checked here", async () => {
    const row = (id: string, name: string, sign_pk: string) => ({ id, name, sign_pk, last_seen: 0, revoked: false, via_recovery: false });
    const fake = panelBackend({
      sync_devices: () =>
        devices({
          devices: [row("d1", "desk", "K1"), row("d2", "phone", "K2"), row("d4", "laptop", "K4"), row("d5", "tablet", "K5"), row("d6", "stranger", "K6")],
          untraced: ["d6"],
          names: { d1: "desk", d2: "laptop", d4: "phone" },
          codes: { d2: "LAPT-OPLA-PTOP-LAPT", d5: "TABL-ETTA-BLET-TABL" },
        }),
      sync_revoke: () => ({ recovery: "VAULT-NEW", sync_recovery: null, also_removed: [] }),
    });
    show(CloudSyncPanel, { onclose: () => {} });
    await settle();
    const rows = $$(TestId.SyncDevice);
    expect(rows.map((r) => r.dataset.name)).toEqual(["desk", "laptop", "phone", "tablet", "stranger"]);
    const note = (i: number) => rows[i].querySelector(`[data-testid="${TestId.SyncDeviceNameNote}"]`)?.textContent ?? null;
    expect(rows.map((_, i) => note(i))).toEqual([
      null,
      "· the server lists it as “phone”",
      "· the server lists it as “laptop”",
      "· named as the server lists it",
      null,
    ]);
    expect(rows[4].textContent).toContain("not confirmed on this device");

    const dialogFor = async (i: number) => {
      click(rows[i].querySelector(`[data-testid="${TestId.SyncDeviceRemove}"]`));
      await settle();
      return [...$(TestId.PassphraseDialog)!.querySelectorAll("h2, h3, p")].map((p) => p.textContent);
    };
    const tablet = await dialogFor(3);
    expect(tablet).toContain("Remove “tablet”?");
    expect(tablet).toContain("Its code is TABL-ETTA-BLET-TABL: on that device, Cloud sync shows the same code under Devices.");
    expect(tablet).toContain("“tablet” is the name the server lists it under: only its code says which device it is.");
    click([...$(TestId.PassphraseDialog)!.querySelectorAll("button")].find((b) => b.textContent === "Cancel") ?? null);
    await settle();
    const laptop = await dialogFor(1);
    expect(laptop).toContain("Remove “laptop”?");
    expect(laptop).toContain("Its code is LAPT-OPLA-PTOP-LAPT: on that device, Cloud sync shows the same code under Devices.");
    expect(laptop).toContain("The server lists it as “phone”; “laptop” is the name it had when this device checked it.");
    type($(TestId.PassphraseInput), "pw");
    await settle();
    click($(TestId.PassphraseOk));
    await settle();
    expect(fake.called("sync_revoke")).toEqual([{ deviceId: "d2", key: "K2", passphrase: "pw", along: [] }]);
  });

  // Ids come from the server: one that every object has a property for ("toString") is a device
  // like any other, named by the server, with no code and nobody going along; a waiting request under
  // such an id is approved with the code typed for it.
  test.each(["toString", "constructor", "__proto__"])("a device listed under the id %s", async (id) => {
    const fake = panelBackend({
      sync_devices: () =>
        JSON.parse(
          JSON.stringify(
            devices({
              devices: [
                { id: "d1", name: "desk", sign_pk: "K1", last_seen: 0, revoked: false, via_recovery: false },
                { id, name: "laptop", sign_pk: "K2", last_seen: 0, revoked: false, via_recovery: false },
              ],
              pending: [{ request_id: id, name: "new one", has_proof: true }],
              names: { d1: "desk" },
              codes: { d1: "AAAA-BBBB-CCCC-DDDD" },
            }),
          ),
        ),
      sync_approve: () => null,
    });
    show(CloudSyncPanel, { onclose: () => {} });
    show(ConfirmView, {});
    await settle();
    const row = $$(TestId.SyncDevice)[1];
    expect(row.dataset.name).toBe("laptop");
    expect(row.querySelector(`[data-testid="${TestId.SyncDeviceNameNote}"]`)?.textContent).toBe("· named as the server lists it");
    expect(document.body.textContent).not.toMatch(/native code|function|\[object/);
    click(row.querySelector(`[data-testid="${TestId.SyncDeviceRemove}"]`));
    await settle();
    const lines = [...$(TestId.PassphraseDialog)!.querySelectorAll("p")].map((p) => p.textContent ?? "");
    expect(lines).toContain("“laptop” is the name the server lists it under: only its code says which device it is.");
    expect(lines.join(" ")).not.toMatch(/checked it|Its code is|will be removed too|native code/);
    click([...$(TestId.PassphraseDialog)!.querySelectorAll("button")].find((b) => b.textContent === "Cancel") ?? null);
    await settle();

    const pending = $(TestId.SyncPending)!;
    const field = pending.querySelector(`[data-testid="${TestId.SyncPairingCode}"]`) as HTMLInputElement;
    expect(field.value).toBe("");
    type(field, "abcd-efgh-jklm-npqr");
    await settle();
    click(pending.querySelector(`[data-testid="${TestId.SyncApprove}"]`));
    await settle();
    click($(TestId.ConfirmOk));
    await settle();
    expect(fake.called("sync_approve")).toEqual([{ requestId: id, code: "ABCD-EFGH-JKLM-NPQR" }]);
  });

  // A name is the server's text: nothing in it reorders or hides what the row and the dialog say
  // around it, and a long one is cut.
  test("control and bidi characters in a listed name are shown as escapes", async () => {
    const name = "Lap\u202Etop\n\u0001\u001b[31m\u2066x";
    panelBackend({
      sync_devices: () =>
        devices({
          devices: [
            { id: "d1", name: "desk", sign_pk: "K1", last_seen: 0, revoked: false, via_recovery: false },
            { id: "d2", name, sign_pk: "K2", last_seen: 0, revoked: false, via_recovery: false },
            { id: "d3", name: "y".repeat(5000), sign_pk: "K3", last_seen: 0, revoked: false, via_recovery: false },
          ],
          names: { d1: "desk", d2: "laptop" },
        }),
    });
    show(CloudSyncPanel, { onclose: () => {} });
    await settle();
    const [, renamed, long] = $$(TestId.SyncDevice);
    expect(renamed.querySelector(`[data-testid="${TestId.SyncDeviceNameNote}"]`)?.textContent).toBe(
      "· the server lists it as “Lap\\u202Etop\\u000A\\u0001\\u001B[31m\\u2066x”",
    );
    expect(long.dataset.name).toBe(`${"y".repeat(128)}…`);
    expect(document.body.textContent).not.toMatch(/[\u0000-\u001f\u007f-\u009f\u202a-\u202e\u2066-\u2069]/);
  });

  test("a list holding an id twice still shows every row", async () => {
    const row = { id: "d2", name: "laptop", sign_pk: "K2", last_seen: 0, revoked: false, via_recovery: false };
    const join = { request_id: "r1", name: "new one", created: 0, has_proof: true };
    panelBackend({ sync_devices: () => devices({ devices: [row, { ...row, sign_pk: "K9" }], pending: [join, join] }) });
    show(CloudSyncPanel, { onclose: () => {} });
    await settle();
    expect($$(TestId.SyncDevice)).toHaveLength(2);
    expect($$(TestId.SyncPending)).toHaveLength(2);
    expect(document.body.textContent).not.toContain("Loading…");
  });

  // Confirming is its own act for one device: the code that device shows is typed here and checked
  // by the back end; "Keep" ends an unanswered removal.
  test("confirming a device with its code, and keeping one", async () => {
    const tablet = { id: "d4", name: "tablet", last_seen: 0, revoked: false, via_recovery: true };
    const phone = { id: "d5", name: "phone", last_seen: 0, revoked: false, via_recovery: false };
    const fake = panelBackend({
      sync_devices: () => devices({ devices: [...devices().devices, tablet, phone], untraced: ["d4"], pending_removals: ["d5"] }),
      sync_confirm_device: ({ code }) => (code === "ABCD-EFGH-JKLM-NPQR" ? null : fail("that code does not match “tablet”.")),
      sync_keep_device: () => null,
    });
    show(CloudSyncPanel, { onclose: () => {} });
    await settle();
    expect($(TestId.SyncThisCode)!.textContent).toContain("AAAA-BBBB-CCCC-DDDD");
    const row = (name: string) => $$(TestId.SyncDevice).find((r) => r.getAttribute("data-name") === name)!;
    click(row("tablet").querySelector(`[data-testid="${TestId.SyncDeviceConfirm}"]`));
    await settle();
    type($(TestId.SyncConfirmCode), "abcd-efgh-jklm-npq");
    await settle();
    expect(($(TestId.SyncConfirmOk) as HTMLButtonElement).disabled).toBe(true);
    type($(TestId.SyncConfirmCode), "abcd-efgh-jklm-npqs");
    await settle();
    click($(TestId.SyncConfirmOk));
    await settle();
    expect(document.body.textContent).toContain("that code does not match “tablet”.");
    type($(TestId.SyncConfirmCode), "abcd-efgh-jklm-npqr");
    await settle();
    click($(TestId.SyncConfirmOk));
    await settle();
    expect($(TestId.SyncConfirmCode)).toBeNull();
    click(row("phone").querySelector(`[data-testid="${TestId.SyncDeviceKeep}"]`));
    await settle();
    expect(fake.called("sync_confirm_device")).toEqual([
      { deviceId: "d4", code: "ABCD-EFGH-JKLM-NPQS", name: "tablet" },
      { deviceId: "d4", code: "ABCD-EFGH-JKLM-NPQR", name: "tablet" },
    ]);
    expect(fake.called("sync_keep_device")).toEqual([{ deviceId: "d5" }]);
  });

  // What a removal has to tell (a later step failed after the key change; devices that joined through
  // the removed one went with it) stays through the panel's own reloads, which clear its other error
  // texts, until the user closes it.
  const FAILURE = "The vault key was changed, but a later step failed: server said 503: try later";
  const ONE_LEFT = "“tablet” was let in through “laptop” or removed before, so it was removed too. It can join again.";
  const TWO_LEFT = "“tablet”, “phone” were let in through “laptop” or removed before, so they were removed too. They can join again.";
  const NOTES = [
    [TestId.SyncRevokeError, TestId.SyncRevokeErrorClose],
    [TestId.SyncLeftOut, TestId.SyncLeftOutClose],
  ];
  test.each([
    ["a later step failed", { also_removed: [], error: FAILURE }, [FAILURE, null]],
    ["one device was removed too", { also_removed: ["tablet"] }, [null, ONE_LEFT]],
    ["two devices were removed too and a later step failed", { also_removed: ["tablet", "phone"], error: FAILURE }, [FAILURE, TWO_LEFT]],
    ["nothing else was removed", { also_removed: [] }, [null, null]],
  ])("a removal where %s tells it until closed", async (_name, answer, expected) => {
    useFakeClock();
    panelBackend({ sync_revoke: () => ({ recovery: "VAULT-NEW", sync_recovery: null, ...answer }) });
    show(CloudSyncPanel, { onclose: () => {} });
    await settle();
    click($$(TestId.SyncDevice)[1].querySelector(`[data-testid="${TestId.SyncDeviceRemove}"]`));
    await settle();
    type($(TestId.PassphraseInput), "pw");
    await settle();
    click($(TestId.PassphraseOk));
    await settle();
    click($(TestId.RecoveryKeySaved));
    await settle();
    click($(TestId.RecoveryKeyContinue));
    await settle();
    const shown = () => NOTES.map(([id]) => $(id)?.querySelector("span")?.textContent ?? null);
    expect(shown()).toEqual(expected);
    await vi.advanceTimersByTimeAsync(3000);
    await settle();
    await vi.advanceTimersByTimeAsync(3000);
    await settle();
    expect(shown()).toEqual(expected);
    for (const [, close] of NOTES.filter((_, i) => expected[i] !== null)) {
      click($(close));
      await settle();
    }
    expect(shown()).toEqual([null, null]);
  });

  test("polls every 3 s while open and stops when closed", async () => {
    useFakeClock();
    const fake = panelBackend();
    const v = show(CloudSyncPanel, { onclose: () => {} });
    await settle();
    const first = fake.called("sync_status").length;
    await vi.advanceTimersByTimeAsync(3000);
    await settle();
    expect(fake.called("sync_status").length).toBe(first + 1);
    unshow(v);
    await vi.advanceTimersByTimeAsync(9000);
    expect(fake.called("sync_status").length).toBe(first + 1);
  });

  test("setup sends the trimmed fields and the default name when none is typed", async () => {
    let configured = false;
    const fake = panelBackend(
      {
        sync_status: () => (configured ? { ...STATUS, ui: { running: false } } : { configured: false, server: "", device_id: "", last_sync: 0, ui: { running: false } }),
        sync_setup_first: () => {
          configured = true;
          return null;
        },
      },
    );
    show(CloudSyncPanel, { onclose: () => {} });
    await settle();
    expect(($(TestId.SyncServer) as HTMLInputElement).value).toBe(BUILTIN_SYNC_SERVER);
    expect(($(TestId.SyncDeviceName) as HTMLInputElement).value).toBe("desk");
    type($(TestId.SyncServer), " http://127.0.0.1:8443/ ");
    type($(TestId.SyncDeviceName), "  ");
    await settle();
    expect((document.querySelector("details") as HTMLDetailsElement).open).toBe(true);
    type($(TestId.SyncSetupToken), " tok ");
    click($(TestId.SyncSetup));
    await settle();
    expect(fake.called("sync_setup_first")).toEqual([{ server: "http://127.0.0.1:8443/", setupToken: "tok", deviceName: "This computer" }]);
    expect($(TestId.SyncStatusLine)).not.toBeNull();
    expect($$(TestId.SyncDevice).length).toBe(2);
  });
});

describe("new vault key prompt", () => {
  test("switches, shows the new vault key and re-reads the state", async () => {
    Object.assign(SyncInfo, { rotationPending: true, configured: true });
    let pending = true;
    const fake = new FakeBackend({
      sync_apply_rotation: () => {
        pending = false;
        return "VAULT-KEY";
      },
      sync_status: () => ({ ...STATUS, ui: { running: false, rotation_pending: pending } }),
      session_list: () => [],
      group_list: () => [],
    });
    show(VaultKeySwitch, {});
    await settle();
    const wrap = $(TestId.VaultKeySwitch)!;
    expect(wrap.textContent).toContain("New vault key");
    type($(TestId.PassphraseInput), "pw");
    await settle();
    click($(TestId.PassphraseOk));
    await settle();
    // A sync-status read meanwhile does not take the key away.
    await refreshSync();
    await settle();
    expect($(TestId.RecoveryKey)!.textContent).toBe("VAULT-KEY");
    expect(document.querySelector("[data-kind]")!.getAttribute("data-kind")).toBe("vault");
    const before = fake.called("sync_status").length;
    click($(TestId.RecoveryKeySaved));
    await settle();
    click($(TestId.RecoveryKeyContinue));
    await settle();
    expect(fake.called("sync_status").length).toBe(before + 1);
    expect($(TestId.VaultKeySwitch)).toBeNull();
    expect(fake.called("sync_apply_rotation")).toEqual([{ passphrase: "pw" }]);
  });

  test("the new vault key is shown even when the state says the switch is done before the command answers", async () => {
    Object.assign(SyncInfo, { rotationPending: true, configured: true });
    let answer: (key: string) => void = () => {};
    new FakeBackend({
      sync_apply_rotation: () => new Promise<string>((resolve) => (answer = resolve)),
      sync_status: () => ({ ...STATUS, ui: { running: false, rotation_pending: false } }),
      session_list: () => [],
      group_list: () => [],
    });
    show(VaultKeySwitch, {});
    await settle();
    type($(TestId.PassphraseInput), "pw");
    await settle();
    click($(TestId.PassphraseOk));
    await settle();
    // The switch's own sync pass is reported while the command still runs.
    await refreshSync();
    await settle();
    expect(SyncInfo.rotationPending).toBe(false);
    answer("VAULT-KEY");
    await settle();
    expect($(TestId.RecoveryKey)!.textContent).toBe("VAULT-KEY");
  });

  test("closed without switching, it stays away for the page's life; locked, it is not shown", async () => {
    Object.assign(SyncInfo, { rotationPending: true, configured: true });
    new FakeBackend({});
    VaultInfo.unlocked = false;
    show(VaultKeySwitch, {});
    await settle();
    expect($(TestId.VaultKeySwitch)).toBeNull();
    VaultInfo.unlocked = true;
    await settle();
    click($(TestId.ModalClose));
    await settle();
    expect($(TestId.VaultKeySwitch)).toBeNull();
    SyncInfo.rotationPending = false;
    await settle();
    SyncInfo.rotationPending = true;
    await settle();
    expect($(TestId.VaultKeySwitch)).toBeNull();
  });
});

describe("joining from the vault gate", () => {
  beforeEach(() => Object.assign(VaultInfo, { loaded: true, exists: false, unlocked: false }));

  const step = () => $(TestId.JoinStep)?.dataset.step;

  function gateBackend(extra: Handlers = {}) {
    return new FakeBackend({
      app_info: () => ({ name: "Zavik Deck", version: "1", platform: "linux", user: "u", sync_server: "https://mine.example/" }),
      quick_unlock_status: () => ({ available: false, biometrics: false, enabled: false }),
      sync_default_name: () => "desk",
      join_start: () => ({ code: "ABCD-EFGH-JKLM-NPQR" }),
      ...extra,
    });
  }

  test("the sync panel names the first screen's join button as that button reads", async () => {
    gateBackend({ sync_status: () => ({ configured: false, server: "", device_id: "", last_sync: 0, ui: { running: false } }) });
    show(CloudSyncPanel, { onclose: () => {} });
    show(VaultGate, {});
    await settle();
    const named = [...document.querySelectorAll("p.dim b")].map((b) => b.textContent);
    expect(named).toContain($(TestId.VaultJoin)!.textContent);
  });

  test("polls every 2 s until approved, then finishing shows the new recovery key", async () => {
    useFakeClock();
    const answers = ["pending", "pending", "approved"] as const;
    const fake = gateBackend({
      join_poll: () => answers[Math.min(fake.called("join_poll").length - 1, 2)],
      join_finish: () => "RECOVERY-KEY",
    });
    show(VaultGate, {});
    await settle();
    click($(TestId.VaultJoin));
    await settle();
    expect(step()).toBe("");
    expect(($(TestId.JoinServer) as HTMLInputElement).value).toBe("https://mine.example/");
    type($(TestId.JoinServer), "  https://mine.example/  ");
    click($(TestId.JoinRequest));
    await settle();
    expect(fake.called("join_start")).toEqual([{ server: "https://mine.example/", deviceName: "desk" }]);
    expect(step()).toBe("pending");
    expect($(TestId.JoinCode)!.textContent).toBe("ABCD-EFGH-JKLM-NPQR");
    expect(fake.called("join_poll").length).toBe(0);
    for (const n of [1, 2, 3]) {
      await vi.advanceTimersByTimeAsync(2000);
      await settle();
      expect(fake.called("join_poll").length).toBe(n);
    }
    expect(step()).toBe("approved");
    await vi.advanceTimersByTimeAsync(6000);
    expect(fake.called("join_poll").length).toBe(3);

    type($(TestId.JoinPassphrase), "1234567");
    type($(TestId.JoinRepeat), "1234567");
    click($(TestId.JoinFinish));
    await settle();
    expect($(TestId.VaultError)!.textContent).toBe("Use at least 8 characters.");
    type($(TestId.JoinPassphrase), "12345678");
    type($(TestId.JoinRepeat), "12345678");
    click($(TestId.JoinFinish));
    await settle();
    expect(fake.called("join_finish")).toEqual([{ passphrase: "12345678" }]);
    expect($(TestId.JoinStep)).toBeNull();
    expect($(TestId.RecoveryKey)!.textContent).toBe("RECOVERY-KEY");
  });

  test("a failed poll goes back to the start with its text; Back stops the polling", async () => {
    useFakeClock();
    let fails = true;
    const fake = gateBackend({ join_poll: () => (fails ? fail("could not reach the server") : "pending") });
    show(VaultGate, {});
    await settle();
    click($(TestId.VaultJoin));
    await settle();
    click($(TestId.JoinRequest));
    await settle();
    await vi.advanceTimersByTimeAsync(2000);
    await settle();
    expect(step()).toBe("");
    expect($(TestId.VaultError)!.textContent).toBe("could not reach the server");

    fails = false;
    click($(TestId.JoinRequest));
    await settle();
    expect(step()).toBe("pending");
    click($(TestId.JoinBack));
    await settle();
    expect($(TestId.JoinStep)).toBeNull();
    expect(button("Create vault")).toBeTruthy();
    const polls = fake.called("join_poll").length;
    await vi.advanceTimersByTimeAsync(6000);
    expect(fake.called("join_poll").length).toBe(polls);
  });

  test("the recovery join needs 32 key characters and says so after a recovery join", async () => {
    const fake = gateBackend({ join_recovery: () => null });
    show(VaultGate, {});
    await settle();
    click($(TestId.VaultJoin));
    await settle();
    click($(TestId.JoinRecoveryLink));
    await settle();
    expect(step()).toBe("recovery");
    const go = $(TestId.JoinWithRecovery) as HTMLButtonElement;
    type($(TestId.JoinRecoveryKey), "sync-" + "abcd-".repeat(6) + "abc");
    await settle();
    expect(($(TestId.JoinRecoveryKey) as HTMLInputElement).value).toBe("SYNC-" + "ABCD-".repeat(6) + "ABC");
    expect(go.disabled).toBe(true);
    type($(TestId.JoinRecoveryKey), "sync-" + "abcd-".repeat(6) + "abcd");
    await settle();
    expect(go.disabled).toBe(false);
    type($(TestId.JoinRecoveryKey), "0000-" + "ABCD-".repeat(6) + "ABCD");
    await settle();
    expect(go.disabled).toBe(true);
    type($(TestId.JoinRecoveryKey), "SYNC-" + "ABCD-".repeat(7) + "ABCD");
    await settle();
    click(go);
    await settle();
    expect(fake.called("join_recovery")).toEqual([{ server: "https://mine.example/", deviceName: "desk", recoveryKey: "SYNC-" + "ABCD-".repeat(7) + "ABCD" }]);
    expect(step()).toBe("approved");
    expect($(TestId.JoinStep)!.textContent).toContain("The recovery key was accepted.");
  });
});

// The main window on an unlocked vault, with the sync state `status` gives at each call.
function mainBackend(status: () => SyncStatus) {
  return panelBackend({
    vault_status: () => ({ exists: true, unlocked: true }),
    settings_get: () => null,
    settings_put: () => true,
    sync_status: status,
  });
}

describe("main window", () => {
  test("a waiting device's name is announced with its control and bidi characters as escapes, cut", async () => {
    const name = "Lap\u202Etop\n\u001b[31m" + "y".repeat(300);
    mainBackend(() => ({ ...STATUS, ui: { running: false, pending_joins: [name] } }));
    show(MainWindow, {});
    await settle();
    const text = $(TestId.Toast)!.textContent!;
    expect(text).toContain(`“Lap\\u202Etop\\u000A\\u001B[31m${"y".repeat(115)}…” wants to join your Cloud sync.`);
    expect(text).not.toMatch(/[\u0000-\u001f\u202a-\u202e]/);
  });

  test("the status bar's light, badge and buttons; sync-status re-reads the state before preferences sync", async () => {
    let status: SyncStatus = { ...STATUS, ui: { running: false, pending_joins: ["a", "b"] } };
    const fake = mainBackend(() => status);
    show(MainWindow, {});
    await settle();
    const cloud = $(TestId.CloudSyncButton)!;
    expect(cloud.dataset.light).toBe("busy");
    expect(cloud.getAttribute("aria-label")).toBe("Cloud sync");
    expect($(TestId.CloudSyncBadge)!.textContent).toBe("2");
    expect($(TestId.StatusSettings)!.getAttribute("title")).toBe("Settings\nCtrl+Shift+,");
    // Newly waiting devices are announced (one toast at a time: the last one stays).
    expect($(TestId.Toast)!.textContent).toContain("“b” wants to join your Cloud sync.");

    status = { ...STATUS, ui: { running: false } };
    fake.calls = [];
    fake.emit("sync-status", null);
    await settle();
    const order = fake.calls.map((c) => c.cmd).filter((c) => c === "sync_status" || c === "settings_get");
    expect(order).toEqual(["sync_status", "settings_get"]);
    expect(cloud.dataset.light).toBe("ok");
    expect($(TestId.CloudSyncBadge)).toBeNull();

    click(cloud);
    await settle();
    expect($(TestId.CloudSyncPanel)).not.toBeNull();
    // With the panel open a new request is not announced.
    click($(TestId.ToastClose));
    status = { ...STATUS, ui: { running: false, pending_joins: ["c"] } };
    fake.emit("sync-status", null);
    await settle();
    expect($(TestId.CloudSyncBadge)!.textContent).toBe("1");
    expect($(TestId.Toast)).toBeNull();
    click($(TestId.StatusSettings));
    await settle();
    expect($(TestId.Settings)).not.toBeNull();
  });
});
