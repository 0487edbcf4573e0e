import { describe, expect, test } from "vitest";
import { groupDefaultsText, lastUsedText, matchesSearch, memoryText, sectionsOf, sortConnections } from "./list";
import { osBadge } from "./osbadges";
import { addressText, inheritedKeys, passwordWarnTargets } from "./vocab";
import type { Group, Session } from "../ipc/types";

const s = (over: Partial<Session>): Session => ({ id: over.name ?? "x", name: "x", host: "", port: 22, user: "", ...over });
const names = (xs: Session[]) => xs.map((x) => x.name);

describe("search", () => {
  const web = s({ name: "Web 01", host: "10.0.0.5", user: "deploy", folder: "Prod", env: "production", info: { os: "debian", name: "Debian 12", hostname: "web01" } });
  test.each([
    ["", true],
    ["  ", true],
    ["web", true],
    ["WEB deploy", true],
    ["debian 10.0", true],
    ["web01", true],
    ["production ssh", true],
    ["web mysql", false],
    ["telnet", false],
  ])("%o matches: %s", (q, want) => {
    expect(matchesSearch(web, q)).toBe(want);
  });
});

describe("sections", () => {
  const groups: Group[] = [
    { id: "g1", name: "beta" },
    { id: "g2", name: "Alpha" },
    { id: "g3", name: "empty" },
  ];
  const items = [
    s({ name: "a", group: "g1" }),
    s({ name: "b", group: "gone", folder: "ALPHA" }),
    s({ name: "c", folder: "Web" }),
    s({ name: "d", folder: "web" }),
    s({ name: "e" }),
    s({ name: "f", kind: "telnet" }),
    s({ name: "g", kind: "vnc" }),
  ];

  test("by group: lost group found by folder name, legacy folders merged, no-group last", () => {
    const secs = sectionsOf(items, groups, "group");
    expect(secs.map((x) => [x.key, x.name, names(x.items), !!x.legacy])).toEqual([
      ["g:g2", "Alpha", ["b"], false],
      ["g:g1", "beta", ["a"], false],
      ["g:g3", "empty", [], false],
      ["f:web", "Web", ["c", "d"], true],
      ["", "", ["e", "f", "g"], false],
    ]);
  });

  test("the no-group section shows when it is the only one", () => {
    expect(sectionsOf([], [], "group").map((x) => x.key)).toEqual([""]);
  });

  test.each([
    ["kind", [["k:ssh", ["a", "b", "c", "d", "e"]], ["k:telnet", ["f"]], ["k:vnc", ["g"]]]],
    ["none", [["all", ["a", "b", "c", "d", "e", "f", "g"]]]],
  ] as const)("by %s", (by, want) => {
    expect(sectionsOf(items, groups, by).map((x) => [x.key, names(x.items)])).toEqual(want);
  });
});

describe("sorting", () => {
  const items = [
    s({ name: "web10", host: "b", created: 5, last_used: 0 }),
    s({ name: "web2", host: "a", created: 9, last_used: 100 }),
    s({ name: "Alpha", host: "b", last_used: 50 }),
    s({ name: "zed", host: "c" }),
  ];
  test.each([
    ["name", 1, ["Alpha", "web2", "web10", "zed"]],
    ["name", -1, ["zed", "web10", "web2", "Alpha"]],
    ["host", 1, ["web2", "Alpha", "web10", "zed"]],
    ["host", -1, ["zed", "Alpha", "web10", "web2"]],
    ["used", -1, ["web2", "Alpha", "web10", "zed"]],
    ["used", 1, ["Alpha", "web2", "web10", "zed"]],
    ["added", -1, ["web2", "web10", "Alpha", "zed"]],
    ["added", 1, ["web10", "web2", "Alpha", "zed"]],
  ] as const)("%s %d", (by, dir, want) => {
    expect(names(sortConnections(items, by, dir))).toEqual(want);
  });
});

describe("badges", () => {
  test.each([
    [{ os: "freebsd" }, undefined, "BSD", "#9E2320", "FreeBSD"],
    [{ os: "solaris" }, undefined, "Sol", "#8A4B00", undefined],
    [{ os: "windows", name: "Windows Server 2022" }, undefined, "Win", "#0067B8", "Windows"],
    [{ os: "debian", name: "Debian 12" }, undefined, "De", "#A80030", "Debian"],
    [undefined, "serial", "⌁", undefined, undefined],
    [{ os: "plan9" }, "telnet", "⇆", undefined, undefined],
    [undefined, undefined, "▤", undefined, undefined],
  ])("info %o kind %s", (info, kind, text, colour, logo) => {
    const b = osBadge(s({ info, kind: kind as Session["kind"] }));
    expect([b.text, b.colour, b.logo?.title]).toEqual([text, colour, logo]);
    expect(b.known).toBe(colour !== undefined);
  });

  test("title is the identified name, else the os id, else the kind label", () => {
    expect(osBadge(s({ info: { os: "debian", name: "Debian 12" } })).title).toBe("Debian 12");
    expect(osBadge(s({ info: { os: "debian" } })).title).toBe("debian");
    expect(osBadge(s({ kind: "ftp" })).title).toBe("FTP / FTPS");
  });
});

describe("small texts", () => {
  const tr = (t: string, p?: Record<string, unknown>) => t.replace(/\{(\w+)\}/g, (_m, k) => String(p?.[k]));
  test.each([
    [{ user: "root", host: "h", port: 22 }, "root@h"],
    [{ user: "", host: "h", port: 2222 }, "h:2222"],
    [{ user: "u", host: "h", port: 23, kind: "telnet" }, "u@h"],
    [{ user: "u", host: "/dev/ttyUSB0", port: 0, kind: "serial" }, "/dev/ttyUSB0"],
    [{ user: "", host: "h", port: 5900, kind: "vnc" }, "h"],
  ])("address of %o", (c, want) => expect(addressText(c)).toBe(want));

  test.each([
    [{ id: "g", name: "n", user: "u", host: "h", port: 2222 }, "u@h:2222"],
    [{ id: "g", name: "n", user: "u" }, "u@…"],
    [{ id: "g", name: "n", port: 22 }, "…:22"],
    [{ id: "g", name: "n" }, ""],
  ])("group defaults %o", (g, want) => expect(groupDefaultsText(g)).toBe(want));

  test.each([
    [512, "512 MB"],
    [1536, "1.5 GB"],
    [16384, "16 GB"],
    [undefined, ""],
  ])("memory %o", (mb, want) => expect(memoryText(mb)).toBe(want));

  test.each([
    [0, "never"],
    [1_000_000 - 30, "just now"],
    [1_000_000 - 125, "2 min ago"],
    [1_000_000 - 7300, "2 h ago"],
    [1_000_000 - 3 * 86400, "3 d ago"],
  ])("last used %d", (secs, want) => expect(lastUsedText(secs, 1_000_000_000, tr)).toBe(want));
});

describe("group inheritance", () => {
  const g: Group = { id: "g", name: "n", host: "h", port: 2200, user: "u", jump: ["j"], auth: { type: "agent" } };
  test.each([
    ["ssh", ["host", "port", "user", "jump", "auth", "follow"]],
    ["mosh", ["host", "port", "user", "jump", "auth"]],
    ["ftp", ["host", "port", "user"]],
    ["telnet", ["host", "port"]],
    ["vnc", ["host"]],
    ["serial", []],
  ])("%s takes %o", (kind, want) => expect(inheritedKeys(g, kind)).toEqual(want));

  test("no group gives nothing; an empty group gives only follow to ssh", () => {
    expect(inheritedKeys(null, "ssh")).toEqual([]);
    expect(inheritedKeys({ id: "x", name: "x" }, "ssh")).toEqual(["follow"]);
  });

  test("password warnings: only password connections that follow a changed field", () => {
    const conns: Session[] = [
      s({ name: "follows host", group: "g", inherit: ["host"], host: "h", auth: { type: "password", has_secret: true } }),
      s({ name: "own host", group: "g", inherit: [], host: "h", auth: { type: "password", has_secret: true } }),
      s({ name: "no secret", group: "g", inherit: ["host"], host: "h", auth: { type: "password", has_secret: false } }),
      s({ name: "key", group: "g", inherit: ["host"], host: "h", auth: { type: "key_file", path: "/k", has_secret: true } }),
      s({ name: "other group", group: "o", inherit: ["host"], host: "h", auth: { type: "password", has_secret: true } }),
      s({ name: "follows port", group: "g", inherit: ["port"], port: 2200, auth: { type: "password", has_secret: true } }),
    ];
    expect(names(passwordWarnTargets(conns, g, { ...g, host: "new" }))).toEqual(["follows host"]);
    expect(names(passwordWarnTargets(conns, g, { ...g }))).toEqual([]);
    expect(names(passwordWarnTargets(conns, { ...g, id: "" }, { ...g, host: "new" }))).toEqual([]);
  });
});
