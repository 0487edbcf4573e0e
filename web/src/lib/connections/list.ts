// Listing saved connections: search, sections, sorting and the small texts
// the sidebar and Home show.

import type { Group, Kind, Session } from "../ipc/types";
import { KINDS, KIND_ORDER, kindOf } from "./vocab";

export type ConnSection = {
  key: string;
  name: string;
  group?: Group;
  kind?: Kind;
  legacy?: boolean;
  items: Session[];
};

export function matchesSearch(s: Session, query: string): boolean {
  const q = query.toLowerCase().trim();
  if (!q) return true;
  const hay = [s.name, s.host, s.user, s.folder, kindOf(s), s.env, s.info?.name, s.info?.hostname, s.info?.os]
    .map((v) => (v ?? "").toString())
    .join(" ")
    .toLowerCase();
  return q.split(/\s+/).every((w) => hay.includes(w));
}

const collator = new Intl.Collator(undefined, { sensitivity: "base", numeric: true });

export function sectionsOf(items: Session[], groups: Group[], by: "group" | "kind" | "none"): ConnSection[] {
  if (by === "none") return [{ key: "all", name: "", items: [...items] }];
  if (by === "kind") {
    return KIND_ORDER.map((k) => ({ key: `k:${k}`, name: KINDS[k].label, kind: k, items: items.filter((s) => kindOf(s) === k) })).filter(
      (s) => s.items.length > 0,
    );
  }
  const byId = new Map<string, ConnSection>();
  const byName = new Map<string, ConnSection>();
  const named: ConnSection[] = [];
  for (const g of groups) {
    const sec: ConnSection = { key: `g:${g.id}`, name: g.name, group: g, items: [] };
    byId.set(g.id, sec);
    if (!byName.has(g.name.toLowerCase())) byName.set(g.name.toLowerCase(), sec);
    named.push(sec);
  }
  const none: ConnSection = { key: "", name: "", items: [] };
  for (const s of items) {
    const folder = (s.folder ?? "").trim();
    let sec = (s.group && byId.get(s.group)) || (folder && byName.get(folder.toLowerCase()));
    if (!sec && folder) {
      sec = { key: `f:${folder.toLowerCase()}`, name: folder, legacy: true, items: [] };
      byName.set(folder.toLowerCase(), sec);
      named.push(sec);
    }
    (sec || none).items.push(s);
  }
  named.sort((a, b) => collator.compare(a.name, b.name));
  if (none.items.length || named.length === 0) named.push(none);
  return named;
}

const lc = (v: unknown) => (typeof v === "string" ? v : "").toLowerCase();
const byName = (a: Session, b: Session) => collator.compare(lc(a.name), lc(b.name));

export function sortConnections(items: Session[], by: "name" | "host" | "added" | "used", dir: 1 | -1): Session[] {
  const out = [...items];
  if (by === "name") return out.sort((a, b) => byName(a, b) * dir);
  if (by === "host") return out.sort((a, b) => collator.compare(lc(a.host), lc(b.host)) * dir || byName(a, b));
  const field = by === "added" ? "created" : "last_used";
  const val = (s: Session) => {
    const v = s[field];
    return typeof v === "number" && v > 0 ? v : null;
  };
  return out.sort((a, b) => {
    const x = val(a);
    const y = val(b);
    if (x === null && y === null) return byName(a, b);
    if (x === null) return 1;
    if (y === null) return -1;
    return (x - y) * dir || byName(a, b);
  });
}

export function groupDefaultsText(g: Group | null | undefined): string {
  if (!g) return "";
  let out = g.user ? `${g.user}@` : "";
  out += g.host || (g.user || g.port ? "…" : "");
  if (g.port) out += `:${g.port}`;
  return out;
}

export function memoryText(mb: number | null | undefined): string {
  if (mb === null || mb === undefined || !Number.isFinite(mb)) return "";
  if (mb < 1024) return `${mb} MB`;
  const gb = mb / 1024;
  return gb >= 10 ? `${Math.round(gb)} GB` : `${Math.round(gb * 10) / 10} GB`;
}

export function lastUsedText(secs: number | null | undefined, nowMs: number, tr: (t: string, p?: Record<string, unknown>) => string): string {
  if (!secs) return tr("never");
  const d = nowMs / 1000 - secs;
  if (d < 60) return tr("just now");
  if (d < 3600) return tr("{n} min ago", { n: Math.floor(d / 60) });
  if (d < 86400) return tr("{n} h ago", { n: Math.floor(d / 3600) });
  if (d < 30 * 86400) return tr("{n} d ago", { n: Math.floor(d / 86400) });
  return new Date(secs * 1000).toLocaleDateString();
}
