import { afterEach, describe, expect, test } from "vitest";
import { AutoLock, IDLE_CHECK_MS, MOVE_THROTTLE_MS } from "./lock";
import { AutoLockPrefs } from "../prefs/lock.svelte";
import { VaultInfo } from "../stores/vault.svelte";

// One step of a scenario: time passes (checked every IDLE_CHECK_MS), or something happens.
type Step =
  | { wait: number }
  | { unlock: true }
  | { locked: true } // locked outside the clock (by hand, another window)
  | { key: true }
  | { move: true }
  | { activity: true } // a detached window's "user-activity"
  | { system: string }
  | { idleMin: number };

const MIN = 60_000;

function run(steps: Step[], prefs: Partial<typeof AutoLockPrefs> = {}) {
  Object.assign(AutoLockPrefs, { idleMin: 1, screen: false, sleep: false }, prefs);
  VaultInfo.unlocked = true;
  let now = 0;
  const locks: number[] = [];
  const auto = new AutoLock(() => {
    locks.push(now);
    VaultInfo.unlocked = false;
  }, () => now);
  const win = new EventTarget() as unknown as Window;
  const stop = auto.install(win);
  auto.tick();
  for (const s of steps) {
    if ("wait" in s) {
      for (let left = s.wait; left > 0; left -= IDLE_CHECK_MS) {
        now += Math.min(IDLE_CHECK_MS, left);
        auto.tick();
      }
    } else if ("unlock" in s) VaultInfo.unlocked = true;
    else if ("locked" in s) VaultInfo.unlocked = false;
    else if ("key" in s) win.dispatchEvent(new Event("keydown"));
    else if ("move" in s) win.dispatchEvent(new Event("pointermove"));
    else if ("activity" in s) auto.activity();
    else if ("system" in s) auto.systemLock(s.system);
    else if ("idleMin" in s) AutoLockPrefs.idleMin = s.idleMin;
  }
  stop();
  return locks;
}

afterEach(() => {
  Object.assign(AutoLockPrefs, { idleMin: 0, screen: false, sleep: false });
  VaultInfo.unlocked = false;
});

describe("automatic locking", () => {
  const cases: { name: string; steps: Step[]; prefs?: Partial<typeof AutoLockPrefs>; locks: number[] }[] = [
    { name: "idle for the limit locks once", steps: [{ wait: 3 * MIN }], locks: [MIN] },
    { name: "off never locks", steps: [{ wait: 90 * MIN }], prefs: { idleMin: 0 }, locks: [] },
    { name: "a key restarts the clock", steps: [{ wait: 40_000 }, { key: true }, { wait: 50_000 }], locks: [] },
    { name: "a detached window's activity restarts it", steps: [{ wait: 40_000 }, { activity: true }, { wait: 50_000 }], locks: [] },
    {
      name: "pointer moves count at most once every 2 s",
      steps: [{ wait: 40_000 }, { move: true }, { wait: MOVE_THROTTLE_MS - 1_000 }, { move: true }, { wait: 59_000 }],
      locks: [100_000],
    },
    {
      name: "an unlock after an idle lock restarts the clock (no lock again within seconds)",
      steps: [{ wait: MIN }, { wait: 10 * MIN }, { unlock: true }, { wait: 50_000 }],
      locks: [MIN],
    },
    {
      name: "an unlock answered within one check still restarts it",
      steps: [{ wait: MIN }, { unlock: true }, { wait: 30_000 }],
      locks: [MIN],
    },
    {
      name: "locked by hand and unlocked later: a full limit again",
      steps: [{ wait: 40_000 }, { locked: true }, { wait: 5 * MIN }, { unlock: true }, { wait: 55_000 }, { wait: 10_000 }],
      locks: [405_000],
    },
    { name: "turning it on restarts the clock", steps: [{ wait: 10 * MIN }, { idleMin: 1 }, { wait: 55_000 }, { wait: 10_000 }], prefs: { idleMin: 0 }, locks: [665_000] },
    { name: "screen lock with the screen option", steps: [{ system: "screen" }, { system: "sleep" }], prefs: { screen: true }, locks: [0] },
    { name: "sleep with the sleep option", steps: [{ system: "screen" }, { system: "sleep" }], prefs: { sleep: true }, locks: [0] },
    { name: "system events without the options", steps: [{ system: "screen" }, { system: "sleep" }], locks: [] },
    { name: "a system event while locked does nothing", steps: [{ locked: true }, { system: "screen" }], prefs: { screen: true }, locks: [] },
  ];
  test.each(cases)("$name", ({ steps, prefs, locks }) => {
    expect(run(steps, prefs)).toEqual(locks);
  });
});
