// The tunnels, import, SSH keys and network tools dialogs against a fake back end, and the
// sidebar's tools that open them.
import { afterEach, beforeEach, describe, expect, test, vi } from "vitest";
import { mount, unmount } from "svelte";
import TunnelsDialog from "./tools/TunnelsDialog.svelte";
import ImportDialog from "./tools/ImportDialog.svelte";
import SshKeysDialog from "./tools/SshKeysDialog.svelte";
import NetworkTools from "./tools/NetworkTools.svelte";
import MacrosDialog from "./workspace/MacrosDialog.svelte";
import MainWindow from "./views/MainWindow.svelte";
import { FakeBackend, fail, type Handlers } from "../lib/testing/fakeBackend";
import { $, $$, cleanUp, settle } from "../lib/testing/dom";
import { VaultInfo } from "../lib/stores/vault.svelte";
import { GroupStore, SessionStore } from "../lib/stores/sessions.svelte";
import type { Session } from "../lib/ipc/types";
import type { TunnelRow } from "../lib/tools/tunnels";
import { TestId } from "../lib/testid";

let app: ReturnType<typeof mount> | undefined;
const web: Session = { id: "s1", name: "web-01", host: "10.0.0.5", port: 22, user: "root", kind: "ssh" };
const telnet: Session = { id: "s2", name: "switch", host: "10.0.0.9", port: 23, user: "", kind: "telnet" };

beforeEach(() => {
  Object.assign(SessionStore, { list: [web, telnet], error: "", ready: true });
  GroupStore.list = [];
  localStorage.clear();
});
afterEach(() => {
  if (app) unmount(app);
  app = undefined;
  cleanUp();
  vi.useRealTimers();
});

async function show(component: never, props: Record<string, unknown> = {}) {
  app = mount(component, { target: document.body, props: { onclose: () => {}, ...props } as never });
  await settle();
}

const field = (id: TestId) => $(id) as HTMLInputElement;
function type(id: TestId, value: string) {
  const el = field(id);
  el.value = value;
  el.dispatchEvent(new Event("input", { bubbles: true }));
}
const texts = (id: TestId) => $$(id).map((e) => e.textContent!.replace(/\s+/g, " ").trim());

function tunnelRow(over: Partial<TunnelRow>): TunnelRow {
  return {
    id: "t1", name: "pg", session_id: "s1", kind: "local", bind_host: "127.0.0.1", bind_port: 0, dest_host: "db", dest_port: 5432,
    running: false, state: "stopped", active_port: null, attempt: 0, reconnects: 0, last_error: null, ...over,
  };
}

describe("tunnels", () => {
  test("rows show route, connection and live state; the list is read again every 3 s", async () => {
    vi.useFakeTimers({ toFake: ["setInterval", "clearInterval"] });
    let rows = [
      tunnelRow({}),
      tunnelRow({ id: "t2", name: "socks", kind: "dynamic", bind_port: 1080, session_id: "gone", state: "reconnecting", running: true, attempt: 3, last_error: "connection refused" }),
      tunnelRow({ id: "t3", name: "back", kind: "remote", bind_port: 0, active_port: 41000, running: true, state: "running", reconnects: 2 }),
    ];
    const fake = new FakeBackend({ tunnel_list: () => rows });
    await show(TunnelsDialog as never);
    expect(texts(TestId.TunnelRoute)).toEqual(["127.0.0.1:auto → db:5432", "SOCKS5 proxy on 127.0.0.1:1080", "server:41000 → db:5432 (on this computer)"]);
    expect(texts(TestId.TunnelVia)).toEqual(["via web-01 · local", "via (deleted session) · dynamic · reconnecting (attempt 3)", "via web-01 · remote · reconnected 2×"]);
    expect(document.body.textContent).toContain("connection refused");
    expect(texts(TestId.TunnelToggle)).toEqual(["Start", "Stop", "Stop"]);
    expect($$(TestId.TunnelEdit).map((b) => (b as HTMLButtonElement).disabled)).toEqual([false, true, true]);

    rows = [tunnelRow({ running: true, state: "running", active_port: 40111 })];
    const before = fake.called("tunnel_list").length;
    vi.advanceTimersByTime(3000);
    await settle();
    expect(fake.called("tunnel_list").length).toBe(before + 1);
    expect(texts(TestId.TunnelRoute)).toEqual(["127.0.0.1:40111 → db:5432"]);
    unmount(app!);
    app = undefined;
    vi.advanceTimersByTime(9000);
    expect(fake.called("tunnel_list").length).toBe(before + 1);
  });

  test("start marks the row busy, a failure shows its text, and the list is read again", async () => {
    let release!: () => void;
    const fake = new FakeBackend({
      tunnel_list: () => [tunnelRow({})],
      tunnel_start: () => new Promise((_r, reject) => (release = () => reject(new Error("already running")))),
    });
    await show(TunnelsDialog as never);
    $(TestId.TunnelToggle)!.click();
    await settle();
    expect(texts(TestId.TunnelToggle)).toEqual(["…"]);
    expect(($(TestId.TunnelToggle) as HTMLButtonElement).disabled).toBe(true);
    const reads = fake.called("tunnel_list").length;
    release();
    await settle();
    expect($(TestId.TunnelError)?.textContent).toBe("already running");
    expect(texts(TestId.TunnelToggle)).toEqual(["Start"]);
    expect(fake.called("tunnel_list").length).toBe(reads + 1);
  });

  test("the form: SSH connections only, exposure warning, ports as numbers, the back end's sentence keeps the form", async () => {
    let refuse = true;
    const fake = new FakeBackend({
      tunnel_list: () => [],
      tunnel_save: () => (refuse ? fail("destination host and port are required") : "t9"),
    });
    await show(TunnelsDialog as never);
    expect(document.body.textContent).toContain("No tunnels yet.");
    $(TestId.TunnelNew)!.click();
    await settle();
    expect([...($(TestId.TunnelSession) as HTMLSelectElement).options].map((o) => o.textContent)).toEqual(["web-01 (root@10.0.0.5)"]);
    for (const [host, warn] of [["0.0.0.0", true], ["::1", false], ["localhost", false], ["10.1.1.1", true]] as const) {
      type(TestId.TunnelBindHost, host);
      await settle();
      expect($(TestId.TunnelWarning)?.textContent?.trim() ?? null).toBe(warn ? `⚠ Binding to ${host} exposes this tunnel to other machines on your network.` : null);
    }
    type(TestId.TunnelName, "pg");
    type(TestId.TunnelBindPort, "");
    type(TestId.TunnelDestPort, "5433");
    $(TestId.TunnelSave)!.click();
    await settle();
    expect($(TestId.TunnelError)?.textContent).toBe("destination host and port are required");
    expect($(TestId.TunnelName)).not.toBeNull();
    refuse = false;
    $(TestId.TunnelSave)!.click();
    await settle();
    expect(fake.called("tunnel_save").at(-1)).toEqual({
      tunnel: { id: "", name: "pg", session_id: "s1", kind: "local", bind_host: "10.1.1.1", bind_port: 0, dest_host: "localhost", dest_port: 5433 },
    });
    expect($(TestId.TunnelName)).toBeNull();
    expect($(TestId.TunnelError)).toBeNull();
  });

  test("without a saved SSH connection a new tunnel cannot be made", async () => {
    SessionStore.list = [telnet];
    new FakeBackend({ tunnel_list: () => [] });
    await show(TunnelsDialog as never);
    expect(($(TestId.TunnelNew) as HTMLButtonElement).disabled).toBe(true);
    expect(document.body.textContent).toContain("Save an SSH session first.");
  });
});

describe("macros", () => {
  test("summary and the pause rule: an empty pause is saved as 150 ms", async () => {
    const fake = new FakeBackend({
      macro_list: () => [{ id: "m1", name: "deploy", steps: "cd /srv\n\n git pull", delay_ms: 0 }],
      macro_save: () => "m2",
    });
    await show(MacrosDialog as never, { draft: null, canRun: false, onrun: () => {}, onrecord: () => {} });
    expect(texts(TestId.MacroRow)[0]).toContain("2 lines · cd /srv");
    expect(($(TestId.MacroRun) as HTMLButtonElement).disabled).toBe(true);
    $(TestId.MacroNew)!.click();
    await settle();
    type(TestId.MacroName, "x");
    type(TestId.MacroSteps, "uptime");
    type(TestId.MacroDelay, "");
    $(TestId.MacroSave)!.click();
    await settle();
    expect(fake.called("macro_save")).toEqual([{ macro: { id: "", name: "x", steps: "uptime", delay_ms: 150 } }]);
  });
});

describe("import", () => {
  const cands = [
    { name: "web", host: "10.0.0.5", port: 22, user: "deploy", folder: "", identity_file: null, proxy_jump: ["bastion"], warnings: [], default_keys: ["~/.ssh/id_rsa", "~/.ssh/id_ecdsa"] },
    { name: "db", host: "10.0.0.6", port: 2222, user: "", folder: "prod", identity_file: null, proxy_jump: ["bastion", "inner"], warnings: ["IdentityFile ~/.ssh/x not found"], default_keys: [] },
    { name: "cache", host: "10.0.0.7", port: 22, user: "root", folder: "", identity_file: "~/.ssh/cache", proxy_jump: [], warnings: [] },
  ];

  test("read, untick one, import the rest in order, then the result sentence", async () => {
    const fake = new FakeBackend({
      import_preview: () => cands,
      import_commit: () => ({ imported: 1, skipped: 1, jump_hosts_created: 1 }),
      session_list: () => [],
      group_list: () => [],
    });
    await show(ImportDialog as never);
    $(TestId.ImportRead)!.click();
    await settle();
    expect(fake.called("import_preview")).toEqual([{ path: null }]);
    expect(texts(TestId.ImportCandidate)).toEqual([
      "web deploy@10.0.0.5 via bastion agent, then ~/.ssh/id_rsa, ~/.ssh/id_ecdsa",
      "db · prod 10.0.0.6:2222 via bastion → inner agent only (no usable key in ~/.ssh) ⚠ IdentityFile ~/.ssh/x not found",
      "cache root@10.0.0.7 key ~/.ssh/cache",
    ]);
    expect($(TestId.ImportCount)?.textContent).toBe("3 of 3 selected");
    const boxes = $$(TestId.ImportCandidate).map((li) => li.querySelector("input") as HTMLInputElement);
    boxes[1].click();
    await settle();
    expect($(TestId.ImportCount)?.textContent).toBe("2 of 3 selected");
    expect($(TestId.ImportCommit)?.textContent).toBe("Import 2");
    $(TestId.ImportCommit)!.click();
    await settle();
    expect((fake.called("import_commit")[0] as { candidates: { name: string }[] }).candidates.map((c) => c.name)).toEqual(["web", "cache"]);
    expect($(TestId.ImportResult)?.textContent).toBe("Imported 1 session, skipped 1 already present, created 1 jump host.");
    expect(fake.called("session_list").length).toBeGreaterThan(0);
  });

  test("a long read shows how far matching got; Cancel leaves its answer unheard and a new read goes on", async () => {
    let answer: (v: typeof cands) => void = () => {};
    const fake = new FakeBackend({ import_preview: () => new Promise<typeof cands>((r) => (answer = r)) });
    await show(ImportDialog as never);
    $(TestId.ImportRead)!.click();
    await settle();
    expect($(TestId.ImportProgress)?.textContent).toBe("Reading the file…");
    expect(($(TestId.ImportRead) as HTMLButtonElement).disabled).toBe(true);
    fake.emit("import-progress", { done: 12000, total: 50000 });
    await settle();
    expect($(TestId.ImportProgress)?.textContent).toBe("Matching hosts: 12000 of 50000");
    $(TestId.ImportCancel)!.click();
    await settle();
    expect($(TestId.ImportProgress)).toBeNull();
    const first = answer;
    fake.emit("import-progress", { done: 13000, total: 50000 });
    first(cands);
    await settle();
    expect($$(TestId.ImportCandidate)).toHaveLength(0);
    expect(($(TestId.ImportRead) as HTMLButtonElement).disabled).toBe(false);

    $(TestId.ImportRead)!.click();
    await settle();
    expect($(TestId.ImportProgress)?.textContent).toBe("Reading the file…");
    answer(cands.slice(0, 1));
    await settle();
    expect($(TestId.ImportProgress)).toBeNull();
    expect(texts(TestId.ImportCandidate)).toEqual(["web deploy@10.0.0.5 via bastion agent, then ~/.ssh/id_rsa, ~/.ssh/id_ecdsa"]);
  });

  test("a refused file shows the sentence; the path is sent as typed", async () => {
    const fake = new FakeBackend({ import_preview: () => fail("no importable SSH hosts found in that file") });
    await show(ImportDialog as never);
    type(TestId.ImportPath, "~/other/config");
    $(TestId.ImportRead)!.click();
    await settle();
    expect(fake.called("import_preview")).toEqual([{ path: "~/other/config" }]);
    expect($(TestId.ImportError)?.textContent).toBe("no importable SSH hosts found in that file");
    expect($(TestId.ImportCommit)).toBeNull();
  });
});

describe("SSH keys", () => {
  const keys = [
    { name: "id_ed25519", algorithm: "ssh-ed25519", fingerprint: "SHA256:abc", comment: "me@laptop", has_private: true, encrypted: false },
    { name: "work.pub", algorithm: "ssh-rsa", fingerprint: "SHA256:def", comment: null, has_private: false, encrypted: false },
  ];
  const handlers = (over: Handlers = {}): Handlers => ({
    ssh_keys_list: () => keys,
    app_info: () => ({ name: "Zavik Deck", version: "1", platform: "linux", user: "ana", sync_server: null }),
    ...over,
  });

  test("two different passphrases ask nothing of the back end; a created key names its fingerprint", async () => {
    const fake = new FakeBackend(
      handlers({ ssh_key_generate: ({ name, comment }) => ({ name, algorithm: "ssh-ed25519", fingerprint: "SHA256:new", comment, has_private: true, encrypted: true }) }),
    );
    await show(SshKeysDialog as never);
    expect(texts(TestId.SshKeyRow)[1]).toContain("ssh-rsa · public key only");
    $(TestId.SshKeyGenerate)!.click();
    await settle();
    expect(field(TestId.SshKeyName).value).toBe("id_ed25519_zavikterm");
    expect(field(TestId.SshKeyComment).value).toBe("ana@zavikterm");
    type(TestId.SshKeyName, "  deploy ");
    type(TestId.SshKeyPass, "one");
    type(TestId.SshKeyPass2, "two");
    $(TestId.SshKeyCreate)!.click();
    await settle();
    expect($(TestId.SshKeysError)?.textContent).toBe("The two passphrases differ.");
    expect(fake.called("ssh_key_generate")).toEqual([]);
    type(TestId.SshKeyPass2, "one");
    $(TestId.SshKeyCreate)!.click();
    await settle();
    expect(fake.called("ssh_key_generate")).toEqual([{ name: "deploy", passphrase: "one", comment: "ana@zavikterm" }]);
    expect($(TestId.SshKeysOk)?.textContent).toBe("Created deploy (SHA256:new).");
    expect($(TestId.SshKeysError)).toBeNull();
    expect($(TestId.SshKeyName)).toBeNull();
  });

  test("install: the SSH connections to choose from, and both answers", async () => {
    let answer = "added";
    const fake = new FakeBackend(handlers({ ssh_key_install: () => answer }));
    await show(SshKeysDialog as never);
    $$(TestId.SshKeyInstall)[0].click();
    await settle();
    expect([...($(TestId.SshKeyInstallTarget) as HTMLSelectElement).options].map((o) => o.textContent)).toEqual(["web-01 (root@10.0.0.5)"]);
    $(TestId.SshKeyInstallOk)!.click();
    await settle();
    expect(fake.called("ssh_key_install")).toEqual([{ sessionId: "s1", keyName: "id_ed25519" }]);
    expect($(TestId.SshKeysOk)?.textContent).toBe("Installed id_ed25519 on web-01.");
    expect($(TestId.SshKeyInstallTarget)).toBeNull();
    answer = "already";
    $$(TestId.SshKeyInstall)[0].click();
    await settle();
    $(TestId.SshKeyInstallOk)!.click();
    await settle();
    expect($(TestId.SshKeysOk)?.textContent).toBe("id_ed25519 was already on web-01.");
  });

  test("copy falls back to copy_text when the page cannot write the clipboard; no SSH connection, no install", async () => {
    SessionStore.list = [telnet];
    const fake = new FakeBackend(handlers({ ssh_key_public: ({ name }) => `ssh-ed25519 AAAA ${name}`, copy_text: () => null }));
    const clip = Object.getOwnPropertyDescriptor(navigator, "clipboard");
    Object.defineProperty(navigator, "clipboard", { configurable: true, value: { writeText: () => Promise.reject(new Error("not allowed")) } });
    try {
      await show(SshKeysDialog as never);
      expect(($$(TestId.SshKeyInstall)[0] as HTMLButtonElement).disabled).toBe(true);
      $$(TestId.SshKeyCopy)[0].click();
      await settle();
      expect(fake.called("copy_text")).toEqual([{ text: "ssh-ed25519 AAAA id_ed25519" }]);
      expect($(TestId.SshKeysOk)?.textContent).toBe("Public key of id_ed25519 copied.");
    } finally {
      if (clip) Object.defineProperty(navigator, "clipboard", clip);
      else delete (navigator as { clipboard?: unknown }).clipboard;
    }
  });
});

describe("network tools", () => {
  const tab = (t: string) => $$(TestId.NetTab).find((b) => b.dataset.tool === t)!;

  test("port check: the table, the empty sentence, and switching tools clears what was shown", async () => {
    let open = [{ port: 22, service: "ssh" }];
    const fake = new FakeBackend({
      net_scan: ({ host }) => (host === "bad host" ? fail("that does not look like a host name or address") : { host, scanned: 3, open }),
      net_ping: () => "PING 127.0.0.1 64 bytes",
    });
    await show(NetworkTools as never, { start: "scan" });
    expect(tab("scan").getAttribute("aria-selected")).toBe("true");
    expect(($(TestId.NetRun) as HTMLButtonElement).disabled).toBe(true);
    type(TestId.NetHost, "127.0.0.1");
    type(TestId.NetPorts, "20-22");
    await settle();
    $(TestId.NetRun)!.click();
    await settle();
    expect(fake.called("net_scan")).toEqual([{ host: "127.0.0.1", ports: "20-22" }]);
    expect(document.body.textContent).toContain("Open ports on 127.0.0.1:");
    expect(texts(TestId.NetScanRow)).toEqual(["22ssh"]);
    open = [];
    $(TestId.NetRun)!.click();
    await settle();
    expect($(TestId.NetScanNone)?.textContent).toBe("None of the 3 ports answered.");
    type(TestId.NetHost, "bad host");
    $(TestId.NetRun)!.click();
    await settle();
    expect($(TestId.NetError)?.textContent).toBe("that does not look like a host name or address");
    tab("ping").click();
    await settle();
    expect($(TestId.NetError)).toBeNull();
    expect($(TestId.NetPorts)).toBeNull();
    type(TestId.NetHost, "127.0.0.1");
    $(TestId.NetRun)!.click();
    await settle();
    expect($(TestId.NetOutput)?.textContent).toBe("PING 127.0.0.1 64 bytes");
  });

  test("Wake-on-LAN: waking, the kept list and its rules", async () => {
    localStorage.setItem("wolList", JSON.stringify([{ name: "nas", mac: "11:22:33:44:55:66", bcast: "" }, { name: "broken" }]));
    const fake = new FakeBackend({ net_wol: ({ mac }) => (mac.includes("zz") ? fail("a MAC address looks like aa:bb:cc:dd:ee:ff") : null) });
    await show(NetworkTools as never, { start: "wol" });
    expect(texts(TestId.NetWolRow)).toEqual(["nas 11:22:33:44:55:66 Wake ✕"]);
    type(TestId.NetMac, " aa:bb:cc:dd:ee:ff ");
    type(TestId.NetBroadcast, "");
    await settle();
    $(TestId.NetWake)!.click();
    await settle();
    expect(fake.called("net_wol")).toEqual([{ mac: " aa:bb:cc:dd:ee:ff ", broadcast: null }]);
    expect($(TestId.NetWolOk)?.textContent).toBe("Magic packet sent to aa:bb:cc:dd:ee:ff.");
    $(TestId.NetWolSave)!.click();
    type(TestId.NetWolName, "pc");
    await settle();
    $(TestId.NetWolSave)!.click();
    await settle();
    expect(texts(TestId.NetWolRow).map((t) => t.split(" ")[0])).toEqual(["nas", "pc"]);
    expect(JSON.parse(localStorage.getItem("wolList")!)).toEqual([
      { name: "nas", mac: "11:22:33:44:55:66", bcast: "" },
      { name: "pc", mac: "aa:bb:cc:dd:ee:ff", bcast: "" },
    ]);
    $$(TestId.NetWolRowWake)[0].click();
    await settle();
    expect(fake.called("net_wol").at(-1)).toEqual({ mac: "11:22:33:44:55:66", broadcast: null });
    $$(TestId.NetWolRemove)[0].click();
    await settle();
    expect(JSON.parse(localStorage.getItem("wolList")!).map((e: { name: string }) => e.name)).toEqual(["pc"]);
    type(TestId.NetMac, "zz");
    await settle();
    $(TestId.NetWake)!.click();
    await settle();
    expect($(TestId.NetError)?.textContent).toBe("a MAC address looks like aa:bb:cc:dd:ee:ff");
    expect($(TestId.NetWolOk)).toBeNull();
  });
});

describe("the sidebar's tools", () => {
  test("each tool opens its dialog; MultiExec shows ON while on", async () => {
    Object.assign(VaultInfo, { loaded: true, exists: true, unlocked: true });
    new FakeBackend({
      app_info: () => ({ name: "Zavik Deck", version: "1.0.31", platform: "linux", user: "u", sync_server: null }),
      vault_status: () => ({ exists: true, unlocked: true }),
      session_list: () => [web],
      group_list: () => [],
      settings_get: () => null,
      settings_put: () => true,
      layout_list: () => [],
      layout_last_get: () => null,
      layout_last_set: () => null,
      macro_list: () => [],
      tunnel_list: () => [],
      ssh_keys_list: () => [],
      remote_devices: () => [],
    });
    app = mount(MainWindow, { target: document.body });
    await settle();
    const tool = (id: string) => $$(TestId.SidebarTool).find((b) => b.dataset.tool === id)!;
    expect($$(TestId.SidebarTool).map((b) => b.dataset.tool)).toEqual(["keys", "tunnels", "remote", "net", "multiexec", "macros", "import"]);
    for (const [id, dialog] of [["keys", TestId.SshKeys], ["tunnels", TestId.Tunnels], ["remote", TestId.RemoteDesktops], ["net", TestId.NetTools], ["macros", TestId.Macros], ["import", TestId.Import]] as const) {
      tool(id).click();
      await settle();
      expect($(dialog), id).not.toBeNull();
      ($(TestId.ModalClose) ?? $(TestId.SshKeysClose) ?? $(TestId.NetToolsClose))!.click();
      await settle();
      expect($(dialog), id).toBeNull();
    }
    tool("multiexec").click();
    await settle();
    expect(tool("multiexec").textContent).toContain("ON");
    tool("multiexec").click();
    await settle();
    expect(tool("multiexec").textContent).not.toContain("ON");
  });
});
