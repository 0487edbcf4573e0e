import { afterEach, describe, expect, test, vi } from "vitest";
import { Workspace } from "./workspace.svelte";
import { pasteConfirmation } from "./multiexec.svelte";
import type { ConfirmOptions } from "../ui/confirm.svelte";
import type { Session } from "../ipc/types";

const tr = (t: string, p?: Record<string, unknown>) => t.replace(/\{(\w+)\}/g, (_m, k) => String(p?.[k]));

function setup(answer = true) {
  const asked: ConfirmOptions[] = [];
  const w = new Workspace({
    termClose: async () => null,
    confirm: async (o) => (asked.push(o), answer),
    confirmClose: () => false,
    tr,
  });
  const written = new Map<number, string[]>();
  const handle = (id: number, ready = true) => {
    written.set(id, []);
    w.setApi(id, { write: (t) => written.get(id)!.push(t), isReady: () => ready, clear() {}, getText: () => "", cd: () => "", why: () => "", injectCwdHook() {}, hookNow() {}, takeWaitingLines: () => ({ jobs: [] }), giveBackLines() {}, letGo: async () => undefined, sent: async () => {}, settled: () => undefined, focus() {}, hasKeyboard: () => false, focusedHere: () => false });
  };
  return { w, asked, written, handle };
}

const sess = (id: string, env = "", kind: Session["kind"] = "ssh"): Session => ({ id, name: id, host: "h", port: 22, user: "", kind, env });

afterEach(() => vi.useRealTimers());

describe("MultiExec", () => {
  test("on: every pane but Home, FTP and production, with the note; typing goes to the other targets only", () => {
    const { w, written, handle } = setup();
    for (const s of [sess("a"), sess("p1", "production"), sess("b"), sess("f", "", "ftp"), sess("p2", "production")]) w.openSaved(s);
    w.newLocal();
    for (const p of w.panes) if (p.id) handle(p.id);
    w.multi.toggle();
    expect([w.multi.on, w.multi.ids, w.multi.note]).toEqual([true, [1, 3, 6], "2 production tabs not included"]);
    w.userInput(3, "ls\r");
    expect([...written.entries()].filter(([, v]) => v.length)).toEqual([[1, ["ls\r"]], [6, ["ls\r"]]]);
    w.userInput(2, "x"); // not a target: nothing travels
    expect(written.get(1)).toEqual(["ls\r"]);
    w.multi.toggle();
    expect([w.multi.on, w.multi.ids, w.multi.note]).toEqual([false, [], ""]);
  });

  test("one production pane is singular; panes opened while on join by their rules; closing leaves", () => {
    const { w } = setup();
    w.openSaved(sess("p", "production"));
    w.multi.toggle();
    expect(w.multi.note).toBe("1 production tab not included");
    w.newLocal(); // 2
    w.openSaved(sess("q", "production")); // 3, stays out
    w.openSaved(sess("f", "", "ftp")); // 4, stays out
    w.focus(2);
    w.split("row"); // 5
    w.focus(1);
    w.split("col"); // 6: split of a production pane stays out
    expect(w.multi.ids).toEqual([2, 5]);
    w.closePane(2);
    expect(w.multi.ids).toEqual([5]);
  });

  test("a production pane joins only after a yes; leaving is at once", async () => {
    const no = setup(false);
    no.w.openSaved(sess("prod", "production"));
    no.w.multi.toggle();
    await no.w.multi.setIncluded(1, true);
    expect(no.w.multi.ids).toEqual([]);
    expect(no.asked.map((a) => [a.title, a.okLabel, a.danger, a.lines])).toEqual([
      ["Include a PRODUCTION terminal?", "Include it", true, ['"prod" is tagged production. Everything you type in the other MultiExec terminals will also run there.']],
    ]);
    const yes = setup(true);
    yes.w.openSaved(sess("prod", "production"));
    yes.w.newLocal();
    yes.w.multi.toggle();
    await yes.w.multi.setIncluded(1, true);
    expect(yes.w.multi.ids).toEqual([2, 1]);
    await yes.w.multi.setIncluded(2, false);
    expect(yes.w.multi.ids).toEqual([1]);
  });

  test("pastes: one line with line breaks goes ahead, two lines ask with the preview", async () => {
    const { w, asked } = setup(false);
    w.newLocal();
    w.newLocal();
    for (const p of w.panes) if (p.id) p.termId = p.id; // both connected
    expect(await w.multi.allowPaste(1, "a\nb")).toBe(true); // off
    w.multi.toggle();
    expect(await w.multi.allowPaste(1, "one line\r\n\n")).toBe(true);
    expect(await w.multi.allowPaste(1, "a\r\nb")).toBe(false);
    expect(asked[0]).toEqual({
      title: "Paste 2 lines into 2 terminals?",
      danger: true,
      okLabel: "Paste into 2",
      lines: ["Targets: Local shell, Local shell", { text: "a\nb", mono: true }],
    });
    const big = pasteConfirmation("1\r2\n3\r\n4\n5\n6\n7\n8\n", ["x"], tr)!;
    expect(big.lines![1]).toEqual({ text: "1\n2\n3\n4\n5\n6\n… (+2 more)", mono: true });
  });

  test("the banner names only the targets typing reaches: not a tab that failed to connect or whose connection ended", () => {
    const { w } = setup();
    for (const s of [sess("web"), sess("db"), sess("down"), sess("gone")]) w.openSaved(s);
    const [web, db, down, gone] = w.panes.filter((p) => p.id);
    for (const p of [web, db, gone]) p.termId = p.id;
    gone.ended = true; // down never connected
    w.multi.toggle();
    expect(w.multi.ids).toEqual([web.id, db.id, down.id, gone.id]); // a reconnect makes them targets again
    expect(w.multi.titles()).toEqual(["web", "db"]);
  });

  test("switches itself off after five minutes without typing in a target, checked every 15 s", () => {
    vi.useFakeTimers();
    const { w } = setup();
    w.newLocal();
    w.newLocal();
    w.multi.toggle();
    vi.advanceTimersByTime(240_000);
    w.userInput(1, "x");
    vi.advanceTimersByTime(299_000);
    expect(w.multi.on).toBe(true);
    vi.advanceTimersByTime(16_000);
    expect([w.multi.on, w.multi.ids, w.multi.note]).toEqual([false, [], "MultiExec was turned off after 5 minutes without typing"]);
  });
});

describe("macros in the workspace", () => {
  test("played into the active pane and the other targets; nothing without a ready handle", async () => {
    const { w, written, handle } = setup();
    w.newLocal();
    w.newLocal();
    w.newLocal();
    handle(1);
    handle(2);
    handle(3, false);
    const sleep = async () => {};
    await w.playMacro({ steps: "a\n\n b" }, sleep);
    expect(written.get(3)).toEqual([]);
    w.focus(1);
    w.multi.toggle();
    await w.multi.setIncluded(3, false);
    await w.playMacro({ steps: "a\n\n b" }, sleep);
    expect([written.get(1), written.get(2), written.get(3)]).toEqual([["a\r", " b\r"], ["a\r", " b\r"], []]);
  });

  test("recording keeps only the recorded pane's input and stops with it", () => {
    const { w } = setup();
    expect(w.startRecording()).toBe(false); // Home
    w.newLocal();
    w.newLocal();
    expect(w.startRecording()).toBe(true);
    w.userInput(2, "l");
    w.userInput(1, "other");
    w.userInput(2, "s\r");
    expect(w.stopRecording()).toBe("ls\r");
    expect(w.recording.on).toBe(false);
    w.startRecording();
    w.closePane(2);
    expect(w.recording.on).toBe(false);
  });
});
