import { afterEach, describe, expect, test } from "vitest";
import SecuritySettings from "./vault/SecuritySettings.svelte";
import { FakeBackend } from "../lib/testing/fakeBackend";
import { $ } from "../lib/testing/dom";
import { settle, show, unmountViews } from "../lib/testing/views";
import { LockPrefs } from "../lib/prefs/lock.svelte";
import { TestId } from "../lib/testid";

afterEach(() => {
  unmountViews();
  FakeBackend.restore();
  LockPrefs.quick = { available: false, biometrics: false, enabled: false, protected: false };
});

describe("Settings ▸ Security, quick unlock", () => {
  // The keyring is probed as unattended access probes it; when it answers, it is not blamed.
  test.each([
    [{ available: false, keyring: true }, "Not available on this computer: the desktop keyring works, but no authentication agent (polkit) is running to confirm it is you."],
    [{ available: false, keyring: false }, "Not available on this computer (no desktop keyring)."],
    [{ available: true, keyring: true }, null],
  ])("%o", async (status, said) => {
    new FakeBackend({});
    LockPrefs.quick = { biometrics: false, enabled: false, protected: false, ...status };
    show(SecuritySettings, {});
    await settle();
    expect($(TestId.QuickUnlockMissing)?.textContent?.trim() ?? null).toBe(said);
    expect(!!$(TestId.QuickUnlockSwitch)).toBe(status.available);
  });
});
