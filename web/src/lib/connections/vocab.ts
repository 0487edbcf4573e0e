// The connection vocabulary shared by the views: kinds with their labels,
// glyphs and default ports, address text and what a group can pass on.

import type { Group, Kind, Session } from "../ipc/types";
import { mark } from "../i18n/tr.svelte";

export type KindInfo = { label: string; glyph: string; port: number | null };

export const KINDS: Record<Kind, KindInfo> = {
  ssh: { label: mark("SSH"), glyph: "▤", port: 22 },
  telnet: { label: mark("Telnet"), glyph: "⇆", port: 23 },
  serial: { label: mark("Serial"), glyph: "⌁", port: null },
  mosh: { label: mark("Mosh"), glyph: "⚡", port: 22 },
  ftp: { label: mark("FTP / FTPS"), glyph: "⇅", port: 21 },
  vnc: { label: mark("VNC"), glyph: "▣", port: 5900 },
  rdp: { label: mark("RDP"), glyph: "▣", port: 3389 },
};

// Wherever kinds are listed, this is their order.
export const KIND_ORDER: Kind[] = ["ssh", "mosh", "telnet", "serial", "ftp", "vnc", "rdp"];

export const ENV_TAGS = ["", "production", "staging", "testing", "dev"] as const;

export function kindOf(s: { kind?: string | null }): Kind {
  return ((s.kind || "ssh") as Kind);
}

export function isDesktop(kind: string): boolean {
  return kind === "vnc" || kind === "rdp";
}

export function defaultPort(kind: string): number | null {
  return KINDS[kind as Kind]?.port ?? null;
}

export function addressText(s: Pick<Session, "host" | "port" | "user"> & { kind?: string }): string {
  const kind = kindOf(s);
  if (kind === "serial") return s.host || "";
  let out = s.user ? `${s.user}@` : "";
  out += s.host || "";
  if (s.port && s.port !== defaultPort(kind)) out += `:${s.port}`;
  return out;
}

export type InheritKey = "host" | "port" | "user" | "jump" | "auth" | "follow";

// The keys a group can pass on to a connection of this kind, in fixed order.
export function inheritedKeys(group: Partial<Group> | null | undefined, kind: string): InheritKey[] {
  if (!group) return [];
  const out: InheritKey[] = [];
  if (group.host && kind !== "serial") out.push("host");
  if (group.port && kind !== "serial" && kind !== "vnc" && kind !== "rdp") out.push("port");
  if (group.user && (kind === "ssh" || kind === "mosh" || kind === "ftp")) out.push("user");
  if (group.jump && group.jump.length > 0 && (kind === "ssh" || kind === "mosh")) out.push("jump");
  if (group.auth && (kind === "ssh" || kind === "mosh")) out.push("auth");
  if (kind === "ssh") out.push("follow");
  return out;
}

// Connections whose stored password would go to another server once the
// edited group's host, port or user is saved.
export function passwordWarnTargets(
  connections: Session[],
  stored: Partial<Group> | null | undefined,
  edited: Partial<Group>,
): Session[] {
  if (!stored || !stored.id) return [];
  const text = (v: unknown) => (v === undefined || v === null ? "" : String(v));
  const changed = (["host", "port", "user"] as const).filter((k) => text(stored[k]) !== text(edited[k]));
  if (changed.length === 0) return [];
  return connections.filter((c) => {
    if (c.group !== stored.id) return false;
    if (c.auth?.type !== "password" || !c.auth.has_secret) return false;
    const inherit = c.inherit ?? [];
    if (inherit.includes("auth")) return false;
    const applies = inheritedKeys(edited, kindOf(c));
    return changed.some(
      (k) => inherit.includes(k) && applies.includes(k) && text(c[k]) !== text(edited[k]),
    );
  });
}
