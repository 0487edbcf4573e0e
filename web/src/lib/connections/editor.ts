// The editors' forms and the records they send: what `session_save` and
// `group_save` receive for each kind, and which keys they keep.

import type { AuthMethod, Group, GroupRec, Kind, SerialSettings, Session, SessionRec } from "../ipc/types";
import { inheritedKeys, isDesktop, type InheritKey } from "./vocab";

export type AuthChoice = "group" | "password" | "key_file" | "agent";

export type SessionForm = {
  id: string;
  kind: Kind;
  name: string;
  host: string;
  port: number | string;
  user: string;
  folder: string;
  env: string;
  inherit: string[];
  sftp: boolean;
  follow: boolean;
  jump: string[];
  authType: AuthChoice;
  password: string;
  passphrase: string;
  keyPath: string;
  via: string;
  serial: SerialSettings;
  ftpTls: string;
  ftpVerify: boolean;
  otp: boolean;
  compress: boolean;
  scheme: string;
  keepalive: number | string;
  startup: string;
  startDir: string;
};

// Default ports of the editor; kinds without one count 22.
export function editorPort(kind: string): number {
  return ({ ssh: 22, mosh: 22, telnet: 23, ftp: 21, vnc: 5900, rdp: 3389 } as Record<string, number>)[kind] ?? 22;
}

export const DEFAULT_KEY = "~/.ssh/id_ed25519";
export const DEFAULT_SERIAL: SerialSettings = { baud: 115200, data_bits: 8, parity: "none", stop_bits: 1, flow: "none" };

export function initialForm(s: Session | null, kind: Kind, groupName: string, groups: Group[]): SessionForm {
  const k = (s ? s.kind || "ssh" : kind) as Kind;
  const inherit = [...(s?.inherit ?? [])];
  let authType: AuthChoice = inherit.includes("auth") ? "group" : ((s?.auth?.type as AuthChoice) ?? "password");
  if (authType === "password" && k === "mosh") authType = "agent";
  const folder = s ? (groups.find((g) => g.id === s.group)?.name ?? s.folder ?? "") : groupName;
  return {
    id: s?.id ?? "",
    kind: k,
    name: s?.name ?? "",
    host: s?.host ?? "",
    port: s ? s.port : editorPort(k),
    user: s?.user ?? "",
    folder,
    env: s?.env ?? "",
    inherit,
    sftp: s?.sftp ?? true,
    follow: s?.follow ?? false,
    jump: [...(s?.jump ?? [])],
    authType,
    password: "",
    passphrase: "",
    keyPath: s?.auth?.type === "key_file" ? s.auth.path : DEFAULT_KEY,
    via: s && isDesktop(k) ? (s.jump?.[0] ?? "") : "",
    serial: { ...DEFAULT_SERIAL, ...(s?.serial ?? {}) },
    ftpTls: s?.ftp_tls && s.ftp_tls !== "none" ? s.ftp_tls : s && k === "ftp" ? "none" : "explicit",
    ftpVerify: s?.ftp_verify ?? true,
    otp: s?.otp ?? false,
    compress: s?.compress ?? false,
    scheme: s?.scheme ?? "",
    keepalive: s?.keepalive ?? 0,
    startup: s?.startup ?? "",
    startDir: s?.start_dir ?? "",
  };
}

// The group the form's group text names, if any.
export function matchedGroup(folder: string, groups: Group[], storedGroupId?: string): Group | undefined {
  const name = folder.trim().toLowerCase();
  if (!name) return undefined;
  const own = groups.find((g) => g.id === storedGroupId && g.name.toLowerCase() === name);
  return own ?? groups.find((g) => g.name.toLowerCase() === name);
}

export function isInherited(f: SessionForm, g: Group | undefined, key: InheritKey): boolean {
  return inheritedKeys(g, f.kind).includes(key) && f.inherit.includes(key);
}

function num(v: number | string): number {
  const n = typeof v === "number" ? v : Number(String(v).trim());
  return Number.isFinite(n) ? n : NaN;
}

function buildAuth(f: SessionForm, g: Group | undefined): AuthMethod {
  if (isDesktop(f.kind) || (f.authType === "group" && isInherited(f, g, "auth"))) return { type: "agent" };
  if (f.kind === "ssh" || f.kind === "ftp") {
    if (f.authType === "password" || f.kind === "ftp") return { type: "password", password: f.password };
    if (f.authType === "key_file") return { type: "key_file", path: f.keyPath, passphrase: f.passphrase || null };
    return { type: "agent" };
  }
  if (f.kind === "mosh" && f.authType === "key_file") return { type: "key_file", path: f.keyPath, passphrase: null };
  return { type: "agent" };
}

export function buildRecord(f: SessionForm, g: Group | undefined): SessionRec {
  const k = f.kind;
  const can = inheritedKeys(g, k);
  const inh = (key: InheritKey) => can.includes(key) && f.inherit.includes(key);
  let port: number;
  if (k === "serial") port = 0;
  else if (inh("port")) port = g!.port!;
  else {
    const p = num(f.port);
    port = !p || Number.isNaN(p) ? editorPort(k) : p;
  }
  let jump: string[];
  if (isDesktop(k)) jump = f.via ? [f.via] : [];
  else if (k === "ssh" || k === "mosh") jump = inh("jump") ? [...(g!.jump ?? [])] : [...f.jump];
  else jump = [];
  const keepalive = Math.min(3600, Math.max(0, Math.trunc(num(f.keepalive)) || 0));
  const baud = num(f.serial.baud);
  const rec: SessionRec = {
    id: f.id,
    name: f.name.trim(),
    kind: k,
    host: inh("host") ? g!.host! : f.host.trim(),
    port,
    user: k === "telnet" || k === "serial" ? "" : inh("user") ? g!.user! : f.user.trim(),
    folder: f.folder.trim(),
    group: g?.id ?? "",
    inherit: can.filter((key) => f.inherit.includes(key) && (key !== "auth" || f.authType === "group")),
    env: f.env,
    scheme: k === "ftp" || isDesktop(k) ? "" : f.scheme,
    sftp: k === "ssh" && f.sftp,
    follow: k === "ssh" ? (inh("follow") ? !!g!.follow : f.follow) : false,
    jump,
    auth: buildAuth(f, g),
    otp: k === "ssh" ? f.otp : false,
    keepalive: k === "ssh" ? keepalive : 0,
    compress: k === "ssh" ? f.compress : false,
    startup: k === "ssh" || k === "mosh" || k === "telnet" ? f.startup : "",
    start_dir: k === "ssh" || k === "mosh" || k === "ftp" ? f.startDir.trim() : "",
  };
  if (k === "serial") {
    rec.serial = {
      baud: !baud || Number.isNaN(baud) ? 115200 : baud,
      data_bits: Number(f.serial.data_bits),
      parity: f.serial.parity,
      stop_bits: Number(f.serial.stop_bits),
      flow: f.serial.flow,
    };
  }
  if (k === "ftp") {
    rec.ftp_tls = f.ftpTls;
    rec.ftp_verify = f.ftpVerify;
  }
  return rec;
}

// When the matched group changes to a group, its keys are taken where the
// form has nothing of its own yet.
export function adoptGroup(f: SessionForm, g: Group, isNew: boolean): void {
  const can = inheritedKeys(g, f.kind);
  const add = (k: InheritKey) => {
    if (can.includes(k) && !f.inherit.includes(k)) f.inherit.push(k);
  };
  if (!f.host.trim()) add("host");
  const p = num(f.port);
  if (String(f.port).trim() === "" || !p || p === editorPort(f.kind)) add("port");
  if (!f.user.trim()) add("user");
  if (f.jump.length === 0) add("jump");
  if (isNew || !f.follow) add("follow");
  if (isNew && !f.password && !f.passphrase && can.includes("auth")) {
    add("auth");
    f.authType = "group";
  }
}

// A "group" login the group cannot give falls back.
export function settleAuth(f: SessionForm, g: Group | undefined): void {
  if (f.authType === "group" && !inheritedKeys(g, f.kind).includes("auth")) f.authType = f.kind === "mosh" ? "agent" : "password";
}

export function changeKind(f: SessionForm, kind: Kind, g: Group | undefined): void {
  const old = f.kind;
  const p = num(f.port);
  if (String(f.port).trim() === "" || p === editorPort(old)) f.port = editorPort(kind);
  f.kind = kind;
  if (kind === "mosh" && f.authType === "password") f.authType = "agent";
  if (kind === "ftp") f.authType = "password";
  settleAuth(f, g);
}

export function setAuthChoice(f: SessionForm, choice: AuthChoice): void {
  f.authType = choice;
  f.inherit = f.inherit.filter((k) => k !== "auth");
  if (choice === "group") f.inherit.push("auth");
}

export type GroupForm = {
  id: string;
  name: string;
  host: string;
  port: number | string;
  user: string;
  jump: string[];
  authType: "none" | "agent" | "key_file";
  keyPath: string;
  passphrase: string;
  follow: boolean;
};

export function initialGroupForm(g: Group | null, name: string): GroupForm {
  const t = g?.auth?.type;
  return {
    id: g?.id ?? "",
    name: g?.name ?? name,
    host: g?.host ?? "",
    port: g?.port ? g.port : "",
    user: g?.user ?? "",
    jump: [...(g?.jump ?? [])],
    authType: t === "key_file" || t === "agent" ? t : "none",
    keyPath: g?.auth?.type === "key_file" ? g.auth.path : DEFAULT_KEY,
    passphrase: "",
    follow: g?.follow ?? false,
  };
}

export function buildGroupRecord(f: GroupForm): GroupRec {
  const p = Math.trunc(num(f.port));
  const rec: GroupRec = {
    id: f.id,
    name: f.name.trim(),
    host: f.host.trim(),
    port: Number.isNaN(p) ? 0 : Math.min(65535, Math.max(0, p)),
    user: f.user.trim(),
    jump: [...f.jump],
    follow: f.follow,
  };
  if (f.authType === "agent") rec.auth = { type: "agent" };
  else if (f.authType === "key_file") rec.auth = { type: "key_file", path: f.keyPath.trim(), passphrase: f.passphrase || null };
  return rec;
}

export type QuickTarget = { user?: string; host: string; port: number };

export function parseQuickConnect(line: string): QuickTarget | null {
  const m = /^(?:([^@\s]+)@)?(\[[0-9a-fA-F:.]+\]|[^\s:@/]+)(?::(\d{1,5}))?$/.exec(line.trim());
  if (!m) return null;
  const port = m[3] ? Number(m[3]) : 22;
  if (port < 1 || port > 65535) return null;
  return { user: m[1], host: m[2].replace(/^\[|\]$/g, ""), port };
}

// `folder`: the group's name in the user's language, as the sidebar shows it.
export function quickRecord(t: QuickTarget & { user: string }, password: string, folder = "Quick connect"): SessionRec {
  return {
    id: "",
    name: `${t.user}@${t.host}${t.port !== 22 ? `:${t.port}` : ""}`,
    kind: "ssh",
    host: t.host,
    port: t.port,
    user: t.user,
    folder,
    env: "",
    sftp: true,
    jump: [],
    auth: password ? { type: "password", password } : { type: "agent" },
    otp: false,
    startup: "",
    start_dir: "",
    keepalive: 0,
    compress: false,
  };
}
