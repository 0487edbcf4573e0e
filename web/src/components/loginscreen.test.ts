// "Reachable before login" inside the managed view of unattended access, against a fake back end:
// what each status shows, what turning on and off send, and that a refused "off" keeps "On".
import { afterEach, describe, expect, test } from "vitest";
import RemoteAccessSettings from "./remote/RemoteAccessSettings.svelte";
import { FakeBackend, fail, type Handlers } from "../lib/testing/fakeBackend";
import { $ } from "../lib/testing/dom";
import { settle, show, unmountViews } from "../lib/testing/views";
import type { PreloginStatus, UnattendedStatus } from "../lib/ipc/types";
import { TestId } from "../lib/testid";

afterEach(() => unmountViews());

const click = (el: Element | null) => (el as HTMLElement).click();
const text = () => $(TestId.RemoteAccess)?.textContent ?? "";
const button = (label: string) =>
  [...document.querySelectorAll("button")].find((b) => b.textContent?.trim() === label) as HTMLButtonElement | undefined;

const ON: UnattendedStatus = { enabled: true, sync_ready: true, locked_until: 0, trusted: 0, background: 1, log: [] };
const OFF_HERE: PreloginStatus = {
  authrestart: false,
  daemon: 0,
  enabled: false,
  filevault: false,
  input: true,
  mine: true,
  running: false,
  screen: true,
  supported: true,
};
const ON_HERE: PreloginStatus = { ...OFF_HERE, daemon: 1, enabled: true, running: true };

function backend(prelogin: PreloginStatus, more: Handlers = {}) {
  return new FakeBackend({
    remote_unattended_status: () => ON,
    remote_telegram_status: () => ({ available: false, linked: false, enabled: false }),
    remote_prelogin_status: () => prelogin,
    ...more,
  });
}

describe("login screen block", () => {
  test.each([
    ["without the helper", { ...OFF_HERE, supported: false }, "needs Zavik Deck Helper, which this copy of Zavik Deck lacks.", []],
    ["set up by another user", { ...ON_HERE, mine: false }, "Another user of this computer set this up; only they can change it.", []],
    ["off", OFF_HERE, "After a restart this computer waits at the login screen.", ["Turn on…"]],
    [
      "off, and the helper cannot be registered safely",
      { ...OFF_HERE, daemon: 3 },
      "Zavik Deck is not installed safely: its helper runs as root",
      [],
    ],
    ["on", ON_HERE, "On: your other computers can reach this computer at the login screen.", ["Turn off"]],
    ["on, the helper may not record the screen", { ...ON_HERE, screen: false }, "! Zavik Deck Helper: screen recording", ["Allow…", "Turn off"]],
  ])("%s", async (_, status, shown, buttons) => {
    backend(status as PreloginStatus);
    show(RemoteAccessSettings, {});
    await settle();
    const block = $(TestId.LoginScreenBlock)!;
    expect(block.textContent).toContain(shown);
    expect([...block.querySelectorAll("button")].map((b) => b.textContent?.trim())).toEqual(buttons);
  });

  test("turning on shows the answer; a refused turn-off keeps On and shows the helper's words", async () => {
    const fake = backend(OFF_HERE, { remote_prelogin_enable: () => ON_HERE });
    show(RemoteAccessSettings, {});
    await settle();
    click(button("Turn on…")!);
    await settle();
    expect(fake.called("remote_prelogin_enable").length).toBe(1);
    expect(text()).toContain("On: your other computers can reach this computer at the login screen.");

    fake.handlers.remote_prelogin_disable = () =>
      fail("the Zavik Deck helper is not running (No such file or directory (os error 2))");
    click($(TestId.LoginScreenOff));
    await settle();
    expect($(TestId.LoginScreenError)?.textContent).toBe(
      "the Zavik Deck helper is not running (No such file or directory (os error 2))",
    );
    expect(text()).toContain("On: your other computers can reach this computer at the login screen.");

    fake.handlers.remote_prelogin_disable = () => OFF_HERE;
    click($(TestId.LoginScreenOff));
    await settle();
    expect($(TestId.LoginScreenError)).toBeNull();
    expect(button("Turn on…")).toBeDefined();
  });

  test("Allow… asks the helper for that permission and reads the block again; focus reads it too", async () => {
    let status: PreloginStatus = { ...ON_HERE, input: false };
    const fake = backend(status, {
      remote_prelogin_status: () => status,
      remote_prelogin_request_permissions: () => {
        status = { ...status, input: true };
        return null;
      },
    });
    show(RemoteAccessSettings, {});
    await settle();
    click(button("Allow…")!);
    await settle();
    expect(fake.called("remote_prelogin_request_permissions")).toEqual([{ kind: "input" }]);
    expect(text()).toContain("✓ Zavik Deck Helper: keyboard and mouse");
    const before = fake.called("remote_prelogin_status").length;
    window.dispatchEvent(new Event("focus"));
    await settle();
    expect(fake.called("remote_prelogin_status").length).toBeGreaterThan(before);
  });
});
