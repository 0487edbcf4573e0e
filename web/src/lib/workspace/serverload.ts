// The server load strip of an SSH pane: what `server_stats` answered, as
// labelled items with a level and a tooltip.

import type { ServerStats } from "../ipc/types";

export const STATS_PAUSE_MS = 15_000;

export type Level = "ok" | "warn" | "bad" | null;
export type LoadItem = { label: string; value: string; level: Level; tip: string };
type Tr = (text: string, params?: Record<string, unknown>) => string;

export function level(pct: number | null): Level {
  if (pct === null || !Number.isFinite(pct)) return null;
  return pct >= 85 ? "bad" : pct >= 60 ? "warn" : "ok";
}

export function percent(used: number, total: number): number {
  return total > 0 ? Math.round((used * 100) / total) : 0;
}

// MB below 1024, then GB with one decimal below 10240 MB and none above.
export function size(mb: number): string {
  if (mb < 1024) return `${Math.round(mb)} MB`;
  if (mb < 10240) return `${(mb / 1024).toFixed(1)} GB`;
  return `${Math.round(mb / 1024)} GB`;
}

// "10:00:00 up 5 days, 3:12, 2 users, load average: …" -> "5 days".
export function shortUptime(text: string): string {
  const at = text.indexOf("up ");
  let rest = at >= 0 ? text.slice(at + 3) : text;
  const end = rest.search(/,\s*\d+\s+users?\b|,\s*load/);
  if (end >= 0) rest = rest.slice(0, end);
  const parts = rest
    .split(",")
    .map((p) => p.trim())
    .filter((p) => p !== "")
    .slice(0, 2);
  if (parts.length > 1 && /^\d+:\d{2}$/.test(parts[parts.length - 1])) parts.pop();
  return parts.join(", ");
}

export function loadItems(s: ServerStats, tr: Tr): LoadItem[] {
  const items: LoadItem[] = [];
  const pct = s.cpu_pct === null ? null : Math.round(s.cpu_pct);
  if (s.cpu_pct !== null || s.cpus !== null) {
    const value = [s.cpus !== null ? tr("{n} cores", { n: s.cpus }) : null, pct !== null ? `${pct}%` : null].filter((v) => v !== null).join(" · ");
    let tip = tr("Processor: {n} cores", { n: s.cpus ?? "?" });
    if (pct !== null) tip += tr(", {pct}% busy over the last half second", { pct });
    items.push({ label: "CPU", value, level: level(pct), tip });
  }
  if (s.mem_total_mb && s.mem_used_mb !== null) {
    const p = percent(s.mem_used_mb, s.mem_total_mb);
    const used = size(s.mem_used_mb);
    const total = size(s.mem_total_mb);
    items.push({
      label: "RAM",
      value: `${used} / ${total} · ${p}%`,
      level: level(p),
      tip: tr("Memory: {used} in use of {total} (cache that can be freed is not counted)", { used, total }),
    });
  }
  if (s.swap_total_mb && s.swap_used_mb !== null) {
    const p = percent(s.swap_used_mb, s.swap_total_mb);
    const used = size(s.swap_used_mb);
    const total = size(s.swap_total_mb);
    items.push({ label: "Swap", value: `${used} / ${total}`, level: level(p), tip: tr("Swap: {used} used of {total} ({pct}%)", { used, total, pct: p }) });
  }
  if (s.disk_total_kb && s.disk_used_kb !== null) {
    const p = percent(s.disk_used_kb, s.disk_total_kb);
    const used = size(s.disk_used_kb / 1024);
    const total = size(s.disk_total_kb / 1024);
    items.push({ label: "Disk", value: `${used} / ${total} · ${p}%`, level: level(p), tip: tr("Disk /: {used} used of {total} ({pct}%)", { used, total, pct: p }) });
  }
  if (s.load) {
    let tip = tr("Load average over 1, 5 and 15 minutes");
    if (s.cpus) tip += tr(" ({n} cores: above {n} means work is waiting)", { n: s.cpus });
    items.push({
      label: "Load",
      value: s.load.map((v) => v.toFixed(2)).join(" "),
      level: s.cpus ? level((100 * s.load[0]) / s.cpus) : null,
      tip,
    });
  }
  if (s.uptime !== null || s.booted !== null) {
    const tip = [s.uptime ?? "", s.booted ? tr("Started {when}", { when: s.booted.trim() }) : ""].filter((t) => t !== "").join("\n");
    items.push({ label: "Up", value: s.uptime !== null ? shortUptime(s.uptime) || "?" : "?", level: null, tip });
  }
  return items;
}
