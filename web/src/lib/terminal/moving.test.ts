import { afterEach, beforeEach, expect, test, vi } from "vitest";
import { KEYBOARD_WAIT_MS, KEYS_WAIT_MS, LATE_KEYS_MS, keysLeft, newMove, whenKeyboardGone, whenKeysLeft } from "./moving";

beforeEach(() => {
  localStorage.clear();
  vi.useFakeTimers();
});
afterEach(() => vi.useRealTimers());

// Resolved yet, after `ms` more.
async function after<T>(p: Promise<T>, ms: number): Promise<{ done: boolean; value?: T }> {
  let r: { done: boolean; value?: T } = { done: false };
  void p.then((value) => (r = { done: true, value }));
  await vi.advanceTimersByTimeAsync(ms);
  return r;
}

test.each<[string, (id: number, move: string) => void, boolean]>([
  ["said before the wait began", (id, move) => keysLeft(id, move), true],
  ["said by another move of the same terminal", (id) => keysLeft(id, "other"), false],
  ["said of another terminal", (_id, move) => keysLeft(8, move), false],
  ["said a minute ago, by a run that ended", (id, move) => keysLeft(id, move, Date.now() - 60_000), false],
  ["unreadable", () => localStorage.setItem("terminalKeysLeft", "{"), false],
])("the word of the window a terminal left, %s", async (_n, say, taken) => {
  const move = newMove();
  say(7, move);
  const r = await after(whenKeysLeft(7, move), 100);
  expect(r).toEqual(taken ? { done: true, value: true } : { done: false });
  if (!taken) expect(await after(whenKeysLeft(7, move), KEYS_WAIT_MS)).toEqual({ done: true, value: false });
});

test("the word comes while the other window waits, and is taken once", async () => {
  const waiting = whenKeysLeft(7, "m1");
  expect(await after(waiting, 500)).toEqual({ done: false });
  keysLeft(7, "m1");
  expect(await after(waiting, 50)).toEqual({ done: true, value: true });
  expect(await after(whenKeysLeft(7, "m1"), KEYS_WAIT_MS + 50)).toEqual({ done: true, value: false });
  // a move no window will speak of is not waited for
  expect(await after(whenKeysLeft(7, undefined), 0)).toEqual({ done: true, value: true });
});

test("the keyboard is let go once the window or the pane no longer has it, or after the wait", async () => {
  let holds = true;
  const gone = whenKeyboardGone(() => holds);
  expect(await after(gone, 1000)).toEqual({ done: false });
  holds = false;
  expect(await after(gone, LATE_KEYS_MS + 30)).toEqual({ done: true });

  holds = true;
  const stuck = whenKeyboardGone(() => holds);
  expect(await after(stuck, KEYBOARD_WAIT_MS - 100)).toEqual({ done: false });
  expect(await after(stuck, 200)).toEqual({ done: true });
});

// The web view says the window lost the keyboard before it hands over keys sent to it just before.
test("keys that still come after the keyboard left keep the terminal here until they stop", async () => {
  let holds = true;
  const gone = whenKeyboardGone(() => holds);
  holds = false;
  window.dispatchEvent(new Event("blur"));
  for (let i = 0; i < 4; i++) {
    expect(await after(gone, LATE_KEYS_MS - 60)).toEqual({ done: false });
    window.dispatchEvent(new KeyboardEvent("keydown", { key: "a" }));
  }
  // the keyboard came back for a while: the wait starts again when it leaves
  holds = true;
  expect(await after(gone, LATE_KEYS_MS * 2)).toEqual({ done: false });
  holds = false;
  expect(await after(gone, LATE_KEYS_MS - 60)).toEqual({ done: false });
  expect(await after(gone, 100)).toEqual({ done: true });
});
