import { beforeEach, describe, expect, test, vi } from "vitest";
import { HANDOVER_MS, HANDOVER_WAIT_MS, SCROLLBACK_BYTES, WidthLog, handOver, runAt, takeOver, takeOverWhenLeft, handedOverWhenLeft } from "./widths";

beforeEach(() => localStorage.clear());

describe("terminal widths handed between windows", () => {
  test("a log keeps runs of one width and only what the back end still replays", () => {
    const log = new WidthLog();
    log.add(120, 10);
    log.add(120, 5);
    log.add(80, 0);
    log.add(80, 7);
    expect(log.runs).toEqual([
      { cols: 120, bytes: 15 },
      { cols: 80, bytes: 7 },
    ]);
    log.add(100, SCROLLBACK_BYTES - 10);
    // the oldest 12 bytes are gone
    expect(log.runs).toEqual([
      { cols: 120, bytes: 3 },
      { cols: 80, bytes: 7 },
      { cols: 100, bytes: SCROLLBACK_BYTES - 10 },
    ]);
    expect(log.bytes).toBe(SCROLLBACK_BYTES);
  });

  test("handed over once, to the window that takes that terminal, while fresh", () => {
    handOver(3, new WidthLog([{ cols: 120, bytes: 40 }, { cols: 90, bytes: 2 }]), undefined, undefined, 1000);
    handOver(4, new WidthLog([{ cols: 70, bytes: 1 }]), undefined, undefined, 1000);
    expect(takeOver(5, 1001)).toBeNull();
    expect(takeOver(3, 1001)).toEqual([
      { cols: 120, bytes: 40 },
      { cols: 90, bytes: 2 },
    ]);
    expect(takeOver(3, 1002)).toBeNull();
    expect(takeOver(4, 1000 + HANDOVER_MS)).toBeNull(); // stale: from an earlier run, say
  });

  test.each<[string, unknown, number | undefined]>([
    ["a count", 5, 5],
    ["none yet", 0, 0],
    ["below zero", -1, undefined],
    ["a fraction", 1.5, undefined],
    ["text", "7", undefined],
    ["null", null, undefined],
  ])("what the widget took in goes with the widths only as a whole count: %s", async (_n, seen, want) => {
    localStorage.setItem("terminalWidths", JSON.stringify({ 7: { at: Date.now(), runs: [{ cols: 80, bytes: 3 }], seen } }));
    expect(await handedOverWhenLeft(7, 0)).toEqual({ runs: [{ cols: 80, bytes: 3 }], seen: want });
  });

  test.each([
    ["a replay the back end has cut", `{"7":{"at":1,"runs":[{"cols":80,"bytes":${SCROLLBACK_BYTES}}]}}`],
    ["widths that are no widths", `{"7":{"at":1,"runs":[{"cols":0,"bytes":5},{"cols":"80","bytes":5}]}}`],
    ["no runs", `{"7":{"at":1,"runs":{}}}`],
    ["unreadable storage", "{"],
  ])("nothing is taken from %s", (_n, stored) => {
    localStorage.setItem("terminalWidths", stored);
    expect(takeOver(7, 2)).toBeNull();
  });

  test("the taking window waits for a hand-over its storage has not seen yet, and no longer than it must", async () => {
    vi.useFakeTimers();
    try {
      const late = takeOverWhenLeft(8);
      await vi.advanceTimersByTimeAsync(300);
      handOver(8, new WidthLog([{ cols: 60, bytes: 9 }]));
      await vi.advanceTimersByTimeAsync(100);
      expect(await late).toEqual([{ cols: 60, bytes: 9 }]);

      // left without widths: nothing to wait for
      handOver(9, undefined);
      const none = takeOverWhenLeft(9);
      await vi.advanceTimersByTimeAsync(30);
      expect(await none).toBeNull();

      // never left: given up after the wait
      let done = false;
      const never = takeOverWhenLeft(10).then((r) => ((done = true), r));
      await vi.advanceTimersByTimeAsync(HANDOVER_WAIT_MS - 100);
      expect(done).toBe(false);
      await vi.advanceTimersByTimeAsync(200);
      expect(await never).toBeNull();
    } finally {
      vi.useRealTimers();
    }
  });

  test("the width of each byte of a replay", () => {
    const runs = [
      { cols: 120, bytes: 3 },
      { cols: 80, bytes: 2 },
    ];
    expect([0, 2, 3, 4, 5].map((p) => runAt(runs, p))).toEqual([{ cols: 120, left: 3 }, { cols: 120, left: 1 }, { cols: 80, left: 2 }, { cols: 80, left: 1 }, null]);
  });
});
