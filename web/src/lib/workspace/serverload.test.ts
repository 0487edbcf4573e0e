import { describe, expect, test } from "vitest";
import { level, loadItems, shortUptime, size } from "./serverload";
import type { ServerStats } from "../ipc/types";

const tr = (text: string, params?: Record<string, unknown>) => text.replace(/\{(\w+)\}/g, (_, k) => String(params?.[k] ?? `{${k}}`));

const EMPTY: ServerStats = {
  load: null,
  mem_total_mb: null,
  mem_used_mb: null,
  disk_total_kb: null,
  disk_used_kb: null,
  uptime: null,
  cpus: null,
  cpu_pct: null,
  swap_total_mb: null,
  swap_used_mb: null,
  booted: null,
};

describe("server load strip", () => {
  test.each([
    ["10:00:00 up 5 days, 3:12, 2 users, load average: 0.10, 0.20, 0.30", "5 days"],
    ["up 5 days, 3 hours, 12 minutes", "5 days, 3 hours"],
    [" 10:00  up 3 days,  4:05, 1 user, load averages: 1.23 1.45 1.67", "3 days"],
    ["14:02:11 up  3:12,  1 user,  load average: 0.00", "3:12"],
    ["up 7 minutes", "7 minutes"],
  ])("uptime %s shortens to %s", (text, short) => expect(shortUptime(text)).toBe(short));

  test.each([
    [512.4, "512 MB"],
    [1023, "1023 MB"],
    [1024, "1.0 GB"],
    [7972, "7.8 GB"],
    [10240, "10 GB"],
    [40189.2, "39 GB"],
  ])("%d MB reads %s", (mb, text) => expect(size(mb)).toBe(text));

  test("levels", () => {
    expect([level(59.9), level(60), level(84), level(85), level(null)]).toEqual(["ok", "warn", "warn", "bad", null]);
  });

  test("a full answer gives every item in order", () => {
    const items = loadItems(
      {
        load: [0.5, 0.4, 0.3],
        mem_total_mb: 8000,
        mem_used_mb: 6000,
        disk_total_kb: 41943040,
        disk_used_kb: 37748736,
        uptime: "up 5 days, 3 hours",
        cpus: 4,
        cpu_pct: 12.6,
        swap_total_mb: 2048,
        swap_used_mb: 0,
        booted: " 2026-12-01 10:00:00 ",
      },
      tr,
    );
    expect(items.map((i) => [i.label, i.value, i.level])).toEqual([
      ["CPU", "4 cores · 13%", "ok"],
      ["RAM", "5.9 GB / 7.8 GB · 75%", "warn"],
      ["Swap", "0 MB / 2.0 GB", "ok"],
      ["Disk", "36 GB / 40 GB · 90%", "bad"],
      ["Load", "0.50 0.40 0.30", "ok"],
      ["Up", "5 days, 3 hours", null],
    ]);
    expect(items[0].tip).toBe("Processor: 4 cores, 13% busy over the last half second");
    expect(items[4].tip).toBe("Load average over 1, 5 and 15 minutes (4 cores: above 4 means work is waiting)");
    expect(items[5].tip).toBe("up 5 days, 3 hours\nStarted 2026-12-01 10:00:00");
  });

  test("missing values leave items out, or their level", () => {
    const items = loadItems({ ...EMPTY, load: [1, 2, 3], cpu_pct: 70 }, tr);
    expect(items.map((i) => [i.label, i.value, i.level])).toEqual([
      ["CPU", "70%", "warn"],
      ["Load", "1.00 2.00 3.00", null],
    ]);
    expect(items[0].tip).toBe("Processor: ? cores, 70% busy over the last half second");
    expect(loadItems(EMPTY, tr)).toEqual([]);
    expect(loadItems({ ...EMPTY, booted: "2026-11-30 08:15" }, tr)).toEqual([{ label: "Up", value: "?", level: null, tip: "Started 2026-11-30 08:15" }]);
  });
});
