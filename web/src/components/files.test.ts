// The file panel, the permissions dialog, the transfers and the FTP view in jsdom against a fake
// back end.
import { afterEach, beforeEach, describe, expect, test, vi } from "vitest";
import SftpBrowser from "./files/SftpBrowser.svelte";
import FtpView from "./files/FtpView.svelte";
import TransfersPanel from "./files/TransfersPanel.svelte";
import MainWindow from "./views/MainWindow.svelte";
import ConfirmView from "./shared/ConfirmView.svelte";
import { FakeBackend, fail } from "../lib/testing/fakeBackend";
import { $, $$, settle as settleReal } from "../lib/testing/dom";
import { freshStores } from "../lib/testing/stores";
import { settle, show, unmountViews, unshow, useFakeClock } from "../lib/testing/views";
import { reactive } from "../lib/testing/reactive.svelte";
import { TransferStore, onTransferDone, resetTransfers, upsertTransfer, loadTransfers } from "../lib/files/transfers.svelte";
import type { Entry, JobView, Listing, Session } from "../lib/ipc/types";
import { TestId } from "../lib/testid";


beforeEach(() => {
  resetTransfers();
  localStorage.clear();
});
afterEach(() => {
  unmountViews();
});

const f = (name: string, more: Partial<Entry> = {}): Entry => ({ name, kind: "file", size: 10, mode: 0o100644, perms: "rw-r--r--", user: "root", group: "root", ...more });
const d = (name: string): Entry => ({ name, kind: "dir", mode: 0o40755, perms: "rwxr-xr-x" });

// A remote tree held in a map of folder → entries; removals and renames change it.
function server(tree: Record<string, Entry[]>, extra: ConstructorParameters<typeof FakeBackend>[0] = {}) {
  const fake = new FakeBackend({
    sftp_list: ({ path }): Listing => {
      const p = path ?? "/home";
      if (!tree[p]) fail("no such folder");
      return { path: p, entries: tree[p] };
    },
    sftp_remove: ({ path }) => {
      const dir = path.slice(0, path.lastIndexOf("/")) || "/";
      const name = path.slice(path.lastIndexOf("/") + 1);
      if (name.startsWith("locked")) fail("permission denied");
      tree[dir] = tree[dir].filter((e) => e.name !== name);
      return null;
    },
    sftp_upload: () => 1,
    sftp_chmod: () => null,
    transfers_set_limit: ({ limit }) => limit,
    transfers_list: () => [],
    ...extra,
  });
  return fake;
}

// The main window's back end around a remote tree: unlocked, with these saved connections.
function windowServer(tree: Record<string, Entry[]>, sessions: Session[], extra: ConstructorParameters<typeof FakeBackend>[0] = {}) {
  freshStores();
  return server(tree, {
    app_info: () => ({ name: "Zavik Deck", version: "1.0.31", platform: "linux", user: "u", sync_server: null }),
    vault_status: () => ({ exists: true, unlocked: true }),
    session_list: () => sessions,
    group_list: () => [],
    settings_get: () => null,
    settings_put: () => true,
    layout_last_get: () => null,
    layout_last_set: () => null,
    layout_list: () => [],
    macro_list: () => [],
    menu_texts: () => null,
    ...extra,
  });
}

const row = (name: string) => $$(TestId.SftpRow).find((r) => r.dataset.name === name)!;
const rowNames = () => $$(TestId.SftpRow).map((r) => r.dataset.name);
const click = (el: Element, init: MouseEventInit = {}) => el.dispatchEvent(new MouseEvent("click", { bubbles: true, ...init }));

describe("SftpBrowser", () => {
  test("Open terminal here: its tooltip says what it would do now, the note what it did, until the folder changes", async () => {
    server({ "/home": [d("srv")], "/home/srv": [] });
    let types = false;
    show(SftpBrowser, { termId: 4, active: true, oncd: () => ({ typed: false, said: "nothing was typed into it: a new tab asks for the folder" }), cdTypes: () => types });
    await settle();
    const button = $(TestId.SftpOpenTerminal)!;
    expect(button.title).toContain("new tab");
    types = true;
    await vi.waitFor(() => expect(button.title).toContain("Types cd"));
    click(button);
    await settle();
    expect($(TestId.SftpCdNote)?.textContent).toContain("new tab");
    row("srv").dispatchEvent(new MouseEvent("dblclick", { bubbles: true }));
    await vi.waitFor(() => expect($(TestId.SftpCdNote)).toBeNull());
  });

  test("cd typed into a folder that is gone since: the shell's next report says it stayed, and the panel follows it", async () => {
    server({ "/home": [d("old")], "/home/old": [] });
    const props = reactive({ termId: 4, active: true, followOn: true, cwd: "/home" as string | undefined, oncd: () => ({ typed: true, said: "cd was typed into the terminal" }) });
    show(SftpBrowser, props);
    await settle();
    row("old").dispatchEvent(new MouseEvent("dblclick", { bubbles: true }));
    await vi.waitFor(() => expect($(TestId.SftpBrowser)!.dataset.path).toBe("/home/old"));
    click($(TestId.SftpOpenTerminal)!);
    await settle();
    props.cwd = undefined; // as the window does, so that a report of the same folder counts
    await settle();
    props.cwd = "/home";
    await vi.waitFor(() => expect($(TestId.SftpBrowser)!.dataset.path).toBe("/home"));
    await vi.waitFor(() => expect($(TestId.SftpCdNote)?.textContent).toBe("cd was typed, but the shell did not change to this folder: it reports “/home”."));
  });

  test("a folder that cannot be listed is named with the server's reason", async () => {
    server({ "/home": [] }, { sftp_list: ({ path }) => fail(path ? "channel error: No such file" : "unreachable") });
    show(SftpBrowser, { termId: 4, active: true, followOn: true, cwd: "/srv/other host" });
    await settle();
    expect($(TestId.SftpError)!.textContent).toBe("Could not open the folder /srv/other host: channel error: No such file");
  });

  test("a bulk delete that fails part-way lists the folder again and shows the failure", async () => {
    const tree = { "/home": [f("a.txt"), f("b.txt"), f("locked.txt"), f("c.txt")] };
    const fake = server(tree);
    show(ConfirmView, {});
    show(SftpBrowser, { termId: 4, active: true });
    await settle();
    expect(rowNames()).toEqual(["a.txt", "b.txt", "c.txt", "locked.txt"]);
    click(row("a.txt"));
    click(row("locked.txt"), { shiftKey: true });
    await settle();
    expect($(TestId.SftpBulkBar)!.textContent).toContain("4 selected");
    click($(TestId.SftpBulkDelete)!);
    await settle();
    expect($(TestId.Confirm)!.textContent).toContain("Delete 4 items?");
    click($(TestId.ConfirmOk)!);
    await settle();
    // a.txt, b.txt and c.txt went before locked.txt failed: the listing shows what is left
    expect(rowNames()).toEqual(["locked.txt"]);
    expect($(TestId.SftpError)!.textContent).toBe("permission denied");
    expect(fake.called("sftp_remove").length).toBe(4);
  });

  test("the delete button arms, deletes on a second click, and disarms after 3 s", async () => {
    useFakeClock();
    const tree = { "/home": [f("a.txt"), d("docs")] };
    const fake = server(tree);
    show(SftpBrowser, { termId: 4, active: true });
    await settle();
    const del = () => row("docs").querySelector(`[data-testid="${TestId.SftpDelete}"]`) as HTMLElement;
    click(del());
    await settle();
    expect(del().textContent).toBe("Delete?");
    vi.advanceTimersByTime(3100);
    await settle();
    expect(del().textContent).toBe("✕");
    click(del());
    await settle();
    expect(fake.called("sftp_remove")).toEqual([]);
    click(del());
    await settle();
    expect(fake.called("sftp_remove")).toEqual([{ termId: 4, path: "/home/docs", recursive: true }]);
    expect(rowNames()).toEqual(["a.txt"]);
  });

  test("Apply without a change keeps the setuid bit, and so does flipping a box", async () => {
    const tree = { "/home": [f("tool", { mode: 0o104755, perms: "rwsr-xr-x" })] };
    const fake = server(tree);
    show(SftpBrowser, { termId: 4, active: true });
    await settle();
    const openDialog = async () => {
      click(row("tool").querySelector(`[data-testid="${TestId.SftpPerms}"]`)!);
      await settle();
    };
    await openDialog();
    expect(($(TestId.PermissionsOctal) as HTMLInputElement).value).toBe("4755");
    expect($(TestId.PermissionsPreview)!.textContent).toBe("-rwsr-xr-x");
    $(TestId.PermissionsApply)!.click();
    await settle();
    expect($(TestId.PermissionsDialog)).toBeNull();
    await openDialog();
    (document.querySelector('input[aria-label="Group Write"]') as HTMLInputElement).click();
    await settle();
    expect(($(TestId.PermissionsOctal) as HTMLInputElement).value).toBe("4775");
    $(TestId.PermissionsApply)!.click();
    await settle();
    expect(fake.called("sftp_chmod")).toEqual([
      { termId: 4, path: "/home/tool", mode: 0o4755 },
      { termId: 4, path: "/home/tool", mode: 0o4775 },
    ]);
  });

  test("a mode the listing did not give is not taken for 000: nothing is sent until every digit is typed", async () => {
    const tree = { "/home": [f("blind", { mode: 0, perms: "" })] };
    const fake = server(tree);
    show(SftpBrowser, { termId: 4, active: true });
    await settle();
    click(row("blind").querySelector(`[data-testid="${TestId.SftpPerms}"]`)!);
    await settle();
    expect($(TestId.PermissionsUnknown)).not.toBeNull();
    const apply = $(TestId.PermissionsApply) as HTMLButtonElement;
    expect(apply.disabled).toBe(true);
    (document.querySelector('input[aria-label="Owner Write"]') as HTMLInputElement).click();
    await settle();
    expect(apply.disabled).toBe(true);
    apply.click();
    await settle();
    expect(fake.called("sftp_chmod")).toEqual([]);
    const octal = $(TestId.PermissionsOctal) as HTMLInputElement;
    octal.value = "64";
    octal.dispatchEvent(new Event("input", { bubbles: true }));
    await settle();
    expect(apply.disabled).toBe(true);
    octal.value = "640";
    octal.dispatchEvent(new Event("input", { bubbles: true }));
    await settle();
    expect(apply.disabled).toBe(false);
    apply.click();
    await settle();
    expect(fake.called("sftp_chmod")).toEqual([{ termId: 4, path: "/home/blind", mode: 0o640 }]);
  });

  test("dropped files upload into the folder row under the pointer, else the current folder; an inactive panel ignores them", async () => {
    const tree = { "/home": [d("docs"), f("a.txt")] };
    const fake = server(tree);
    show(SftpBrowser, { termId: 4, active: true });
    show(SftpBrowser, { termId: 9, active: false });
    await settle();
    const docs = $$(TestId.SftpRow).find((r) => r.dataset.name === "docs" && r.closest(`[data-term-id="4"]`))!;
    const plain = $$(TestId.SftpRow).find((r) => r.dataset.name === "a.txt" && r.closest(`[data-term-id="4"]`))!;
    let under: Element = docs;
    document.elementFromPoint = () => under;
    fake.emit("file-drop", { type: "enter", x: 10, y: 10, paths: [] });
    fake.emit("file-drop", { type: "over", x: 10, y: 10, paths: [] });
    await settle();
    expect($$(TestId.SftpDropOverlay).length).toBe(1);
    expect($(TestId.SftpDropOverlay)!.textContent).toBe("Drop to upload to /home/docs");
    fake.emit("file-drop", { type: "drop", x: 10, y: 10, paths: ["/tmp/x.bin"] });
    await settle();
    expect($(TestId.SftpDropOverlay)).toBeNull();
    under = plain;
    fake.emit("file-drop", { type: "over", x: 10, y: 40, paths: [] });
    fake.emit("file-drop", { type: "drop", x: 10, y: 40, paths: ["/tmp/y.bin", "/tmp/z"] });
    await settle();
    expect(fake.called("sftp_upload")).toEqual([
      { termId: 4, localPaths: ["/tmp/x.bin"], remoteDir: "/home/docs" },
      { termId: 4, localPaths: ["/tmp/y.bin", "/tmp/z"], remoteDir: "/home" },
    ]);
    // @ts-expect-error jsdom has none of its own
    delete document.elementFromPoint;
  });

  test("a finished upload of this tab lists again and shows for 4 s; others' transfers do not show", async () => {
    useFakeClock();
    const tree = { "/home": [f("a.txt")] };
    const fake = server(tree);
    show(SftpBrowser, { termId: 4, active: true });
    await settle();
    const job = (id: number, term: number, state: JobView["state"], done = 50): JobView => ({
      transfer_id: id, term_id: term, name: `f${id}`, direction: "up", done, total: 100, state, error: null, local: null, is_dir: false,
    });
    fake.emit("sftp-progress", job(1, 4, "running"));
    fake.emit("sftp-progress", job(2, 7, "running"));
    await settle();
    expect($$(TestId.TransferRow).map((r) => r.dataset.transferId)).toEqual(["1"]);
    expect($(TestId.TransferStatus)!.textContent).toBe("50%");
    const lists = fake.called("sftp_list").length;
    tree["/home"] = [f("a.txt"), f("f1")];
    fake.emit("sftp-progress", job(1, 4, "done", 100));
    await settle();
    expect(fake.called("sftp_list").length).toBe(lists + 1);
    expect(rowNames()).toEqual(["a.txt", "f1"]);
    expect($$(TestId.TransferRow)[0].dataset.state).toBe("done");
    vi.advanceTimersByTime(4100);
    await settle();
    expect($$(TestId.TransferRow)).toEqual([]);
  });

  test("follow on without a report asks for the hook; a later report lists that folder", async () => {
    const tree = { "/home": [f("a")], "/var/log": [f("syslog")] };
    server(tree);
    const inject = vi.fn();
    const follow = vi.fn();
    const props = reactive({ termId: 4, active: true, cwd: undefined as string | undefined, oninject: inject, onfollow: follow });
    show(SftpBrowser, props);
    await settle();
    ($(TestId.SftpFollow) as HTMLInputElement).click();
    await settle();
    expect(follow).toHaveBeenCalledWith(true);
    expect(inject).toHaveBeenCalledTimes(1);
    props.cwd = "/var/log";
    await settle();
    expect($(TestId.SftpBrowser)!.dataset.path).toBe("/var/log");
    expect(rowNames()).toEqual(["syslog"]);
  });

  test("an empty list says why: nothing there, only hidden names (how many, and how to show them), or the filter", async () => {
    const empty = () => $(TestId.SftpEmpty)?.textContent;
    const footer = () => $(TestId.SftpFooter)!.textContent!.trim();
    server({ "/home": [] });
    const bare = show(SftpBrowser, { termId: 4, active: true });
    await settle();
    expect(empty()).toBe("Empty folder. Drop files here to upload.");
    expect(footer()).toMatch(/^0 items · SFTP/);
    unshow(bare);

    server({ "/home": [f(".bashrc"), d(".ssh")] });
    show(SftpBrowser, { termId: 4, active: true });
    await settle();
    expect(empty()).toBe("2 hidden items: their names start with a dot. Show them with .* in the toolbar.");
    expect(footer()).toMatch(/^0 items · 2 hidden · SFTP/);
    click($(TestId.SftpHidden)!);
    await settle();
    expect(empty()).toBeUndefined();
    expect(rowNames()).toEqual([".ssh", ".bashrc"]);
    expect(footer()).toMatch(/^2 items · SFTP/);
    const filter = $(TestId.SftpFilter) as HTMLInputElement;
    filter.value = " zz ";
    filter.dispatchEvent(new Event("input", { bubbles: true }));
    await settle();
    expect(empty()).toBe("No name in this folder contains “zz”.");
  });

  test("ten thousand entries render only the rows in view", async () => {
    const many = Array.from({ length: 10_000 }, (_, i) => f(`file-${String(i).padStart(5, "0")}.log`));
    server({ "/home": many });
    show(SftpBrowser, { termId: 4, active: true });
    await settle();
    expect($$(TestId.SftpRow).length).toBeLessThan(80);
    expect($(TestId.SftpFooter)!.textContent).toContain("10000 items");
    const list = $(TestId.SftpList)!;
    list.scrollTop = 26 * 6000;
    list.dispatchEvent(new Event("scroll"));
    await settle();
    const shown = rowNames();
    expect(shown.length).toBeLessThan(80);
    expect(shown).toContain("file-06000.log");
  });
});

describe("TransferStore and TransfersPanel", () => {
  test("upsert replaces by id, tells the done listeners once, and the panel splits active and finished", async () => {
    const rows: JobView[] = [
      { transfer_id: 1, term_id: 4, name: "big.iso", direction: "down", done: 10, total: 0, state: "running", error: null, local: "/d/big.iso", is_dir: false },
      { transfer_id: 2, term_id: 4, name: "up.txt", direction: "up", done: 5, total: 5, state: "done", error: null, local: null, is_dir: false },
    ];
    localStorage.setItem("xferLimit", "5");
    const fake = new FakeBackend({ transfers_set_limit: ({ limit }) => Math.min(limit, 4), transfers_list: () => rows, transfers_clear: () => null, transfer_pause: () => null });
    const done = vi.fn();
    onTransferDone(done);
    await loadTransfers();
    expect(fake.called("transfers_set_limit")).toEqual([{ limit: 5 }]);
    expect(TransferStore.limit).toBe(4);
    expect(done).toHaveBeenCalledTimes(1);
    upsertTransfer({ ...rows[1] });
    expect(done).toHaveBeenCalledTimes(1);
    fake.emit("sftp-progress", { ...rows[0], state: "error", error: "connection lost" });
    show(TransfersPanel, { onsettings: () => {}, onclose: () => {} });
    await settle();
    const lists = [...document.querySelectorAll('[role="list"]')];
    expect(lists.map((l) => l.getAttribute("aria-label"))).toEqual(["In progress", "Finished"]);
    expect(lists[0].textContent).toContain("failed");
    expect(lists[0].textContent).toContain("connection lost");
    expect(document.body.textContent).toContain("0 running, at most 4 at the same time.");
    click($(TestId.TransfersClear)!);
    await settle();
    expect(TransferStore.list.map((j) => j.transfer_id)).toEqual([1]);
    expect(document.querySelectorAll('[role="list"]').length).toBe(1);
  });
});

describe("TransferRow", () => {
  const row = (more: Partial<JobView> = {}): JobView => ({
    transfer_id: 7, term_id: 4, name: "up.bin", direction: "up", done: 50, total: 100, state: "running", error: null, local: null, is_dir: false, ...more,
  });

  test("a Pause waiting on the server says so; one that cannot act shows why; a running row shows its note", async () => {
    let refuse = "";
    const fake = new FakeBackend({
      transfers_set_limit: ({ limit }) => limit,
      transfers_list: () => [row()],
      transfer_pause: () => (refuse ? fail(refuse) : null),
      transfer_resume: () => (refuse ? fail(refuse) : null),
    });
    await loadTransfers();
    show(TransfersPanel, { onsettings: () => {}, onclose: () => {} });
    await settle();
    click($(TestId.TransferPause)!);
    await settle();
    expect($(TestId.TransferStatus)!.textContent).toBe("pausing…");
    expect(fake.called("transfer_pause")).toEqual([{ transferId: 7 }]);
    // The transfer stops: the row is paused, and the word goes.
    fake.emit("sftp-progress", row({ state: "paused" }));
    await settle();
    expect($(TestId.TransferStatus)!.textContent).toBe("paused · 50%");
    refuse = "The transfer of up.bin is done, so it cannot be resumed.";
    click($(TestId.TransferResume)!);
    await settle();
    expect($(TestId.TransferSaid)!.textContent).toBe(refuse);
    fake.emit("sftp-progress", row({ state: "running", error: "The record of this transfer's partial files cannot be kept (full)." }));
    await settle();
    expect($(TestId.TransferSaid)).toBeNull();
    expect($(TestId.TransferNote)!.textContent).toBe("The record of this transfer's partial files cannot be kept (full).");
  });

  test("a Cancel whose partial file stays shows why on the cancelled row", async () => {
    const stays = "Its partial file could not be removed now; it is removed the next time this server is reached.";
    let fake: FakeBackend;
    fake = new FakeBackend({
      transfers_set_limit: ({ limit }) => limit,
      transfers_list: () => [row({ state: "paused" })],
      sftp_cancel: () => {
        fake.emit("sftp-progress", row({ state: "cancelled", error: stays }));
        return null;
      },
    });
    await loadTransfers();
    show(TransfersPanel, { onsettings: () => {}, onclose: () => {} });
    await settle();
    click($(TestId.TransferCancel)!);
    await settle();
    expect(fake.called("sftp_cancel")).toEqual([{ transferId: 7 }]);
    expect($(TestId.TransferNote)!.textContent).toBe(stays);
    expect($(TestId.TransferSaid)).toBeNull();
  });

  test("a failed row's button is Resume, as its sentences call it", async () => {
    new FakeBackend({ transfers_set_limit: ({ limit }) => limit, transfers_list: () => [row({ state: "error", error: "Press Resume to send it again." })] });
    await loadTransfers();
    show(TransfersPanel, { onsettings: () => {}, onclose: () => {} });
    await settle();
    expect($(TestId.TransferResume)!.getAttribute("title")).toBe("Resume");
    expect($(TestId.TransferResume)!.getAttribute("aria-label")).toBe("Resume up.bin");
  });
});

describe("FtpView", () => {
  test("plain FTP shows the warning above its files; FTPS does not; a failure offers Retry", async () => {
    let refuse = true;
    server({ "/": [f("readme.txt")] }, {
      ftp_open: () => {
        if (refuse) fail("connection refused");
        return 12;
      },
      sftp_list: () => ({ path: "/", entries: [f("readme.txt")] }),
    });
    const tab = reactive({ sessionId: "f1", title: "files", ftpTls: "none", startDir: "", termId: undefined as number | undefined });
    const ready = vi.fn();
    show(FtpView, { tab, onready: ready, active: true });
    await settle();
    expect($(TestId.FtpError)!.textContent).toContain("connection refused");
    refuse = false;
    click($(TestId.FtpRetry)!);
    await settle();
    expect(ready).toHaveBeenCalledWith(12);
    expect(tab.termId).toBe(12);
    expect($(TestId.FtpWarning)).not.toBeNull();
    expect(rowNames()).toEqual(["readme.txt"]);
    expect($(TestId.SftpFooter)!.textContent).toContain("FTP");
    expect($(TestId.SftpOpenTerminal)).toBeNull();
  });

  test("a tab closed while it connects closes the session that arrives later", async () => {
    let release = (_id: number) => {};
    const fake = server({}, { ftp_open: () => new Promise<number>((r) => (release = r)), term_close: () => null });
    const ready = vi.fn();
    const view = show(FtpView, { tab: { sessionId: "f3", title: "slow" }, onready: ready, active: true });
    await settle();
    expect($(TestId.FtpView)!.dataset.state).toBe("connecting");
    unshow(view);
    expect(fake.called("term_close")).toEqual([]);
    release(21);
    await settle();
    expect(fake.called("term_close")).toEqual([{ id: 21 }]);
    expect(ready).not.toHaveBeenCalled();
  });

  test("FTPS has no warning", async () => {
    server({}, { ftp_open: () => 3, sftp_list: () => ({ path: "/", entries: [] }) });
    show(FtpView, { tab: { sessionId: "f2", title: "secure", ftpTls: "explicit" }, active: true });
    await settle();
    expect($(TestId.FtpView)!.dataset.state).toBe("connected");
    expect($(TestId.FtpWarning)).toBeNull();
    expect($(TestId.SftpEmpty)).not.toBeNull();
  });
});

describe("opening a saved FTP connection", () => {
  const ftp = { id: "f1", name: "files", kind: "ftp" as const, host: "127.0.0.1", port: 21, user: "u", ftp_tls: "none" };
  async function openFrom(handlers: ConstructorParameters<typeof FakeBackend>[0]) {
    windowServer({ "/": [f("a.txt")] }, [ftp], { sftp_list: () => ({ path: "/", entries: [f("a.txt")] }), ...handlers });
    show(MainWindow, {});
    await settle();
    const row = wait(() => $$(TestId.SidebarRow).find((r) => r.dataset.sessionId === "f1"));
    (await row).dispatchEvent(new MouseEvent("dblclick", { bubbles: true }));
    await settle();
  }
  async function wait<T>(fn: () => T | undefined): Promise<T> {
    for (let i = 0; i < 50; i++) {
      const v = fn();
      if (v) return v;
      await settleReal();
    }
    throw new Error("never appeared");
  }

  test("with FTP tabs in the back end it opens the FTP view", async () => {
    await openFrom({ ftp_open: () => 5 });
    await wait(() => $(TestId.FtpWarning));
    expect(rowNames()).toEqual(["a.txt"]);
  });

  test("without them it says so instead of showing a broken view", async () => {
    await openFrom({});
    const t = await wait(() => $(TestId.Toast) ?? undefined);
    expect(t.textContent).toContain("FTP connections open in the file view, which this version does not have yet.");
    expect($(TestId.FtpView)).toBeNull();
  });
});

describe("Open terminal here in a new tab", () => {
  const web = { id: "s1", name: "web-01", kind: "ssh" as const, host: "10.0.0.5", port: 22, user: "root", sftp: true, follow: false };
  // The main window with one SSH tab whose panel shows /home/srv; answers its fake, the output of a
  // terminal, and the opens so far.
  async function openAtSrv() {
    const channels = new Map<number, { receive(b: Uint8Array): void }>();
    let next = 7;
    const fake = windowServer({ "/home": [d("srv")], "/home/srv": [f("app.log")] }, [web], {
      term_open_ssh: ({ onData }) => {
        const id = next++;
        channels.set(id, onData);
        return id;
      },
      term_write: () => null,
      term_resize: () => null,
      term_close: () => null,
    });
    show(MainWindow, {});
    await vi.waitFor(() => expect($$(TestId.SidebarRow).length).toBe(1));
    $$(TestId.SidebarRow)[0].dispatchEvent(new MouseEvent("dblclick", { bubbles: true }));
    await vi.waitFor(() => expect($(TestId.FilePanelToggle)).not.toBeNull());
    $(TestId.FilePanelToggle)!.click();
    await vi.waitFor(() => expect(row("srv")).toBeDefined());
    row("srv").dispatchEvent(new MouseEvent("dblclick", { bubbles: true }));
    await vi.waitFor(() => expect($(TestId.SftpBrowser)!.dataset.path).toBe("/home/srv"));
    const output = (id: number, text: string) => channels.get(id)!.receive(new TextEncoder().encode(text));
    output(7, "$ ");
    return { fake, output, opens: () => fake.called("term_open_ssh") as { dir?: string; mark?: string }[] };
  }

  // Clicks the button in the first tab; the new tab's open, once its panel is shown.
  async function newTab(be: Awaited<ReturnType<typeof openAtSrv>>) {
    $(TestId.SftpOpenTerminal)!.click();
    await vi.waitFor(() => expect(be.opens()).toHaveLength(2));
    await vi.waitFor(() => expect($$(TestId.FilePanelToggle).find((b) => b.checkVisibility?.() !== false && b.getAttribute("aria-pressed") === "false")).toBeDefined());
    const toggles = $$(TestId.FilePanelToggle);
    toggles[toggles.length - 1].click();
    await settle();
    return be.opens()[1];
  }

  const panels = () => $$(TestId.SftpBrowser);
  const newPanel = () => panels().find((p) => p.dataset.termId === "8")!;
  const noteIn = (panel: HTMLElement) => panel.parentElement!.querySelector<HTMLElement>(`[data-testid="${TestId.SftpCdNote}"]`)?.textContent ?? "";

  test("the new tab is named after the folder, its panel starts there, and it says the shell started there only once the mark with its secret came", async () => {
    const be = await openAtSrv();
    const asked = await newTab(be);
    expect(asked.dir).toBe("/home/srv");
    expect(asked.mark).toMatch(/^[0-9a-f]{32}$/);
    expect($$(TestId.TitleTab).map((t) => t.textContent?.trim())).toContain("web-01 · srv");
    await vi.waitFor(() => expect(newPanel().dataset.path).toBe("/home/srv"));
    // with Follow off the first panel says, once, what ticking it would change
    expect($(TestId.SftpFollowHint)?.textContent).toContain("can type cd into this terminal");
    be.output(8, `\x1b]133;O;zd=${"0".repeat(32)};here\x07`); // another secret proves nothing
    await settle();
    expect(noteIn(newPanel())).toBe("");
    be.output(8, `\x1b]133;O;zd=${asked.mark};here\x07$ `);
    await vi.waitFor(() => expect(noteIn(newPanel())).toBe("The server entered /home/srv and started this tab's login shell there; the shell's login files may move it elsewhere."));
    // so does the new tab's, which the person looks at now
    expect(newPanel().parentElement!.querySelector(`[data-testid="${TestId.SftpFollowHint}"]`)?.textContent).toContain("can type cd into this terminal");
    // the first tab's panel still says it, beside the button, and only until Follow is ticked
    const first = panels().find((p) => p.dataset.termId === "7")!;
    const hint = () => first.parentElement!.querySelector(`[data-testid="${TestId.SftpFollowHint}"]`);
    expect(hint()?.textContent).toContain("can type cd into this terminal instead of opening a new tab");
    (first.parentElement!.querySelector(`[data-testid="${TestId.SftpFollow}"]`) as HTMLInputElement).click();
    await settle();
    expect(hint()).toBeNull();
  });

  test("a folder that could not be entered: the new tab's panel lists the home folder and says so", async () => {
    const be = await openAtSrv();
    const asked = await newTab(be);
    be.output(8, `\r\nThe folder asked for could not be entered (it is not there): the shell starts in the home folder.\r\n\x1b]133;O;zd=${asked.mark};home\x07$ `);
    await vi.waitFor(() => expect(newPanel().dataset.path).toBe("/home"));
    await vi.waitFor(() => expect(noteIn(newPanel())).toContain("/home/srv could not be entered: this tab's shell started in the home folder"));
  });

  test("no mark (a forced command): the window says it asked and could not see the shell start", async () => {
    const be = await openAtSrv();
    useFakeClock();
    await newTab(be);
    be.output(8, "Bastion menu\r\n1) db\r\n2) web\r\n> ");
    await vi.advanceTimersByTimeAsync(10_500);
    await settle();
    expect(noteIn(newPanel())).toContain("nothing showed that it did");
    expect($(TestId.Toast)?.textContent).toContain("nothing showed that it did");
  });

  test("a folder report printed before Follow is ticked: ticking it asks for the hook; the next report, not the hook's, is offered, of the same folder too", async () => {
    const be = await openAtSrv();
    be.output(7, "\x1b]7;file://box/home\x07$ "); // a cat of a file holding one
    await settle();
    ($(TestId.SftpFollow) as HTMLInputElement).click();
    await vi.waitFor(() => expect($(TestId.SftpFollowWait)?.textContent).toContain("Following starts"));
    be.output(7, "\x1b]7;file://box/home\x07");
    await vi.waitFor(() => expect($(TestId.SftpFollowOffer)?.textContent).toContain("reported the folder “/home”, but not through the folder hook"));
    expect($(TestId.SftpBrowser)!.dataset.path).toBe("/home/srv");
    ($(TestId.SftpFollowGo) as HTMLButtonElement).click();
    await vi.waitFor(() => expect($(TestId.SftpBrowser)!.dataset.path).toBe("/home"));
  });

  test("a folder report still on its way to the terminal when Follow is ticked moves nothing; the next one does", async () => {
    const be = await openAtSrv();
    await settle();
    be.output(7, "\x1b]7;file://box/etc\x07$ "); // received, not yet shown
    ($(TestId.SftpFollow) as HTMLInputElement).click();
    await settle();
    const listed = () => (be.fake.called("sftp_list") as { path?: string }[]).map((a) => a.path);
    expect(listed()).not.toContain("/etc");
    // nor does it pass for the shell's own report, which would make the hook needless
    await vi.waitFor(() => expect($(TestId.SftpFollowWait)?.textContent).toContain("Following starts"));
    be.output(7, "\x1b]7;file://box/home\x07");
    await vi.waitFor(() => expect($(TestId.SftpFollowOffer)?.textContent).toContain("/home"));
    ($(TestId.SftpFollowGo) as HTMLButtonElement).click();
    await vi.waitFor(() => expect($(TestId.SftpBrowser)!.dataset.path).toBe("/home"));
    expect(listed()).not.toContain("/etc");
  });

  test("a folder report that does not give its name exactly is said once, and the panel stays; a readable one is offered", async () => {
    const be = await openAtSrv();
    be.output(7, "\x1b]7;file://box/home/a%20b\x07"); // before Follow: nothing to say once it is ticked
    await settle();
    ($(TestId.SftpFollow) as HTMLInputElement).click();
    await settle();
    expect($(TestId.SftpFollowUnread)).toBeNull();
    for (const p of ["/home/a%20b", "/home/x#y", "/home/a%20b"]) be.output(7, `\x1b]7;file://box${p}\x07`);
    await vi.waitFor(() => expect($(TestId.SftpFollowUnread)?.textContent).toContain("does not give every byte of its name"));
    expect($$(TestId.SftpFollowUnread)).toHaveLength(1);
    expect($(TestId.SftpBrowser)!.dataset.path).toBe("/home/srv");
    be.output(7, "\x1b]7;file://box/home\x07");
    await vi.waitFor(() => expect($(TestId.SftpFollowOffer)?.textContent).toContain("/home"));
    expect($(TestId.SftpFollowUnread)).toBeNull();
    expect($(TestId.SftpBrowser)!.dataset.path).toBe("/home/srv");
  });

  test("an account that runs no shell: the new tab goes and one sentence says why", async () => {
    const be = await openAtSrv();
    await newTab(be);
    be.fake.emit("term-exit", { id: 8, code: 1 });
    await vi.waitFor(() => expect($(TestId.Toast)?.textContent).toContain("ended before a shell started in /home/srv: the account may run no shell (such as /bin/false or nologin) or a restricted one (such as rbash)"));
    await vi.waitFor(() => expect($$(TestId.TitleTab).map((t) => t.textContent?.trim())).not.toContain("web-01 · srv"));
    expect(be.fake.called("term_close")).toContainEqual({ id: 8 });
  });
});
