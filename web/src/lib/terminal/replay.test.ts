import { expect, test } from "vitest";
import { joined, unseenTail } from "./replay";

test.each<[string, unknown, number | undefined, number]>([
  ["the window before took in all it was sent", { before: 100, unsent: 0 }, 100, 0],
  ["it let go before the last 7 bytes", { before: 100, unsent: 0 }, 93, 7],
  ["and 4 more came while no window took them", { before: 100, unsent: 4 }, 93, 11],
  ["it did not say: what it was sent counts as taken in", { before: 100, unsent: 4 }, undefined, 4],
  ["it says more than it was sent: another window's count", { before: 100, unsent: 4 }, 150, 4],
  ["no note", null, 50, 0],
  ["a note of other things", { before: "100", unsent: -3 }, 50, 0],
])("%s", (_n, note, seen, want) => expect(unseenTail(note, seen)).toBe(want));

test("parts are joined in order", () => {
  expect([...joined([new Uint8Array([1, 2]), new Uint8Array([]), new Uint8Array([3])])]).toEqual([1, 2, 3]);
  expect(joined([]).length).toBe(0);
});
