import { beforeEach, describe, expect, test } from "vitest";
import { exposes, newTunnel, portOf, routeText, savedForm, type TunnelRow } from "./tunnels";
import { addWol, loadWolList, parseWolList, removeWol, storeWolList, WOL_KEY } from "./wol";
import { importSentence } from "./imports";
import { installSentence, keyState } from "./keys";
import { macroSummary, pauseOf } from "../macros/macros";

const tr = (text: string, p?: Record<string, unknown>) => text.replace(/\{(\w+)\}/g, (_w, k: string) => String(p?.[k]));

describe("tunnel route and port", () => {
  const base = { ...newTunnel("s1"), dest_host: "db", dest_port: 5432 };
  test.each<[string, Partial<TunnelRow>, string]>([
    ["local, automatic port, not running", { bind_port: 0, active_port: null }, "127.0.0.1:auto → db:5432"],
    ["local, automatic port once running", { bind_port: 0, active_port: 40111 }, "127.0.0.1:40111 → db:5432"],
    ["local, fixed port", { bind_port: 15432 }, "127.0.0.1:15432 → db:5432"],
    ["the port in use wins over the saved one", { bind_port: 15432, active_port: 15433 }, "127.0.0.1:15433 → db:5432"],
    ["dynamic", { kind: "dynamic", bind_port: 1080 }, "SOCKS5 proxy on 127.0.0.1:1080"],
    ["dynamic, automatic", { kind: "dynamic", bind_port: 0 }, "SOCKS5 proxy on 127.0.0.1:auto"],
    ["remote", { kind: "remote", bind_host: "0.0.0.0", bind_port: 8080, dest_host: "localhost", dest_port: 3000 }, "server:8080 → localhost:3000 (on this computer)"],
    ["remote, port the server chose", { kind: "remote", bind_port: 0, active_port: 41000 }, "server:41000 → db:5432 (on this computer)"],
  ])("%s", (_n, over, text) => {
    expect(routeText({ ...base, ...over } as TunnelRow, "(on this computer)")).toBe(text);
  });

  test.each<[string, boolean]>([
    ["127.0.0.1", false],
    ["localhost", false],
    ["::1", false],
    ["  127.0.0.1 ", false],
    ["0.0.0.0", true],
    ["192.168.1.10", true],
    ["", true],
    ["::", true],
  ])("listen address %j exposes: %s", (host, warn) => {
    expect(exposes(host)).toBe(warn);
  });

  test.each<[unknown, number]>([
    ["", 0],
    ["  ", 0],
    ["abc", 0],
    [null, 0],
    ["8080", 8080],
    [2222, 2222],
  ])("port field %j is %d", (v, n) => expect(portOf(v)).toBe(n));

  test("a row saved again keeps only the saved fields, ports as numbers", () => {
    const row = { ...base, bind_port: "" as unknown as number, dest_port: "5432" as unknown as number, running: false, state: "stopped", active_port: null, attempt: 0, reconnects: 2, last_error: null };
    expect(savedForm(row)).toEqual({ id: "", name: "", session_id: "s1", kind: "local", bind_host: "127.0.0.1", bind_port: 0, dest_host: "db", dest_port: 5432 });
  });
});

describe("macro summary and pause", () => {
  test.each<[string, string]>([
    ["uptime", "1 line · uptime"],
    ["sudo systemctl restart nginx\n\nsystemctl status nginx", "2 lines · sudo systemctl restart nginx"],
    ["\n  \n", "0 lines · "],
    ["  \nsecond", "1 line · second"],
    ["x".repeat(60), "1 line · " + "x".repeat(48)],
  ])("%j", (steps, text) => expect(macroSummary(steps, tr)).toBe(text));

  test.each<[unknown, number]>([
    ["", 150],
    ["0", 150],
    [0, 150],
    [null, 150],
    ["abc", 150],
    ["-5", 150],
    ["400", 400],
    [25, 25],
  ])("pause field %j is %d ms", (v, ms) => expect(pauseOf(v)).toBe(ms));
});

describe("remembered Wake-on-LAN machines", () => {
  beforeEach(() => localStorage.clear());

  test.each<[string, unknown, number]>([
    ["not a list", { mac: "aa" }, 0],
    ["entries without a text mac go", [{ name: "x" }, { mac: 5 }, null, "aa:bb", [1], { mac: "aa:bb:cc:dd:ee:ff" }], 1],
    ["missing name and broadcast become empty", [{ mac: "aa:bb:cc:dd:ee:ff" }], 1],
  ])("%s", (_n, stored, n) => {
    const list = parseWolList(stored);
    expect(list).toHaveLength(n);
    for (const e of list) expect(e).toEqual({ name: e.name, mac: "aa:bb:cc:dd:ee:ff", bcast: "" });
  });

  test("unreadable JSON is an empty list, and a dropped entry is written back only at the next save", () => {
    localStorage.setItem(WOL_KEY, "[not json");
    expect(loadWolList()).toEqual([]);
    const stored = JSON.stringify([{ name: "nas", mac: "11:22:33:44:55:66" }, { name: "bad" }]);
    localStorage.setItem(WOL_KEY, stored);
    const list = loadWolList();
    expect(list.map((e) => e.name)).toEqual(["nas"]);
    expect(localStorage.getItem(WOL_KEY)).toBe(stored);
    storeWolList(addWol(list, "pc", "aa:aa:aa:aa:aa:aa", ""));
    expect(JSON.parse(localStorage.getItem(WOL_KEY)!)).toEqual([
      { name: "nas", mac: "11:22:33:44:55:66", bcast: "" },
      { name: "pc", mac: "aa:aa:aa:aa:aa:aa", bcast: "" },
    ]);
  });

  test("saving the same MAC again keeps one entry, at the end, with the newer name; a blank name is the MAC", () => {
    let list = addWol([], "old", " aa:bb:cc:dd:ee:ff ", " 192.168.1.255 ");
    list = addWol(list, "", "11:22:33:44:55:66", "");
    list = addWol(list, "  new  ", "aa:bb:cc:dd:ee:ff", "");
    expect(list).toEqual([
      { name: "11:22:33:44:55:66", mac: "11:22:33:44:55:66", bcast: "" },
      { name: "new", mac: "aa:bb:cc:dd:ee:ff", bcast: "" },
    ]);
    expect(addWol(list, "x", "   ", "")).toBe(list);
    expect(removeWol([...list, { name: "dup", mac: "aa:bb:cc:dd:ee:ff", bcast: "" }], "aa:bb:cc:dd:ee:ff")).toEqual([list[0]]);
  });
});

describe("sentences of import and keys", () => {
  test.each<[number, number, number, string]>([
    [5, 3, 1, "Imported 5 sessions, skipped 3 already present, created 1 jump host."],
    [1, 0, 0, "Imported 1 session."],
    [0, 2, 0, "Imported 0 sessions, skipped 2 already present."],
    [2, 0, 3, "Imported 2 sessions, created 3 jump hosts."],
  ])("%d imported, %d skipped, %d jump hosts", (imported, skipped, jump_hosts_created, text) => {
    expect(importSentence({ imported, skipped, jump_hosts_created }, tr)).toBe(text);
  });

  test.each<[boolean, boolean, string]>([
    [true, true, " · passphrase"],
    [true, false, " · no passphrase"],
    [false, false, " · public key only"],
  ])("private %s, encrypted %s", (has_private, encrypted, text) => expect(keyState({ has_private, encrypted }, tr)).toBe(text));

  test("install answers", () => {
    expect(installSentence("added", "id_ed25519", "web", tr)).toBe("Installed id_ed25519 on web.");
    expect(installSentence("already", "id_ed25519", "web", tr)).toBe("id_ed25519 was already on web.");
  });
});
