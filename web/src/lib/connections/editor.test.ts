import { describe, expect, test } from "vitest";
import {
  adoptGroup, buildGroupRecord, buildRecord, changeKind, initialForm, initialGroupForm, matchedGroup, parseQuickConnect, quickRecord,
  type SessionForm,
} from "./editor";
import type { Group, Kind, Session } from "../ipc/types";

const group: Group = { id: "g1", name: "Prod", host: "gw", port: 2200, user: "ops", jump: ["j1"], auth: { type: "key_file", path: "/k", has_secret: false }, follow: true };

function form(kind: Kind, patch: Partial<SessionForm> = {}): SessionForm {
  return { ...initialForm(null, kind, "", []), name: " n ", host: " h ", user: " u ", password: "pw", startup: "ls", startDir: " /srv ", ...patch };
}

describe("record sent for each kind", () => {
  test.each<[Kind, Partial<SessionForm>, Record<string, unknown>]>([
    ["ssh", { keepalive: 5000, otp: true, compress: true, scheme: "nord" }, {
      name: "n", kind: "ssh", host: "h", port: 22, user: "u", sftp: true, follow: false, jump: [], otp: true, keepalive: 3600,
      compress: true, startup: "ls", start_dir: "/srv", scheme: "nord", auth: { type: "password", password: "pw" },
    }],
    ["ssh", { authType: "key_file", keyPath: "~/.ssh/k", passphrase: "", keepalive: -3 }, { auth: { type: "key_file", path: "~/.ssh/k", passphrase: null }, keepalive: 0 }],
    ["ssh", { authType: "agent", keepalive: "" }, { auth: { type: "agent" }, keepalive: 0 }],
    ["telnet", { port: 23, scheme: "nord" }, { user: "", port: 23, auth: { type: "agent" }, sftp: false, start_dir: "", startup: "ls", scheme: "nord", otp: false }],
    ["serial", { host: "/dev/ttyUSB0", serial: { baud: 0, data_bits: 7, parity: "even", stop_bits: 2, flow: "hardware" } }, {
      port: 0, user: "", host: "/dev/ttyUSB0", startup: "", serial: { baud: 115200, data_bits: 7, parity: "even", stop_bits: 2, flow: "hardware" },
    }],
    ["mosh", { authType: "key_file", keyPath: "/k", passphrase: "ignored" }, { auth: { type: "key_file", path: "/k", passphrase: null }, sftp: false, startup: "ls", start_dir: "/srv" }],
    ["ftp", { authType: "agent", ftpTls: "implicit", ftpVerify: false, scheme: "nord" }, {
      port: 21, auth: { type: "password", password: "pw" }, ftp_tls: "implicit", ftp_verify: false, scheme: "", startup: "", start_dir: "/srv",
    }],
    ["vnc", { via: "s9", jump: ["x"], scheme: "nord" }, { port: 5900, jump: ["s9"], auth: { type: "agent" }, scheme: "", sftp: false, user: "u" }],
    ["rdp", { port: "abc" }, { port: 3389, jump: [] }],
  ])("%s %o", (kind, patch, want) => {
    const rec = buildRecord(form(kind, patch), undefined);
    expect(rec).toMatchObject({ ...want, group: "", inherit: [] });
    if (kind !== "serial") expect(rec).not.toHaveProperty("serial");
    if (kind !== "ftp") expect(rec).not.toHaveProperty("ftp_tls");
  });

  test("inherited keys take the group's values and the back end gets only keys the group can give", () => {
    const f = form("ssh", { folder: "prod", inherit: ["host", "port", "user", "jump", "auth", "follow", "bogus"], authType: "group", follow: false });
    expect(buildRecord(f, matchedGroup(f.folder, [group]))).toMatchObject({
      host: "gw", port: 2200, user: "ops", jump: ["j1"], follow: true, auth: { type: "agent" }, group: "g1", folder: "prod",
      inherit: ["host", "port", "user", "jump", "auth", "follow"],
    });
  });

  test("auth stays out of inherit unless the login choice is the group's", () => {
    const f = form("ssh", { inherit: ["auth"], authType: "password" });
    expect(buildRecord(f, group)).toMatchObject({ inherit: [], auth: { type: "password", password: "pw" } });
  });

  test("telnet keeps only host and port from the group", () => {
    const f = form("telnet", { inherit: ["host", "port", "user"] });
    expect(buildRecord(f, group)).toMatchObject({ host: "gw", port: 2200, user: "", inherit: ["host", "port"] });
  });
});

describe("editor form", () => {
  const stored: Session = { id: "s1", name: "db", host: "db1", port: 22, user: "pg", kind: "mosh", group: "g1", folder: "old", auth: { type: "password", has_secret: true } };

  test("an existing connection reads its group's name, and mosh never starts with a password", () => {
    const f = initialForm(stored, "ssh", "", [group]);
    expect([f.folder, f.authType, f.kind, f.ftpTls]).toEqual(["Prod", "agent", "mosh", "explicit"]);
    expect(initialForm({ ...stored, kind: "ftp", ftp_tls: undefined }, "ssh", "", []).ftpTls).toBe("none");
  });

  test("a group's name in other case selects it", () => {
    expect(matchedGroup("  PROD ", [group])?.id).toBe("g1");
    expect(matchedGroup("", [group])).toBeUndefined();
  });

  test.each<[string, boolean, Partial<SessionForm>, string[], string]>([
    ["a new empty ssh form takes everything", true, { host: "", user: "", port: 22, password: "" }, ["host", "port", "user", "jump", "follow", "auth"], "group"],
    ["an existing form keeps its own host and user", false, { host: "own", user: "me", port: 22, follow: true, password: "" }, ["port", "jump"], "password"],
    ["a typed password keeps the login", true, { host: "", user: "", port: 22, password: "x" }, ["host", "port", "user", "jump", "follow"], "password"],
  ])("adopting a group: %s", (_n, isNew, patch, inherit, auth) => {
    const f = { ...initialForm(null, "ssh", "", []), ...patch };
    adoptGroup(f, group, isNew);
    expect([f.inherit, f.authType]).toEqual([inherit, auth]);
  });

  test.each<[Kind, Kind, number | string, number | string, string]>([
    ["ssh", "telnet", 22, 23, "password"],
    ["ssh", "ftp", 22, 21, "password"],
    ["ssh", "telnet", 2222, 2222, "password"],
    ["ssh", "mosh", 22, 22, "agent"],
    ["telnet", "serial", "", 22, "password"],
  ])("kind %s -> %s with port %o gives %o", (from, to, port, want, auth) => {
    const f = { ...initialForm(null, from, "", []), port };
    changeKind(f, to, undefined);
    expect([f.port, f.authType]).toEqual([want, auth]);
  });
});

describe("group record", () => {
  test.each([
    [{ authType: "none" as const, port: "" }, { port: 0 }, false],
    [{ authType: "agent" as const, port: "70000" }, { port: 65535, auth: { type: "agent" } }, true],
    [{ authType: "key_file" as const, keyPath: " /k ", passphrase: "", port: "22.7" }, { port: 22, auth: { type: "key_file", path: "/k", passphrase: null } }, true],
  ])("%o", (patch, want, hasAuth) => {
    const rec = buildGroupRecord({ ...initialGroupForm(null, " Web "), host: " h ", ...patch });
    expect(rec).toMatchObject({ ...want, name: "Web", host: "h", jump: [], follow: false });
    expect("auth" in rec).toBe(hasAuth);
  });
});

describe("quick connect", () => {
  test.each([
    ["root@10.0.0.1", { user: "root", host: "10.0.0.1", port: 22 }, "root@10.0.0.1"],
    ["me@[fe80::1]:2222", { user: "me", host: "fe80::1", port: 2222 }, "me@fe80::1:2222"],
    [" box ", { user: undefined, host: "box", port: 22 }, null],
    ["me@box:70000", null, null],
    ["me@bad host", null, null],
  ])("%o", (line, want, name) => {
    const t = parseQuickConnect(line);
    expect(t).toEqual(want);
    if (t?.user && name) expect(quickRecord({ ...t, user: t.user }, "").name).toBe(name);
  });

  test("a typed password is saved, none means the agent", () => {
    expect(quickRecord({ user: "u", host: "h", port: 22 }, "pw").auth).toEqual({ type: "password", password: "pw" });
    expect(quickRecord({ user: "u", host: "h", port: 22 }, "")).toMatchObject({ auth: { type: "agent" }, folder: "Quick connect", sftp: true });
  });
});
