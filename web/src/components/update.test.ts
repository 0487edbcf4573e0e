// The update pieces of the main window against a fake back end: the check and
// its automatic schedule, the settings switch, the sidebar line, the dialog
// with notes and progress, and the release downloads.
import { afterEach, beforeEach, describe, expect, test, vi } from "vitest";
import { mount, unmount } from "svelte";
import MainWindow from "./views/MainWindow.svelte";
import { FakeBackend, fail } from "../lib/testing/fakeBackend";
import { $, $$, cleanUp, settle } from "../lib/testing/dom";
import { freshStores } from "../lib/testing/stores";
import { UpdateState, checkUpdate, startUpdateChecks, DUE_AFTER_MS, TICK_MS } from "../lib/update/state.svelte";
import { noteLines } from "../lib/update/notes";
import { TestId } from "../lib/testid";
import type { UpdateFound } from "../lib/ipc/types";
import type { Handlers } from "../lib/testing/fakeBackend";

const FOUND: UpdateFound = {
  version: "1.0.32",
  current: "1.0.31",
  notes: "## What is new\n- **Faster** `sftp` listings\n\nPlain words.",
  date: "2026-12-01",
};

let app: ReturnType<typeof mount> | undefined;

function reset() {
  Object.assign(UpdateState, {
    auto: true,
    checking: false,
    found: null,
    latest: false,
    error: "",
    open: false,
    installing: false,
    progress: null,
    installError: "",
  });
}

beforeEach(() => {
  freshStores();
  localStorage.clear();
  reset();
});
afterEach(() => {
  if (app) unmount(app);
  app = undefined;
  cleanUp();
  vi.useRealTimers();
});

function backend(extra: Handlers = {}) {
  return new FakeBackend({
    app_info: () => ({ name: "Zavik Deck", version: "1.0.31", platform: "linux", user: "u", sync_server: null }),
    vault_status: () => ({ exists: true, unlocked: true }),
    session_list: () => [],
    group_list: () => [],
    settings_get: () => null,
    settings_put: () => true,
    ...extra,
  });
}

describe("checkUpdate", () => {
  test("a found update, nothing found, and failures shown only when asked", async () => {
    let answer: () => UpdateFound | null = () => FOUND;
    const fake = backend({ update_check: () => answer() });
    expect(await checkUpdate(false)).toEqual(FOUND);
    expect(UpdateState.latest).toBe(false);
    expect(Number(localStorage.getItem("updateCheckedAt"))).toBeGreaterThan(0);

    // A different version clears the last install error; the same one keeps it.
    UpdateState.installError = "old failure";
    await checkUpdate(true);
    expect(UpdateState.installError).toBe("old failure");
    answer = () => null;
    await checkUpdate(false);
    expect(UpdateState.installError).toBe("");
    expect(UpdateState.found).toBeNull();
    expect(UpdateState.latest).toBe(true);

    answer = () => {
      throw new Error("The update server could not be reached. Check the internet connection and try again.");
    };
    await checkUpdate(true);
    expect(UpdateState.error).toBe("");
    await checkUpdate(false);
    expect(UpdateState.error).toBe("The update server could not be reached. Check the internet connection and try again.");
    expect(UpdateState.latest).toBe(false);
    expect(UpdateState.checking).toBe(false);

    // While an installation runs, a check answers at once without asking.
    UpdateState.installing = true;
    const before = fake.called("update_check").length;
    await checkUpdate(false);
    expect(fake.called("update_check").length).toBe(before);
  });
});

describe("automatic check", () => {
  test("20 s after start while switched on, then every 6 h while due", async () => {
    vi.useFakeTimers({ now: 1_000_000_000_000 });
    let answer: UpdateFound | null = null;
    const fake = backend({ update_check: () => answer });
    const stop = startUpdateChecks();
    expect(startUpdateChecks()).toBeInstanceOf(Function); // a second start does nothing
    await vi.advanceTimersByTimeAsync(19_000);
    expect(fake.called("update_check").length).toBe(0);
    await vi.advanceTimersByTimeAsync(1_000);
    expect(fake.called("update_check").length).toBe(1);
    // Nothing found yet: every tick checks.
    answer = FOUND;
    await vi.advanceTimersByTimeAsync(TICK_MS);
    expect(fake.called("update_check").length).toBe(2);
    expect(UpdateState.found).toEqual(FOUND);
    // Found and checked recently: not due until a day has passed.
    await vi.advanceTimersByTimeAsync(TICK_MS * 3);
    expect(fake.called("update_check").length).toBe(2);
    await vi.advanceTimersByTimeAsync(DUE_AFTER_MS - TICK_MS * 3 + TICK_MS);
    expect(fake.called("update_check").length).toBe(3);
    // Switched off: no more checks.
    UpdateState.found = null;
    UpdateState.auto = false;
    await vi.advanceTimersByTimeAsync(TICK_MS * 2);
    expect(fake.called("update_check").length).toBe(3);
    stop();
  });

  test("switched off from the start: no check at all", async () => {
    vi.useFakeTimers();
    const fake = backend({ update_check: () => FOUND });
    UpdateState.auto = false;
    const stop = startUpdateChecks(10);
    await vi.advanceTimersByTimeAsync(TICK_MS * 5);
    expect(fake.called("update_check")).toEqual([]);
    stop();
  });
});

test("release notes: headings, items, paragraphs and gaps without markers", () => {
  expect(noteLines(FOUND.notes)).toEqual([
    { kind: "heading", text: "What is new" },
    { kind: "item", text: "Faster sftp listings" },
    { kind: "gap", text: "" },
    { kind: "para", text: "Plain words." },
  ]);
  expect(noteLines("####### not a heading\n* star item").map((l) => l.kind)).toEqual(["para", "item"]);
});

async function mainWindow(extra: Handlers) {
  const fake = backend(extra);
  app = mount(MainWindow, { target: document.body });
  await settle();
  return fake;
}

describe("in the main window", () => {
  test("settings: the switch, Check now, the found line and Show opens the dialog", async () => {
    let answer: UpdateFound | null = null;
    await mainWindow({ update_check: () => answer });
    $(TestId.SettingsButton)!.click();
    await settle();
    const auto = $(TestId.UpdateAuto) as HTMLInputElement;
    expect(auto.checked).toBe(true);
    auto.click();
    await settle();
    expect(localStorage.getItem("autoUpdateCheck")).toBe("0");
    expect(UpdateState.auto).toBe(false);

    $(TestId.UpdateCheckNow)!.click();
    await settle();
    expect($(TestId.UpdateLatest)?.textContent).toBe("You have the latest version.");
    answer = FOUND;
    $(TestId.UpdateCheckNow)!.click();
    await settle();
    expect($(TestId.UpdateFoundLine)?.textContent).toBe("Version 1.0.32 is available.");
    expect($(TestId.SidebarUpdate)?.textContent).toBe("Update to 1.0.32");
    $(TestId.UpdateShow)!.click();
    await settle();
    expect($(TestId.UpdateDialog)).not.toBeNull();
  });

  test("the dialog: notes, progress as it arrives, restarting after success", async () => {
    let finish: (v: null) => void = () => {};
    const fake = await mainWindow({
      update_check: () => FOUND,
      update_install: () => new Promise<null>((r) => (finish = r)),
    });
    UpdateState.found = FOUND;
    await settle();
    $(TestId.SidebarUpdate)!.click();
    await settle();
    const dialog = $(TestId.UpdateDialog)!;
    expect(dialog.getAttribute("role")).toBe("alertdialog");
    expect(dialog.querySelector("h2")?.textContent).toBe("Zavik Deck 1.0.32 is available");
    expect(dialog.textContent).toContain("You have version 1.0.31. Released on 2026-12-01.");
    expect($(TestId.UpdateNotes)?.querySelector("h3")?.textContent).toBe("What is new");
    expect($(TestId.UpdateNotes)?.textContent).toContain("• Faster sftp listings");
    expect(dialog.textContent).toContain("Installing closes Zavik Deck and opens the new version.");

    $(TestId.UpdateInstall)!.click();
    await settle();
    expect(fake.called("update_install")).toEqual([{ version: "1.0.32" }]);
    const bar = () => $(TestId.UpdateProgress)!;
    const fill = () => bar().querySelector(".fill") as HTMLElement;
    expect(fill().style.width).toBe("5%");
    expect($(TestId.UpdateStatus)?.textContent).toBe("Downloading the update…");
    fake.emit("update-progress", { done: 250, total: 1000 });
    await settle();
    expect(fill().style.width).toBe("25%");
    expect($(TestId.UpdateStatus)?.textContent).toBe("Downloading the update · 25%");
    // Escape and both buttons do nothing while installing.
    window.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape" }));
    await settle();
    expect($(TestId.UpdateDialog)).not.toBeNull();
    expect(($(TestId.UpdateLater) as HTMLButtonElement).disabled).toBe(true);
    expect(($(TestId.UpdateInstall) as HTMLButtonElement).disabled).toBe(true);
    fake.emit("update-progress", { done: 1000, total: 1000, installing: true });
    await settle();
    expect(fill().style.width).toBe("100%");
    expect($(TestId.UpdateStatus)?.textContent).toBe("Installing…");
    finish(null);
    await settle();
    expect($(TestId.UpdateStatus)?.textContent).toBe("Restarting…");
  });

  test("a failed install shows its sentence, and Escape closes the dialog again", async () => {
    await mainWindow({
      update_check: () => FOUND,
      update_install: () => {
        throw new Error("The downloaded update is not signed by Zavik Deck for this version, so it was not installed.");
      },
    });
    UpdateState.found = FOUND;
    UpdateState.open = true;
    await settle();
    $(TestId.UpdateInstall)!.click();
    await settle();
    expect($(TestId.UpdateError)?.textContent).toBe(
      "The downloaded update is not signed by Zavik Deck for this version, so it was not installed.",
    );
    expect($(TestId.UpdateProgress)).toBeNull();
    expect(UpdateState.installing).toBe(false);
    window.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape" }));
    await settle();
    expect($(TestId.UpdateDialog)).toBeNull();
  });

  test("release downloads from the help menu: copy falls back to copy_text, Download opens the address", async () => {
    const fake = await mainWindow({ copy_text: () => null, open_url: () => null });
    fake.emit("show-help", "downloads");
    await settle();
    const boxes = $$(TestId.DownloadLink);
    expect(boxes.map((b) => b.querySelector("b")?.textContent)).toEqual(["Zavik Deck"]);
    // what this project publishes, and nothing that does not open yet
    const page = $(TestId.DownloadLinks)!.textContent!;
    expect(boxes[0].querySelector("code")!.textContent).toMatch(/linux-x86_64\.tar\.gz$/);
    for (const gone of ["Mac", ".dmg", "Windows", "remote desktop", "Zavik Remote"]) expect(page).not.toContain(gone);
    const [copy, download] = [...boxes[0].querySelectorAll("button")];
    copy.click();
    await settle();
    const url = boxes[0].querySelector("code")!.textContent!;
    expect(fake.called("copy_text")).toEqual([{ text: url }]);
    expect(copy.textContent).toBe("Copied");
    download.click();
    await settle();
    expect(fake.called("open_url")).toEqual([{ url }]);
    expect(boxes[0].querySelector("[role=alert]")).toBeNull();
    // no browser: said beside the link, which stays there to copy
    fake.handlers.open_url = () => fail("no program on this computer opens https:// addresses: install a web browser");
    download.click();
    await settle();
    expect(boxes[0].querySelector("[role=alert]")?.textContent).toBe(
      "no program on this computer opens https:// addresses: install a web browser. Copy the link into a browser instead.",
    );
  });
});
