// The "Remote access" settings against a fake back end: the password rules and log wording, the
// enrolment form and what it sends, the managed view, and the bounded Telegram wait.
import { afterEach, describe, expect, test, vi } from "vitest";
import RemoteAccessSettings from "./remote/RemoteAccessSettings.svelte";
import SettingsWindow from "./settings/SettingsWindow.svelte";
import { FakeBackend, fail, type Handlers } from "../lib/testing/fakeBackend";
import { $ } from "../lib/testing/dom";
import { settle, show, unmountViews, useFakeClock } from "../lib/testing/views";
import { TELEGRAM_POLL_MS, codeReady, eventText, groupSecret, passwordOk, passwordRules } from "../lib/remote/access";
import type { UnattendedStatus } from "../lib/ipc/types";
import { TestId } from "../lib/testid";

afterEach(() => unmountViews());

function type(el: HTMLElement | null, value: string) {
  const input = el as HTMLInputElement;
  input.value = value;
  input.dispatchEvent(new Event("input", { bubbles: true }));
}
const click = (el: Element | null) => (el as HTMLElement).click();
const text = () => document.body.textContent ?? "";
const button = (label: string) =>
  [...document.querySelectorAll("button")].find((b) => b.textContent?.trim() === label) as HTMLButtonElement | undefined;

const OFF: UnattendedStatus = { enabled: false, sync_ready: true, locked_until: 0, trusted: 0, background: -1, log: [] };
const ON: UnattendedStatus = { ...OFF, enabled: true };
const SECRET = "JBSWY3DPEHPK3PXPJBSWY3DPEHPK3PXP";
const GOOD = "Unattended-Pass-42";

describe("password rules", () => {
  test.each([
    ["twelve letters and digits, no symbol", "Abcdefghijk1", [true, true, true, false]],
    ["both cases, a digit and a hyphen", "Abcdefghij-1", [true, true, true, true]],
    ["eleven characters", "Abcdefghi-1", [false, true, true, true]],
    ["only accented lower-case letters", "ÉÀÇÉÀÇéàç-12", [true, false, true, true]],
    ["spaces are no symbol", "Abcd efgh ij 1", [true, true, true, false]],
    ["no digit", "Abcdefghijk-", [true, true, false, true]],
  ])("%s", (_, pw, met) => {
    expect(passwordRules(pw).map((r) => r.met)).toEqual(met);
    expect(passwordOk(pw)).toBe(met.every(Boolean));
  });

  test("the rule lines in their order", () => {
    expect(passwordRules("").map((r) => r.text)).toEqual(["12 characters or more", "upper- and lower-case letters", "a number", "a symbol"]);
  });
});

describe("log wording", () => {
  test.each([
    ["telegram:asked", "Asked on Telegram"],
    ["telegram:approved", "Approved on Telegram"],
    ["refused:telegram", "Not approved on Telegram"],
    ["refused:telegram:the meeting point did not answer", "Not approved on Telegram"],
    ["connected", "Connected"],
    ["ended", "Session ended"],
    ["enabled", "Turned on"],
    ["disabled", "Turned off"],
    ["password_changed", "Password changed"],
    ["refused:credentials", "Wrong password or code"],
    ["refused:locked", "Refused: waiting after wrong tries"],
    ["refused:need_totp", "Asked for a 2FA code"],
    ["refused:not_account", "Refused: not one of your computers"],
    ["refused:busy", "Refused"],
    ["refused:screen", "Refused"],
    ["failed:no screen", "failed:no screen"],
  ])("%s", (event, want) => {
    expect(eventText(event).text).toBe(want);
  });
});

test("secret groups and typed codes", () => {
  expect(groupSecret("ABCDEFGHIJ")).toBe("ABCD EFGH IJ");
  expect(groupSecret(SECRET)).toBe("JBSW Y3DP EHPK 3PXP JBSW Y3DP EHPK 3PXP");
  for (const [code, ok] of [["123456", true], ["123 456", true], [" 123456 ", true], ["12345", false], ["1234567", false], ["12a456", false]] as const)
    expect(codeReady(code)).toBe(ok);
});

// The back end as far as the section uses it: status as it changes, the enrolment, and calls.
function backend(status: UnattendedStatus, more: Handlers = {}) {
  const state = { status };
  const fake = new FakeBackend({
    remote_unattended_status: () => state.status,
    remote_unattended_begin: () => ({ qr: '<svg xmlns="http://www.w3.org/2000/svg" width="232" height="232"></svg>', secret: SECRET }),
    remote_unattended_enable: () => {
      state.status = ON;
      return null;
    },
    remote_unattended_disable: () => {
      state.status = OFF;
      return null;
    },
    remote_unattended_password: () => null,
    remote_telegram_status: () => ({ available: true, linked: false, enabled: false }),
    ...more,
  });
  return { fake, state };
}

describe("enrolment", () => {
  test("without sync only the hint; the section is in the settings window", async () => {
    backend({ ...OFF, sync_ready: false });
    show(SettingsWindow, { section: "remote", onclose: () => {} });
    await settle();
    expect(text()).toContain("Turn on sync first: open Cloud sync from the cloud in the status bar at the bottom of the main window. Your other computers find this one through your account.");
    expect($(TestId.UnattendedSetup)).toBeNull();
    // A back end without the permission command shows no error for it.
    expect($(TestId.RemoteAccessError)).toBeNull();
  });

  test("the form, its rules, and what Turn on sends", async () => {
    const { fake } = backend(OFF);
    show(RemoteAccessSettings, {});
    await settle();
    click($(TestId.UnattendedSetup));
    await settle();
    expect($(TestId.UnattendedQr)!.querySelector("svg")).not.toBeNull();
    expect($(TestId.UnattendedSecret)!.textContent).toBe("JBSW Y3DP EHPK 3PXP JBSW Y3DP EHPK 3PXP");
    const turnOn = () => $(TestId.UnattendedTurnOn) as HTMLButtonElement;
    expect(turnOn().disabled).toBe(true);

    type($(TestId.UnattendedPassphrase), "vault words");
    type($(TestId.UnattendedPassword), "Abcdefghijk1");
    type($(TestId.UnattendedRepeat), "Abcdefghijk1");
    type($(TestId.UnattendedCode), "123 456");
    await settle();
    expect($(TestId.UnattendedRules)!.textContent).toContain("· a symbol");
    expect(turnOn().disabled).toBe(true);

    type($(TestId.UnattendedPassword), GOOD);
    await settle();
    expect(text()).toContain("The two passwords are not the same.");
    type($(TestId.UnattendedRepeat), GOOD);
    await settle();
    expect(text()).not.toContain("The two passwords are not the same.");
    expect($(TestId.UnattendedRules)!.textContent).toContain("✓ a symbol");
    expect(turnOn().disabled).toBe(false);

    fake.handlers.remote_unattended_enable = () => fail("That code does not match. Check the time on both devices and type the newest code.");
    click(turnOn());
    await settle();
    expect($(TestId.RemoteAccessError)!.textContent).toContain("That code does not match.");
    expect($(TestId.UnattendedSecret)).not.toBeNull(); // the form stays for another try

    fake.handlers.remote_unattended_enable = () => {
      fake.handlers.remote_unattended_status = () => ON;
      return null;
    };
    click(turnOn());
    await settle();
    expect(fake.called("remote_unattended_enable").at(-1)).toEqual({ passphrase: "vault words", password: GOOD, code: "123456" });
    expect($(TestId.UnattendedSecret)).toBeNull();
    expect($(TestId.UnattendedOn)).not.toBeNull();
  });

  test("Cancel drops the secret", async () => {
    backend(OFF);
    show(RemoteAccessSettings, {});
    await settle();
    click($(TestId.UnattendedSetup));
    await settle();
    type($(TestId.UnattendedPassword), GOOD);
    click(button("Cancel")!);
    await settle();
    expect(text()).not.toContain("JBSW");
    click($(TestId.UnattendedSetup));
    await settle();
    expect(($(TestId.UnattendedPassword) as HTMLInputElement).value).toBe("");
  });
});

describe("managed view", () => {
  test("log rows, lock time, password change and turning off", async () => {
    const now = Math.floor(Date.now() / 1000);
    const { fake } = backend({
      ...ON,
      locked_until: now + 600,
      log: [
        { ts: now - 10, event: "refused:telegram:denied", who: "Laptop" },
        { ts: now - 7200, event: "connected", who: "Laptop" },
        { ts: now - 86400 * 3, event: "enabled", who: "this computer" },
      ],
    });
    show(RemoteAccessSettings, {});
    await settle();
    const rows = [...$(TestId.UnattendedLog)!.querySelectorAll("tr")].map((r) => [...r.querySelectorAll("td")].map((td) => td.textContent));
    expect(rows).toEqual([
      ["just now", "Not approved on Telegram", "Laptop"],
      ["2 h ago", "Connected", "Laptop"],
      ["3 d ago", "Turned on", "this computer"],
    ]);
    expect(text()).toContain("Too many wrong tries: unattended access waits until");
    expect($(TestId.UnattendedStrangerLog)).toBeNull();

    click($(TestId.UnattendedChange));
    await settle();
    const submit = () => $(TestId.UnattendedChangeSubmit) as HTMLButtonElement;
    expect(submit().disabled).toBe(true);
    type($(TestId.UnattendedPassphrase), "vault words");
    type($(TestId.UnattendedPassword), GOOD);
    type($(TestId.UnattendedRepeat), GOOD);
    await settle();
    click(submit());
    await settle();
    expect(fake.called("remote_unattended_password")).toEqual([{ passphrase: "vault words", password: GOOD }]);
    expect(text()).toContain("The unattended password was changed. Your other computers need a 2FA code with it next time.");
    // Opening the form again clears the success line.
    click($(TestId.UnattendedChange));
    await settle();
    expect(text()).not.toContain("The unattended password was changed.");
    click(button("Cancel")!);
    await settle();

    click($(TestId.UnattendedOff));
    await settle();
    expect(fake.called("remote_unattended_disable").length).toBe(1);
    expect($(TestId.UnattendedSetup)).not.toBeNull();
  });
});

// Anyone who knows the ID may ask under a name of their choosing: their lines are shown apart from
// the account's, without the ending that marks them and with their controls made visible, so that a
// made-up name can neither pass for one of the account's computers nor turn the row around.
test("strangers' lines are apart from the account's, their names escaped", async () => {
  const now = Math.floor(Date.now() / 1000);
  backend({
    ...ON,
    log: [
      { ts: now - 5, event: "refused:busy", who: "Office\u202E (unknown)" },
      { ts: now - 10, event: "connected", who: "Laptop" },
      { ts: now - 20, event: "refused:credentials", who: "Laptop\u0007 (unknown)" },
      { ts: now - 30, event: "enabled", who: "this computer" },
    ],
  });
  show(RemoteAccessSettings, {});
  await settle();
  const rows = (id: TestId) => [...$(id)!.querySelectorAll("tr")].map((r) => [...r.querySelectorAll("td")].map((td) => td.textContent));
  expect(rows(TestId.UnattendedLog)).toEqual([
    ["just now", "Connected", "Laptop"],
    ["just now", "Turned on", "this computer"],
  ]);
  expect(rows(TestId.UnattendedStrangerLog)).toEqual([
    ["just now", "Refused", "Office\\u202E"],
    ["just now", "Wrong password or code", "Laptop\\u0007"],
  ]);
  expect(text()).not.toContain("\u202E");
  expect(text()).toContain("Requests from computers outside your account");
});

describe("Telegram", () => {
  test("link, wait until linked, switch on; the switch and unlink re-read the status", async () => {
    useFakeClock();
    let linked = false;
    let enabled = false;
    const { fake } = backend(ON, {
      remote_telegram_link: () => "https://t.me/bot?start=abc",
      open_url: () => null,
      remote_telegram_status: () => ({ available: true, linked, enabled: enabled && linked }),
      remote_telegram_set: ({ on }) => {
        enabled = on;
        return null;
      },
      remote_telegram_unlink: () => {
        linked = false;
        enabled = false;
        return null;
      },
    });
    show(RemoteAccessSettings, {});
    await settle();
    click($(TestId.TelegramLink));
    await settle();
    expect(fake.called("open_url")).toEqual([{ url: "https://t.me/bot?start=abc" }]);
    expect($(TestId.TelegramWaiting)).not.toBeNull();
    const reads = () => fake.called("remote_telegram_status").length;
    const before = reads();
    await vi.advanceTimersByTimeAsync(TELEGRAM_POLL_MS);
    await settle();
    expect(reads()).toBe(before + 1);
    linked = true;
    await vi.advanceTimersByTimeAsync(TELEGRAM_POLL_MS);
    await settle();
    expect(fake.called("remote_telegram_set")).toEqual([{ on: true }]);
    expect($(TestId.TelegramWaiting)).toBeNull();
    expect(($(TestId.TelegramSwitch) as HTMLInputElement).checked).toBe(true);

    click($(TestId.TelegramSwitch));
    await settle();
    expect(fake.called("remote_telegram_set").at(-1)).toEqual({ on: false });
    expect(($(TestId.TelegramSwitch) as HTMLInputElement).checked).toBe(false);

    click($(TestId.TelegramUnlink));
    await settle();
    expect($(TestId.TelegramLink)).not.toBeNull();
  });

  test("the wait ends after 200 reads without an error, and Cancel ends it at once", async () => {
    useFakeClock();
    const { fake } = backend(ON, { remote_telegram_link: () => "https://t.me/bot", open_url: () => null });
    show(RemoteAccessSettings, {});
    await settle();
    const reads = () => fake.called("remote_telegram_status").length;
    click($(TestId.TelegramLink));
    await settle();
    const before = reads();
    for (let i = 0; i < 205; i++) await vi.advanceTimersByTimeAsync(TELEGRAM_POLL_MS);
    await settle();
    expect(reads() - before).toBe(200);
    expect($(TestId.TelegramWaiting)).toBeNull();
    expect($(TestId.TelegramError)).toBeNull();

    click($(TestId.TelegramLink));
    await settle();
    click(button("Cancel")!);
    await settle();
    const atCancel = reads();
    await vi.advanceTimersByTimeAsync(TELEGRAM_POLL_MS * 3);
    await settle();
    expect(reads()).toBe(atCancel);
    expect($(TestId.TelegramLink)).not.toBeNull();
  });

  test("no Telegram approval on the meeting point; a failing link shows its text", async () => {
    const { fake } = backend(ON, { remote_telegram_status: () => ({ available: false, linked: false, enabled: false }) });
    show(RemoteAccessSettings, {});
    await settle();
    expect(text()).toContain("Telegram approval is not set up on the sync server.");
    fake.handlers.remote_telegram_status = () => ({ available: true, linked: false, enabled: false });
    fake.handlers.remote_telegram_link = () => fail("meeting point (502): bad gateway");
    window.dispatchEvent(new Event("focus"));
    await settle();
    click($(TestId.TelegramLink));
    await settle();
    expect($(TestId.TelegramError)!.textContent).toBe("meeting point (502): bad gateway");
    expect($(TestId.TelegramWaiting)).toBeNull();
  });
});
