import { describe, expect, test } from "vitest";
import { findFileLinks } from "./filelinks";
import { CATCH_UP_MS, CATCH_UP_SHOW_MS, MAX_SLICE_BYTES, MAX_WINDOW_BYTES, MIN_WINDOW_BYTES, RenderHold, WriteQueue, WRITE_SLICE_BYTES, timedWrite, windowFor } from "./flow";
import { Terminal } from "@xterm/xterm";
import { cdAnyShell, cdCommand, hookAsk, hookBody, promptMark, rawText, readReport, readyMark, REPORT_MAX } from "./cwdhook";
import { FolderFollow } from "./follow";
import { InputQueue } from "./input";
import { linkOpener } from "./links";

describe("file-name links", () => {
  const files = new Set(["notes.txt", "my file", "bin", "a", "x.sh"]);
  test.each([
    ["ls output", "bin  notes.txt", [["bin", 0, 3], ["notes.txt", 5, 14]]],
    ["single quotes keep spaces", "'my file' x", [["my file", 1, 8]]],
    ["double quotes", `"my file"`, [["my file", 1, 8]]],
    ["leading ./ is skipped", "./x.sh", [["x.sh", 2, 6]]],
    ["trailing slash or star is cut", "bin/ x.sh*", [["bin", 0, 3], ["x.sh", 5, 9]]],
    ["one-letter names are skipped", "a", []],
    ["a wide character turns links off", "bin 日本", []],
    ["unknown names are no links", "other", []],
  ])("%s", (_n, line, want) => {
    expect(findFileLinks(line, files).map((l) => [l.name, l.start, l.end])).toEqual(want);
  });
});

describe("write queue", () => {
  test("two writes in flight; later bytes wait and go together, in order, nothing dropped", () => {
    const writes: number[][] = [];
    const done: (() => void)[] = [];
    const idle: string[] = [];
    const q = new WriteQueue((b, cb) => {
      writes.push([...b]);
      done.push(cb);
    });
    q.push(new Uint8Array([1]));
    q.push(new Uint8Array([2]));
    q.push(new Uint8Array([3, 4]));
    q.push(new Uint8Array([5]));
    q.whenIdle(() => idle.push("idle"));
    expect(writes).toEqual([[1], [2]]);
    done.shift()!();
    expect(writes).toEqual([[1], [2], [3, 4, 5]]);
    done.shift()!();
    expect(idle).toEqual([]);
    done.shift()!();
    expect(q.backlog).toBe(0);
    expect(idle).toEqual(["idle"]);
  });

  test("bytes count as consumed once the widget parsed them, or when clear drops them", () => {
    const done: (() => void)[] = [];
    const consumed: number[] = [];
    const q = new WriteQueue(
      (_b, cb) => done.push(cb),
      (n) => consumed.push(n),
    );
    q.push(new Uint8Array(3));
    q.push(new Uint8Array(4));
    q.push(new Uint8Array(5));
    expect(consumed).toEqual([]); // two writes handed over, none parsed yet
    done.shift()!(); // the 5 bytes go out in its place
    expect(consumed).toEqual([3]);
    q.push(new Uint8Array(6));
    q.clear(); // the waiting 6 bytes are dropped; the writes in flight still report
    expect(consumed).toEqual([3, 6]);
    done.shift()!();
    done.shift()!();
    expect(consumed.reduce((a, b) => a + b)).toBe(18);
  });

  test("the window asked for is what the widget parses in the target time, within bounds", () => {
    let now = 0;
    const done: (() => void)[] = [];
    const q = new WriteQueue((_b, cb) => done.push(cb), () => {}, () => now);
    expect(q.window()).toBe(MAX_WINDOW_BYTES); // nothing measured yet
    q.push(new Uint8Array(3 * WRITE_SLICE_BYTES));
    now = 100; // a slow widget: one slice per 100 ms
    done.shift()!();
    now = 200;
    done.shift()!();
    expect(q.rate).toBeCloseTo(WRITE_SLICE_BYTES / 100);
    expect(q.window()).toBe(MIN_WINDOW_BYTES); // 32 KiB per 100 ms: the floor
    expect.soft(windowFor(10_000)).toBe(1_000_000);
    expect.soft(windowFor(1e9)).toBe(MAX_WINDOW_BYTES);
    expect.soft(windowFor(0)).toBe(MAX_WINDOW_BYTES);
  });

  test("with a backlog, slices hold about CATCH_UP_MS of parsing at the measured rate, within bounds", () => {
    for (const [msPerSlice, want] of [
      [4, Math.floor((WRITE_SLICE_BYTES / 4) * CATCH_UP_MS)], // fast: 8 KiB per ms
      [1, MAX_SLICE_BYTES], // faster still: the ceiling
      [400, WRITE_SLICE_BYTES], // slow: never below a plain slice
    ]) {
      let now = 0;
      const sizes: number[] = [];
      const done: (() => void)[] = [];
      const q = new WriteQueue((b, cb) => (sizes.push(b.length), done.push(cb)), () => {}, () => now, undefined, undefined, (fn) => fn());
      q.push(new Uint8Array(1 << 21));
      expect(sizes).toEqual([WRITE_SLICE_BYTES, WRITE_SLICE_BYTES]); // the rate is not known yet
      now += msPerSlice;
      done.shift()!();
      done.shift()!(); // a catch-up slice waits for the widget to finish the one before
      expect(sizes.at(-1)).toBe(want);
      while (done.length) done.shift()!();
      expect(sizes.reduce((a, b) => a + b)).toBe(1 << 21);
    }
  });

  test("catch-up slices are sized by the widget's own time on a slice, not by the frames painted between slices", () => {
    let now = 0;
    const sizes: number[] = [];
    const done: ((ms?: number) => void)[] = [];
    const q = new WriteQueue((b, cb) => (sizes.push(b.length), done.push(cb)), () => {}, () => now, undefined, undefined, (fn) => fn());
    q.push(new Uint8Array(1 << 21));
    now += 100; // a slow frame between slices...
    done.shift()!(4); // ...but 4 ms of the widget's own work: 8 KiB per ms
    expect(sizes.length).toBe(2); // one catch-up slice at a time
    done.shift()!();
    expect(sizes[2]).toBe(Math.floor((WRITE_SLICE_BYTES / 4) * CATCH_UP_MS));
    expect(q.window()).toBe(windowFor(WRITE_SLICE_BYTES / 100)); // the window stays what gets through, frames included
  });

  test("catch-up slices go one per frame", () => {
    let now = 0;
    const sizes: number[] = [];
    const done: ((ms?: number) => void)[] = [];
    const frames: (() => void)[] = [];
    const q = new WriteQueue((b, cb) => (sizes.push(b.length), done.push(cb)), () => {}, () => now, undefined, undefined, (fn) => frames.push(fn));
    q.push(new Uint8Array(1 << 21));
    now += 4;
    done.shift()!(4); // fast: catch-up slices of 245,760 bytes from here on
    done.shift()!();
    expect(sizes.length).toBe(3);
    done.shift()!(); // a catch-up slice parsed...
    expect(sizes.length).toBe(3); // ...the next waits for a frame
    frames.shift()!();
    expect(sizes.length).toBe(4);
  });

  test("a catch-up slice is filled from the pieces behind its first, in order, not cut short at a piece's end", () => {
    let now = 0;
    const slices: Uint8Array[] = [];
    const done: ((ms?: number) => void)[] = [];
    const q = new WriteQueue((b, cb) => (slices.push(b), done.push(cb)), () => {}, () => now, undefined, undefined, (fn) => fn());
    // pieces of 100,000 bytes as the bridge hands them over, each byte numbered
    const total = 1_000_000;
    for (let at = 0; at < total; at += 100_000) q.push(Uint8Array.from({ length: 100_000 }, (_, i) => (at + i) % 251));
    now += 4;
    done.shift()!(4); // fast: catch-up slices of 245,760 bytes
    while (done.length) done.shift()!();
    const sizes = slices.map((b) => b.length);
    const want = Math.floor((WRITE_SLICE_BYTES / 4) * CATCH_UP_MS);
    expect(sizes.slice(2, -1).every((n) => n === want)).toBe(true);
    const all = new Uint8Array(total);
    let at = 0;
    for (const b of slices) all.set(b, (at += b.length) - b.length);
    expect(at).toBe(total);
    expect(all.every((v, i) => v === i % 251)).toBe(true);
  });

  test("a timed write reports the widget's time on the bytes only when nothing ran in between", async () => {
    // a real widget: a large write is timed, a small one is not (the echo after a key keeps its turn)
    const t = new Terminal({ cols: 80, rows: 24, allowProposedApi: true });
    // the widget yields once its task has run 12 ms, which a busy machine can reach on the mark alone
    let big: number | undefined;
    for (let i = 0; i < 10 && big === undefined; ++i)
      big = await new Promise<number | undefined>((r) => timedWrite(t, new Uint8Array(64 * 1024).fill(0x41), r));
    expect(big).toBeGreaterThan(0);
    const small = await new Promise<number | undefined>((r) => timedWrite(t, new Uint8Array([0x41]), r));
    expect(small).toBeUndefined();
    // a widget that yields between the mark and the bytes: the time would include a frame
    const calls: (() => void)[] = [];
    let got: number | undefined | null = null;
    timedWrite({ write: (_d, cb) => calls.push(cb!) }, new Uint8Array(8192), (ms) => (got = ms), (b) => b, () => 5);
    expect(calls.length).toBe(2); // the mark, then the bytes
    calls[0]();
    await Promise.resolve(); // the widget's task ends
    calls[1]();
    expect(got).toBeUndefined();
    calls.length = 0;
    timedWrite({ write: (_d, cb) => calls.push(cb!) }, new Uint8Array(8192), (ms) => (got = ms), (b) => b, () => 5);
    calls[0]();
    calls[1](); // the same task
    expect(got).toBe(0);
  });

  test("rows are held while more output waits, shown at least every CATCH_UP_SHOW_MS and when it ends", () => {
    const HOLD = "\x1b[?2026h";
    const SHOW = "\x1b[?2026l";
    let now = 0;
    const modes = { synchronizedOutputMode: false };
    const h = new RenderHold({ modes }, () => now);
    expect(h.wrap("a", false)).toBe("a"); // nothing behind it: painted as usual
    expect(h.wrap("b", true)).toBe(HOLD + "b");
    now = CATCH_UP_SHOW_MS - 1;
    expect(h.wrap("c", true)).toBe("c");
    now = CATCH_UP_SHOW_MS;
    expect(h.wrap("d", true)).toBe("d" + SHOW); // shown now and then while a long backlog goes in
    expect(h.wrap("e", true)).toBe(HOLD + "e");
    expect(h.wrap("f", false)).toBe("f" + SHOW); // the last of it
    expect(h.end()).toBe("");
    expect(h.wrap("g", true)).toBe(HOLD + "g");
    expect(h.end()).toBe(SHOW); // output stopped for good (reconnect) while held
    // never inside a sequence: the rows are shown once the stream is out of it, and a hold does not
    // start in one
    expect(h.wrap("\x1b]0;a long title", true, false)).toBe(HOLD + "\x1b]0;a long title");
    now += CATCH_UP_SHOW_MS;
    expect(h.wrap(" still", false, false)).toBe(" still");
    expect(h.wrap(" ends\x07j", false)).toBe(" ends\x07j" + SHOW);
    expect(h.wrap("\x1b]0;x", false, false)).toBe("\x1b]0;x");
    expect(h.wrap("y\x07", true)).toBe("y\x07");
    for (const [data, open] of [
      ["\x9b3", true], // C1 CSI without its final byte
      ["\x9b31m", false],
      ["\x9d0;t", true], // C1 OSC
      ["\x9d0;t\x07", false],
      ["\x9d0;t\x9c", false], // ended by C1 ST
      ["\x85", false], // acts at once
    ] as const) {
      const c = new RenderHold({ modes: { synchronizedOutputMode: false } }, () => 0);
      expect.soft(c.wrap(data, true), data).toBe(HOLD + data);
      expect.soft(c.wrap("4", false).endsWith(SHOW), data).toBe(!open); // "4" neither ends one nor opens one
      if (open) expect.soft(c.wrap("m\x07", false).endsWith(SHOW), data).toBe(true); // ended in a later write
    }
    modes.synchronizedOutputMode = true; // the application's own synchronized update
    expect(h.wrap("h", true)).toBe("h");
    expect(h.wrap("i", false)).toBe("i");
  });

  test("a cut: no write holds bytes from both sides of it, and where the parsed write ends tells which side it is on", async () => {
    const writes: [number, number][] = [];
    const dones: (() => void)[] = [];
    const q: WriteQueue = new WriteQueue((b, cb) => {
      writes.push([b.length, q.parsingEnd]);
      dones.push(cb);
    });
    q.push(new Uint8Array(10));
    q.push(new Uint8Array(20));
    q.push(new Uint8Array(30));
    expect(q.cut()).toBe(60);
    q.push(new Uint8Array(5));
    // the widget parses the oldest write first: its end is the position being parsed
    expect(writes).toEqual([[10, 10], [20, 10]]);
    dones.shift()!();
    expect(q.parsingEnd).toBe(30);
    dones.shift()!();
    // what came before the cut goes without what came after it
    expect(writes.map(([n]) => n)).toEqual([10, 20, 30, 5]);
    expect(q.parsingEnd).toBe(60);
    dones.shift()!();
    expect(q.parsingEnd).toBe(65);
    dones.shift()!();
    q.push(new Uint8Array(WRITE_SLICE_BYTES * 3));
    q.cut();
    q.push(new Uint8Array(7));
    while (dones.length) dones.shift()!();
    const ends = writes.slice(4).reduce<number[]>((a, [n]) => [...a, (a.at(-1) ?? 65) + n], []);
    expect(ends).toContain(65 + WRITE_SLICE_BYTES * 3);
  });

  test("a large backlog goes in slices", () => {
    const sizes: number[] = [];
    const q = new WriteQueue((b, cb) => {
      sizes.push(b.length);
      queueMicrotask(cb);
    });
    q.push(new Uint8Array(10));
    q.push(new Uint8Array(WRITE_SLICE_BYTES + 5));
    return new Promise<void>((r) => setTimeout(r, 0)).then(() => {
      expect(sizes).toEqual([10, WRITE_SLICE_BYTES, 5]);
      expect(sizes.reduce((a, b) => a + b)).toBe(10 + WRITE_SLICE_BYTES + 5);
    });
  });
});

describe("folder helpers", () => {
  // For bash and zsh (whatever their locale), and for a shell not known to be either.
  test.each([
    ["/srv/www", " cd '/srv/www'", " cd '/srv/www'"],
    ["/it's", ` cd '/it'\\''s'`, ` cd '/it'\\''s'`],
    ["/a\\b!", ` cd '/a\\b!'`, ` cd '/a'\\\\'b'\\!`],
    ["/a\x15b's\\", ` cd $'/a\\x15b\\'s\\\\'`, undefined],
    // A byte that is not UTF-8, as listings carry it (U+10FF00 + byte), goes to the shell as that byte.
    ["/a\u{10FFFF}\uFFFD", ` cd $'/a\\xff\\xef\\xbf\\xbd'`, undefined],
    ["/srv/café's", ` cd $'/srv/caf\\xc3\\xa9\\'s'`, ` cd '/srv/café'\\''s'`],
  ])("cd %s", (p, bashOrZsh, anyShell) => {
    expect(cdCommand(p)).toBe(bashOrZsh);
    expect(cdAnyShell(p)).toBe(anyShell);
  });

});

describe("reading a folder report", () => {
  const S = "5ec7";
  const ours = (path: string, host = "box") => ({ kind: "ours", host, path });
  const other = (path: string, host = "box") => ({ kind: "other", host, path });
  const bad = { kind: "unreadable" };
  const mine = { kind: "unreadable", mine: true };
  test.each([
    // the hook's: every byte as written, whatever it spells
    ["file://box/home/me/a%20b?zd=5ec7", ours("/home/me/a b")],
    ["file://box/h/x%2541?zd=5ec7", ours("/h/x%41")],
    ["file://box/h/100%25?zd=5ec7", ours("/h/100%")],
    ["file://box/h/a%23b%3Fc%26d?zd=5ec7", ours("/h/a#b?c&d")],
    ["file://box/h/e%07%1B%5D7%3Bfile%3Aetc%07?zd=5ec7", ours("/h/e\x07\x1b]7;file:etc\x07")],
    ["file://b%C3%B6x/h/caf%c3%a9?zd=5ec7", ours("/h/café", "böx")],
    ["file:///?zd=5ec7", ours("/", "")],
    // bytes that are not UTF-8 keep their values, as listings carry them
    ["file://box/h/%FF%FEx?zd=5ec7", ours("/h/\u{10FFFF}\u{10FFFE}x")],
    ["file://box/%C3?zd=5ec7", ours("/\u{10FFC3}")],
    ["file://box/%C0%AF?zd=5ec7", ours("/\u{10FFC0}\u{10FFAF}")],
    ["file://box/%ED%A0%80?zd=5ec7", ours("/\u{10FFED}\u{10FFA0}\u{10FF80}")],
    ["file://box/%F4%8F%BC%80?zd=5ec7", ours("/\u{10FFF4}\u{10FF8F}\u{10FFBC}\u{10FF80}")],
    ["file://box/%F0%9F%98%80?zd=5ec7", ours("/\u{1F600}")],
    // claims to be the hook's, but is not as it writes
    ["file://box/a%?zd=5ec7", mine],
    ["file://box/a%4?zd=5ec7", mine],
    ["file://box/a%GG?zd=5ec7", mine],
    ["file://box/a b?zd=5ec7", mine],
    ["file://box/a#b?zd=5ec7", mine],
    ["file://box/a?b?zd=5ec7", mine],
    ["file://box/caf\u00e9?zd=5ec7", mine],
    ["file://box?zd=5ec7", mine],
    // the hook found the shell's folder no longer at its name; a name of that spelling is written %25
    ["file://box/%moved?zd=5ec7", { kind: "unreadable", mine: true, why: "moved" }],
    ["file://%locale%locale?zd=5ec7", { kind: "unreadable", mine: true, why: "locale" }],
    ["file://box/%25locale?zd=5ec7", ours("/%locale")],
    ["file://%locale%locale?zd=0000", bad],
    ["file://box/%25moved?zd=5ec7", ours("/%moved")],
    ["file://box/%long?zd=5ec7", { kind: "unreadable", mine: true, why: "long" }],
    ["file://box/%25long?zd=5ec7", ours("/%long")],
    ["file://box/%denied?zd=5ec7", { kind: "unreadable", mine: true, why: "denied" }],
    ["file://box/%25denied?zd=5ec7", ours("/%denied")],
    ["file://box/a/%moved?zd=5ec7", mine],
    ["file://box/%moved?zd=0000", bad],
    ["file://box/%moved", bad],
    ["file://box/etc?zd=0000", bad],
    // exact and of the hook's form, with a secret of its form that is another connection's
    ["file://box/etc?zd=0123456789abcdef0123456789abcdef", { kind: "unreadable", why: "foreign" }],
    ["file://box/e%?zd=0123456789abcdef0123456789abcdef", bad],
    ["file://box/etc?zd=5ec7x", bad],
    ["file://box/etc?zd=", bad],
    ["file://b/x/etc?zd=5ec7/y", bad],
    // anything else: only where a raw name and a percent-encoded one read alike
    ["file://box/home/me", other("/home/me")],
    ["file://box/a b", other("/a b")],
    ["file://box/caf\u00e9", other("/café")],
    ["file://box/h/x%41", bad],
    ["file://box/a%20b", bad],
    ["file://box/h/100%", bad],
    ["file://box/a#b", bad],
    ["file://box/a?b", bad],
    ["file://box/a\x1bb", bad],
    ["file://box/caf\uFFFD", bad],
    ["file://box/a\u{10FFFF}", bad],
    ["file://box", bad],
    ["file:etc", null],
    ["not a url", null],
    ["", null],
  ])("%j", (payload, want) => expect(readReport(payload, S)).toEqual(want));

  test("without a secret of its own nothing passes for the hook's; an overlong report is not read", () => {
    expect(readReport("file://box/etc?zd=", "")).toEqual({ kind: "unreadable" });
    expect(readReport("file://box/etc?zd=5ec7", "")).toEqual({ kind: "unreadable" });
    expect(readReport("file://box/" + "a".repeat(REPORT_MAX), S)).toEqual({ kind: "unreadable" });
  });

  test("bytes come back as the back end's names carry them: UTF-8 as it is, any other byte apart", () => {
    const all = Uint8Array.from({ length: 256 }, (_, i) => i);
    const text = rawText(all);
    expect([...text]).toHaveLength(256);
    expect([...text].map((c) => c.codePointAt(0)! >= 0x10ff00 ? c.codePointAt(0)! - 0x10ff00 : c.codePointAt(0)!)).toEqual([...all]);
    expect(rawText(new TextEncoder().encode("naïve ☃ 😀"))).toBe("naïve ☃ 😀");
  });
});

// The folder follower wired to the input queue `q` as the pane wires them, its hook to go with
// `secret`; the folders it follows go nowhere.
function queueFollow(q: InputQueue, secret: string) {
  return new FolderFollow({
    push: (d) => q.push(d),
    hold: () => q.hold(),
    release: (ahead) => q.release(ahead),
    before: (d) => q.before(d),
    altScreen: () => false,
    marked: () => false,
    oncwd: () => {},
    secret: () => secret,
    stale: () => false,
    history: () => false,
    unreadable: () => {},
  });
}

// Runs `body` in a new folder of its own under the system's temporary one (named by its real path,
// as a shell's $PWD names it), and removes that folder once `body` is done, however it ended.
async function inTempFolder<T>(
  prefix: string,
  body: (dir: string, fs: typeof import("node:fs"), path: typeof import("node:path")) => Promise<T>,
): Promise<T> {
  const fs = await import("node:fs");
  const os = await import("node:os");
  const path = await import("node:path");
  const dir = fs.realpathSync(fs.mkdtempSync(path.join(os.tmpdir(), prefix)));
  try {
    return await body(dir, fs, path);
  } finally {
    // A shell whose terminal was just killed may still be writing its history into the folder.
    fs.rmSync(dir, { recursive: true, force: true, maxRetries: 10, retryDelay: 100 });
  }
}

// Python that waits for the first prompt of the interactive shell on the pseudo-terminal `fd`;
// until(mark) reads its output into buf until the mark shows, answering where the cursor is as a
// terminal does (busybox ash asks at every prompt).
const PTY_UNTIL = String.raw`
buf = b""
def until(mark, limit=20):
    global buf
    end = time.time() + limit
    while mark not in buf and time.time() < end:
        r, _, _ = select.select([fd], [], [], 0.2)
        if r:
            try: d = os.read(fd, 4096)
            except OSError: return
            buf += d
            if b"\x1b[6n" in d: os.write(fd, b"\x1b[1;1R")
    return mark in buf
until(b"READY> ")
buf = b""
`;
const PTY_BASH =
  String.raw`
import os, pty, sys, time, select
pid, fd = pty.fork()
if pid == 0:
    os.execvpe("bash", ["bash", "--norc", "--noprofile", "-i"], {"PATH": os.environ["PATH"], "PS1": "READY> ", "HOME": os.getcwd(), "HOSTNAME": "box", "TERM": "xterm"})
` + PTY_UNTIL;

// Python that starts an interactive shell on a pseudo-terminal in the current folder, waits for
// its first prompt, and puts the hook in as the pane does: line one, and line two only once the
// shell answers; then the person's command typed right behind it, a folder change and the history.
const PTY_HOOK = String.raw`
import os, pty, sys, time, select, json
shell, ask, body, nonce, typed = json.loads(sys.stdin.read())
argv = {"bash": ["bash", "--norc", "--noprofile", "-i"], "zsh": ["zsh", "-f", "-i"], "dash": ["dash", "-i"],
        "fish": ["fish", "--no-config", "-i", "-C", "function fish_prompt; echo -n 'READY> '; end"]}[shell]
pid, fd = pty.fork()
if pid == 0:
    os.execvpe(argv[0], argv, {"PATH": os.environ["PATH"], "PS1": "READY> ", "HOME": os.getcwd(), "HOSTNAME": "box", "HOST": "box", "TERM": "xterm", "HISTFILE": os.path.join(os.getcwd(), "hist")})
${PTY_UNTIL}
os.write(fd, ask.encode())
if until(("\x1b]133;Z;" + nonce + "\x07").encode(), 3):
    os.write(fd, body.encode())
os.write(fd, typed.encode())
until(b"@never@", 2)
os.write(fd, b" cd sub\r")
until(b"/sub?zd=", 3)
os.write(fd, b"fc -l -3\r")
until(b"@never@", 1)
os.write(fd, b" exit\r")
until(b"@never@", 1)
os.kill(pid, 9)
sys.stdout.buffer.write(buf)
`;

describe("the working-folder hook in interactive shells under a pseudo-terminal", () => {
  test.each([
    ["bash", true],
    ["zsh", true],
    ["dash", false],
    ["fish", false],
  ])("%s: hooked %s; the person's command typed right behind it runs whole", async (shell, hooks) => {
    await inTempFolder("hook-", async (dir, fs, path) => {
      const { execFileSync } = await import("node:child_process");
      fs.mkdirSync(path.join(dir, "sub"));
      const nonce = "a1b2c3d4";
      const secret = "5ec7e75ec7e75ec7e75ec7e75ec7e75e";
      const typed = shell === "fish" ? "echo typed-(math 6 '*' 7) > out\r" : "echo typed-$((6*7)) > out\r";
      const input = JSON.stringify([shell, hookAsk(nonce), hookBody(nonce, secret), nonce, typed]);
      const out = execFileSync("python3", ["-c", PTY_HOOK], { cwd: dir, input, timeout: 60_000 }).toString();
      expect(fs.readFileSync(path.join(dir, "out"), "utf8")).toBe("typed-42\n");
      expect(out).not.toMatch(hooks ? /not found|rror/ : /rror/); // dash has no fc
      // the secret is never shown: it is only in the marks and the folder reports
      const marks = out.split(`\x1b]133;${promptMark(secret)}\x07`).length - 1;
      const reports = out.match(new RegExp(`\\x1b\\]7;file://box/[^\\x07]*\\?zd=${secret}\\x07`, "g"))?.length ?? 0;
      expect(out.split(secret).length - 1).toBe(marks + reports);
      if (!hooks) {
        expect(out).not.toContain("\x1b]133;");
        expect(out).not.toContain("__mt");
        return;
      }
      expect(out).toContain(`\x1b]7;file://box${path.join(dir, "sub")}?zd=${secret}\x07`);
      expect(out.match(new RegExp(`\\x1b\\]133;${promptMark(secret)}\\x07`, "g"))?.length).toBeGreaterThanOrEqual(2);
      // the echo of line one is erased by the shell itself
      const echo = out.indexOf("__zdn");
      expect(out.indexOf("\x1b[1A\r\x1b[1M", echo)).toBeGreaterThan(echo);
      // bash's history loses line one; zsh's keeps it, where recalling it does nothing
      const history = out.slice(out.lastIndexOf("fc -l -3"));
      if (shell === "bash") expect(history).not.toContain("__zdn");
      expect(history).toContain("typed-");
    });
  }, 90_000);
});

// Python that starts bash or zsh on a pseudo-terminal, inside tmux or not, runs `setup` at its
// prompt, then puts the hook in as the pane does: line one, and line two only once the shell
// answers. The person's command goes `late` seconds after line one (right behind, at 0); whether
// it ran before one more Enter; then a folder change. Answers a status query as a terminal does.
const PTY_PLACES = String.raw`
import os, pty, sys, time, select, json, subprocess, base64
shell, tmux, setup, ask, body, nonce, typed, late = json.loads(sys.stdin.read())
cmd = {"bash": "bash --norc --noprofile -i", "zsh": "zsh -f -i"}[shell]
env = {"PATH": os.environ["PATH"], "PS1": "READY> ", "HOME": os.getcwd(), "HOSTNAME": "box", "HOST": "box", "TERM": "xterm"}
sock = os.path.join(os.getcwd(), "tmux.sock")  # goes with the test's folder
pid, fd = pty.fork()
if pid == 0:
    if tmux:
        vars = " ".join("%s='%s'" % kv for kv in env.items())
        os.execvpe("tmux", ["tmux", "-S", sock, "-f", "/dev/null", "new-session", "exec env " + vars + " " + cmd], env)
    os.execvpe(cmd.split()[0], cmd.split(), env)
buf = b""
def until(mark, limit):
    global buf
    end = time.time() + limit
    while mark not in buf and time.time() < end:
        r, _, _ = select.select([fd], [], [], 0.1)
        if r:
            try: d = os.read(fd, 4096)
            except OSError: return False
            buf += d
            if not tmux and b"\x1b[5n" in d: os.write(fd, b"\x1b[0n")
    return mark in buf
until(b"READY> ", 20)
if setup:
    os.write(fd, setup.encode())
    until(b"@never@", 1)
buf = b""
os.write(fd, ask.encode())
start = time.time()
ready = until(("\x1b]133;Z;" + nonce + "\x07").encode(), 3)
if ready and body:
    os.write(fd, body.encode())
if late:
    until(b"@never@", start + late - time.time())
os.write(fd, typed.encode())
until(b"@never@", 2.5)
ran = os.path.exists("out")
os.write(fd, b"\r")
until(b"@never@", 1)
os.write(fd, b" cd sub\r")
until(b"/sub?zd=", 3)
os.kill(pid, 9)
if tmux: subprocess.run(["tmux", "-S", sock, "kill-server"], stderr=subprocess.DEVNULL)
print(json.dumps({"ready": ready, "ran": ran, "out": base64.b64encode(buf).decode()}))
`;

// A shell on a pty between the window's own pieces: what they write goes in as one write each, the
// shell's output comes out as it comes.
const PTY_RELAY = String.raw`
import os, pty, sys, select
shell = sys.argv[1]
cmd = {"bash": ["bash", "--norc", "--noprofile", "-i"], "zsh": ["zsh", "-f", "-i"]}[shell]
env = {"PATH": os.environ["PATH"], "PS1": "READY> ", "HOME": os.getcwd(), "HOSTNAME": "box", "HOST": "box", "TERM": "xterm"}
pid, fd = pty.fork()
if pid == 0:
    os.execvpe(cmd[0], cmd, env)
while True:
    r, _, _ = select.select([fd, 0], [], [])
    if fd in r:
        try: d = os.read(fd, 4096)
        except OSError: break
        if not d: break
        os.write(1, d)
    if 0 in r:
        d = os.read(0, 65536)
        if not d: break
        os.write(fd, d)
`;

describe.concurrent("the hook in bash and zsh, in and out of tmux", () => {
  // Each shell, outside tmux and inside it.
  const SHELLS_IN_TMUX: [string, boolean][] = [
    ["bash", false],
    ["zsh", false],
    ["bash", true],
    ["zsh", true],
  ];
  const nonce = "a1b2c3d4";
  const secret = "5ec7e75ec7e75ec7e75ec7e75ec7e75e";
  const typed = "echo typed-$((6*7)) > out\r";
  async function place(shell: string, tmux: boolean, setup: string, late: number, keys = typed) {
    return inTempFolder("place-", async (dir, fs, path) => {
      const { execFile } = await import("node:child_process");
      fs.mkdirSync(path.join(dir, "sub"));
      const input = JSON.stringify([shell, tmux, setup, hookAsk(nonce), late ? "" : hookBody(nonce, secret), nonce, keys, late]);
      const json = await new Promise<string>((res, rej) => {
        const p = execFile("python3", ["-c", PTY_PLACES], { cwd: dir, timeout: 60_000 }, (e, out) => (e ? rej(e) : res(out)));
        p.stdin!.end(input);
      });
      const r = JSON.parse(json) as { ready: boolean; ran: boolean; out: string };
      const out = fs.existsSync(path.join(dir, "out")) ? fs.readFileSync(path.join(dir, "out"), "utf8") : "";
      return { ...r, shown: Buffer.from(r.out, "base64").toString("latin1"), out, sub: path.join(dir, "sub") };
    });
  }

  test.each([
    ["bash", false, ""],
    ["zsh", false, ""],
    ["bash", true, ""],
    ["zsh", true, ""],
    ["bash", false, "set -u\r"],
    ["zsh", false, "set -u\r"],
    ["bash", false, "set -eu\r"],
    ["zsh", false, "set -eu\r"],
    ["bash", true, "set -eu\r"],
  ])("%s (tmux %s, %j): the hook goes in, reports its folder, and the command typed right behind it runs whole", async (shell, tmux, setup) => {
    const r = await place(shell, tmux, setup, 0);
    expect(r.ready).toBe(true);
    expect(r.out).toBe("typed-42\n");
    expect(r.shown).toContain(`\x1b]7;file://box${r.sub}?zd=${secret}\x07`);
    expect(r.shown).not.toMatch(/unbound|not set|rror|not found/);
  }, 90_000);

  // The shell's answer did not reach the window (a program in between dropped it): line two never
  // goes, and the person's keys reach the shell's read.
  test.each(SHELLS_IN_TMUX)("%s (tmux %s): keys typed while the hook's read still waits are not run unseen; they stay on the line", async (shell, tmux) => {
    const r = await place(shell, tmux, "", 4);
    expect(r.ran).toBe(false);
    expect(r.out).toBe("typed-42\n"); // the next Enter runs them
  }, 90_000);

  // The person traces their shell: the hook's own commands, its secret with them, would be traced too.
  test.each([
    ["bash", "set -x\r"],
    ["zsh", "setopt xtrace\r"],
    ["bash", "exec 9>&2; BASH_XTRACEFD=9; set -x\r"], // the trace on a descriptor of its own
  ])("%s under %j: the secret is shown nowhere but in the marks and reports, and the person's command runs", async (shell, setup) => {
    const r = await place(shell, false, setup, 0);
    expect(r.out).toBe("typed-42\n");
    const marks = r.shown.split(`\x1b]133;${promptMark(secret)}\x07`).length - 1;
    const reports = r.shown.match(new RegExp(`\\x1b\\]7;file://box/[^\\x07]*\\?zd=${secret}\\x07`, "g"))?.length ?? 0;
    expect(marks).toBeGreaterThan(0);
    expect(r.shown.split(secret).length - 1).toBe(marks + reports);
    // and the person's trace is still on for what they run after it
    expect(r.shown).toMatch(/\+[^\r\n]*echo typed-42/);
  }, 90_000);

  // The person's DEBUG trap names each command in the window's title, also in subshells (set -T):
  // what it prints inside the hook's own subshell must not cost the hook its answer.
  test.each([
    ["bash", String.raw`set -T; trap 'printf "\033]0;%s\007" "$BASH_COMMAND"' DEBUG` + "\r"],
    ["zsh", String.raw`TRAPDEBUG() { print -n "\e]0;$ZSH_DEBUG_CMD\a" }` + "\r"],
  ])("%s under %j: the hook goes in, the secret stays in the marks and reports, the command runs", async (shell, setup) => {
    const r = await place(shell, false, setup, 0);
    expect(r.out).toBe("typed-42\n");
    expect(r.shown).toContain(`\x1b]7;file://box${r.sub}?zd=${secret}\x07`);
    const marks = r.shown.split(`\x1b]133;${promptMark(secret)}\x07`).length - 1;
    const reports = r.shown.match(new RegExp(`\\x1b\\]7;file://box/[^\\x07]*\\?zd=${secret}\\x07`, "g"))?.length ?? 0;
    expect(r.shown.split(secret).length - 1).toBe(marks + reports);
  }, 90_000);

  // The person's Control+C, typed right behind the hook's first line, goes where the window's own
  // follower and input queue send it: it must cancel what the person meant, not line two, which the
  // terminal throws away with it while the read has not taken it yet.
  test.each([
    ["bash", "\x03"],
    ["zsh", "\x03"],
    ["bash", "echo typed-$((6*7)) > out\x03"],
    ["bash", "\x1a"], // Control+Z and Control+\ throw away what waits to be read as well
    ["zsh", "\x1c"],
  ])("%s: %j typed while the hook goes in: the hook still goes in", async (shell, keys) => {
    await inTempFolder("keyed-", async (dir, fs, path) => {
      const { spawn } = await import("node:child_process");
      const sub = path.join(dir, "sub");
      fs.mkdirSync(sub);
      const p = spawn("python3", ["-c", PTY_RELAY, shell], { cwd: dir });
      const t = new Terminal({ allowProposedApi: true });
      try {
        let shown = "";
        const seen = (text: string, ms: number) =>
          new Promise<boolean>((res) => {
            const end = Date.now() + ms;
            const look = () => (shown.includes(text) ? res(true) : Date.now() > end ? res(false) : setTimeout(look, 50));
            look();
          });
        p.stdout.on("data", (b: Buffer) => {
          shown += b.toString("latin1");
          t.write(b);
        });
        const q = new InputQueue(async (d) => void p.stdin.write(d));
        const follow = queueFollow(q, secret);
        follow.attach(t);
        t.parser.registerOscHandler(133, (d) => d === readyMark(nonce) && (follow.body(hookBody(nonce, secret)), true));
        expect(await seen("READY> ", 20_000)).toBe(true);
        follow.ask(hookAsk(nonce));
        q.push(keys);
        expect(await seen(`\x1b]7;file://box${dir}?zd=${secret}\x07`, 8_000)).toBe(true);
        await seen("@never@", 1_000);
        q.push("\r");
        await seen("@never@", 1_000);
        q.push(" cd sub\r");
        expect(await seen(`\x1b]7;file://box${sub}?zd=${secret}\x07`, 10_000)).toBe(true);
        expect(fs.existsSync(path.join(dir, "out"))).toBe(false);
      } finally {
        p.kill("SIGKILL");
        t.dispose();
      }
    });
  }, 90_000);

  // Two lines typed into the read: it takes the first, the second stays for the line editor.
  test.each(SHELLS_IN_TMUX)("%s (tmux %s): two lines typed while the hook's read waits run as typed and in order, or not at all", async (shell, tmux) => {
    const r = await place(shell, tmux, "", 4, "echo one >> out\recho two >> out\r");
    expect(r.out).toBe("one\ntwo\n"); // the next Enter runs what was put back
  }, 90_000);
});

// Python that starts bash on a pseudo-terminal, types the hook's line one and, as if its answer
// were lost, never line two; a line reaches the read and is put back; then each of `after` in turn,
// a second apart. Answers a status query as a terminal does.
const PTY_PUT_BACK = String.raw`
import os, pty, sys, time, select, json
ask, after = json.loads(sys.stdin.read())
pid, fd = pty.fork()
if pid == 0:
    os.execvpe("bash", ["bash", "--norc", "--noprofile", "-i"], {"PATH": os.environ["PATH"], "PS1": "READY> ", "HOME": os.getcwd(), "TERM": "xterm"})
buf = b""
def wait(limit):
    global buf
    end = time.time() + limit
    while time.time() < end:
        r, _, _ = select.select([fd], [], [], 0.05)
        if r:
            try: d = os.read(fd, 4096)
            except OSError: return
            buf += d
            if b"\x1b[5n" in d: os.write(fd, b"\x1b[0n")
wait(2)
os.write(fd, ask.encode())
wait(0.5)
os.write(fd, b"echo one >> out\r")
wait(6)
for a in after:
    os.write(fd, a.encode())
    wait(1)
os.kill(pid, 9)
`;

describe("a line put back after the hook's read in bash", () => {
  // Put back once, it is not put back again by a later answer to a status query (a program that
  // asks whether the terminal is there), which would run it a second time with the next line.
  test("runs once, whatever later asks the terminal for its status", async () => {
    await inTempFolder("back-", async (dir, fs, path) => {
      const { execFileSync } = await import("node:child_process");
      const input = JSON.stringify([hookAsk("a1b2c3d4"), ["\r", " printf '\\e[5n'; sleep 0.3\r", "\r", " echo two >> out\r"]]);
      execFileSync("python3", ["-c", PTY_PUT_BACK], { cwd: dir, input, timeout: 60_000 });
      expect(fs.readFileSync(path.join(dir, "out"), "utf8")).toBe("one\ntwo\n");
    });
  }, 90_000);
});

// Python that starts bash or zsh on a pseudo-terminal and puts the hook in as the pane does; a
// Control+C goes `late` seconds after line one (right behind line two, at 0), and once things
// settled, what the terminal's settings say of its echo.
const PTY_INTERRUPT = String.raw`
import os, pty, sys, time, select, json
shell, ask, body, nonce, late = json.loads(sys.stdin.read())
argv = {"bash": ["bash", "--norc", "--noprofile", "-i"], "zsh": ["zsh", "-f", "-i"]}[shell]
pid, fd = pty.fork()
if pid == 0:
    os.execvpe(argv[0], argv, {"PATH": os.environ["PATH"], "PS1": "READY> ", "HOME": os.getcwd(), "HOSTNAME": "box", "HOST": "box", "TERM": "xterm"})
${PTY_UNTIL}
os.write(fd, ask.encode())
start = time.time()
if until(("\x1b]133;Z;" + nonce + "\x07").encode(), 3) and not late:
    os.write(fd, body.encode())
until(b"@never@", start + late - time.time())
os.write(fd, b"\x03")
until(b"@never@", 6 - (time.time() - start))
# the sum is printed only once the line ran, not where the line is echoed
os.write(fd, b" stty -a > out; echo ran$((6*7))\r")
until(b"ran42")
os.kill(pid, 9)
`;

describe("a Control+C typed while the hook goes in", () => {
  test.each([
    ["bash", 0],
    ["zsh", 0],
    ["bash", 4],
    ["zsh", 4],
  ])("%s (%i s after line one): the terminal echoes again after it", async (shell, late) => {
    await inTempFolder("intr-", async (dir, fs, path) => {
      const { execFileSync } = await import("node:child_process");
      const nonce = "a1b2c3d4";
      const input = JSON.stringify([shell, hookAsk(nonce), hookBody(nonce, "5ec7e75ec7e75ec7e75ec7e75ec7e75e"), nonce, late]);
      execFileSync("python3", ["-c", PTY_INTERRUPT], { cwd: dir, input, timeout: 60_000 });
      expect(fs.readFileSync(path.join(dir, "out"), "utf8").split(/\s+/)).toContain("echo");
    });
  }, 90_000);
});

// Python that puts the hook into an interactive bash or zsh under a pseudo-terminal, in a locale,
// then changes to each folder in turn, each once the prompt before it was marked.
const PTY_FOLDERS = String.raw`
import os, pty, sys, time, select, json
shell, loc, ask, body, nonce, mark, cds = json.loads(sys.stdin.read())
argv = {"bash": ["bash", "--norc", "--noprofile", "-i"], "zsh": ["zsh", "-f", "-i"]}[shell]
pid, fd = pty.fork()
if pid == 0:
    os.execvpe(argv[0], argv, {"PATH": os.environ["PATH"], "PS1": "READY> ", "HOME": os.getcwd(), "HOSTNAME": "box", "HOST": "box", "TERM": "xterm", "LC_ALL": loc})
${PTY_UNTIL}
out = b""
os.write(fd, ask.encode())
if until(("\x1b]133;Z;" + nonce + "\x07").encode(), 5):
    os.write(fd, body.encode())
mark = mark.encode()
until(mark)
for c in cds:
    out += buf
    buf = b""
    os.write(fd, c.encode())
    until(mark)
os.write(fd, b" exit\r")
until(b"@never@", 0.5)
os.kill(pid, 9)
sys.stdout.buffer.write(out + buf)
`;

describe("folder names through the hook in real shells: the folder followed is the shell's, byte for byte", () => {
  const secret = "5ec7e75ec7e75ec7e75ec7e75ec7e75e";
  const b = (s: string) => Buffer.from(s, "latin1");
  // each a folder inside the one before it
  const NAMES: Buffer[][] = [
    ["#"], ["%"], ["?"], ["%41"], ["100%"], ["a%"], ["%2F"], ["  spaced  out "], ["new\nline"], ["bel\x07x"], ["esc\x1bx"], ["st\x1b\\x"],
    ["e\x07\x1b]7;file:etc\x07"],
    [`\x07\x1b]7;file:etc?zd=${secret}\x07`],
    ["r\x1b]7;file:", "box", `etc?zd=${secret}\x1b\\`],
    ["\x9c"], ["c1\xc2\x9cx"], ["\xff\xfe"], ["\xc3"], ["caf\xc3\xa9"], ["\xf4\x8f\xbc\x80"], ["\xe2\x98\x83 \xf0\x9f\x98\x80"],
    ["-"], ["~"], ["*"], ["'"], ["\\"], ['"'], ["$(touch PWNED)"], ["`x`"], ["a&b;c|d"],
  ].map((parts) => parts.map(b));
  // A cd line the shell reads as these bytes in any locale: all but plain ASCII as \xNN.
  const cdLine = (p: Buffer) => " cd $'" + [...p].map((c) => (c >= 0x20 && c < 0x7f && c !== 0x27 && c !== 0x5c ? String.fromCharCode(c) : "\\x" + c.toString(16).padStart(2, "0"))).join("") + "'\r";

  const nonce = "a1b2c3d4";
  // The shell put in the folders of NAMES in turn with `line` as the hook's line two: what the pane
  // follows, and what it says it cannot read.
  async function walk(shell: string, loc: string, line: string) {
    return inTempFolder("names-", async (dir, fs, path) => {
      const { execFileSync } = await import("node:child_process");
      const targets = NAMES.map((parts) => {
        let p = Buffer.from(dir);
        for (const part of parts) {
          p = Buffer.concat([p, b("/"), part]);
          fs.mkdirSync(p);
        }
        return p;
      });
      const input = JSON.stringify([shell, loc, hookAsk(nonce), line, nonce, `\x1b]133;${promptMark(secret)}\x07`, targets.map(cdLine)]);
      const out = execFileSync("python3", ["-c", PTY_FOLDERS], { cwd: dir, input, timeout: 60_000, maxBuffer: 1 << 24 });
      expect(fs.existsSync(path.join(dir, "PWNED"))).toBe(false);

      // what the pane does with that output
      const cwds: string[] = [];
      const unread: string[] = [];
      await paneFollows(out, secret, (p) => cwds.push(p), (why) => unread.push(why));
      return { dir, cwds, unread, targets: targets.map((p) => rawText(p)) };
    });
  }

  test.each([
    ["bash", "C.UTF-8"],
    ["bash", "C"],
    ["zsh", "C.UTF-8"],
    ["zsh", "C"],
  ])("%s in the %s locale", async (shell, loc) => {
    const { cwds, unread, targets } = await walk(shell, loc, hookBody(nonce, secret));
    expect(unread).toEqual([]);
    expect(cwds.slice(-targets.length)).toEqual(targets);
  }, 90_000);

  test.each([
    ["bash", ["locale"]],
    ["zsh", []],
  ])("%s whose locale cannot be changed (LC_ALL read-only): each folder exactly, or said to be unreadable", async (shell, said) => {
    const { dir, cwds, unread, targets } = await walk(shell, "C.UTF-8", hookBody(nonce, secret).replace(nonce + secret, nonce + secret + "readonly LC_ALL=C.UTF-8 2>/dev/null; "));
    expect(cwds.filter((c) => c !== dir && !targets.includes(c))).toEqual([]);
    expect(new Set(unread)).toEqual(new Set(said));
    if (!said.length) expect(cwds.slice(-targets.length)).toEqual(targets);
  }, 90_000);

  // The hook as an earlier version typed it, into a shell that outlived that window (inside tmux,
  // say): its report holds the folder raw, and its marks the secret the window kept.
  const EARLIER = String.raw`__mt(){ printf '\033]7;%s\007' "file://%{HOST:-$HOSTNAME}$PWD"; }; __mtm(){ __mt; printf '\033]133;A;zd=SECRET\007'; }; if [ -n "$ZSH_VERSION" ]; then precmd_functions+=(__mtm); else PROMPT_COMMAND="__mtm 2>/dev/null"; fi; unset __h; __mt`;
  test.each(["bash", "zsh"])("%s with an earlier hook: no folder is taken, each is said to be unreadable", async (shell) => {
    const { dir, cwds, unread, targets } = await walk(shell, "C.UTF-8", nonce + secret + EARLIER.replace("%{", "${").replace("SECRET", secret) + "\n");
    // its reports before its first mark are of no hook of this window's: none is followed
    expect(cwds).toEqual([]);
    expect(unread.length).toBeGreaterThanOrEqual(targets.length);
    expect(new Set(unread)).toEqual(new Set(["old"]));
  }, 90_000);
});

// A shell's output through what the pane has for it: its widget, the folder follower, and the prompt
// marks of the hook typed with `secret`.
async function paneFollows(out: Buffer, secret: string, oncwd: (p: string) => void, unreadable: (why: string) => void) {
  const t = new Terminal({ allowProposedApi: true });
  let hooked = false;
  const follow = new FolderFollow({
    push: () => {},
    hold: () => {},
    release: () => {}, before: () => {},
    altScreen: () => false,
    marked: () => hooked,
    oncwd,
    secret: () => secret,
    stale: () => false,
    history: () => false,
    unreadable,
  });
  follow.attach(t);
  follow.knownHost("box");
  t.parser.registerOscHandler(133, (d) => {
    if (d !== promptMark(secret)) return false;
    hooked = true;
    follow.mark();
    return true;
  });
  await new Promise<void>((r) => t.write(out, r));
  t.dispose();
}

// What the pane makes of a shell's output: the folders it follows, and what it says it cannot read.
async function followed(out: Buffer, secret: string): Promise<string[]> {
  const seen: string[] = [];
  await paneFollows(out, secret, (p) => seen.push(p), (why) => seen.push("unread:" + why));
  return seen.filter((s, i) => s !== seen[i - 1]);
}

// Inside tmux a shell outlives the connection: reconnected, its hook still reports with the secret
// of the connection that typed it, exactly, byte for byte; no mark comes there to tell it apart.
describe("a report of the hook typed from an earlier connection, inside tmux", () => {
  test("is said to bear another connection's secret, not to be of a form that loses bytes", async () => {
    const earlier = "0123456789abcdef0123456789abcdef";
    // as tmux passes it on to the window
    const seen = await followed(Buffer.from(`\x1b]7;file://box/srv/www?zd=${earlier}\x07`), "5ec7e75ec7e75ec7e75ec7e75ec7e75e");
    expect(seen).toEqual(["unread:foreign"]);
  });
});

describe("the folder a real shell is in, followed however it got there", () => {
  const secret = "0ddba110ddba110ddba110ddba110ddb";
  const nonce = "c0ffee00";
  const run = async (shell: string, cwd: string, lines: string[]) => {
    const { execFileSync } = await import("node:child_process");
    const input = JSON.stringify([shell, "C.UTF-8", hookAsk(nonce), hookBody(nonce, secret), nonce, `\x1b]133;${promptMark(secret)}\x07`, lines]);
    return followed(execFileSync("python3", ["-c", PTY_FOLDERS], { cwd, input, timeout: 60_000 }), secret);
  };

  // The shell's $PWD is a name, which can come to lead elsewhere while the shell stays where it was.
  test.each(["bash", "zsh"])("%s: a folder that moved under the shell is said to have, never listed by its old name", async (shell) => {
    await inTempFolder("moved-", async (dir, fs, path) => {
      for (const d of ["a", "r1", "r2"]) fs.mkdirSync(path.join(dir, d));
      fs.symlinkSync("r1", path.join(dir, "l"));
      const seen = await run(shell, dir, [
        " cd a\r",
        // renamed, and its old name taken by a new folder: the shell is in b
        " mv ../a ../b; mkdir ../a\r",
        " cd ../l\r",
        // the link now leads elsewhere: the shell is in r1
        " ln -sfn r2 ../l\r",
        " cd ../b\r",
        // removed, and made again under the same name
        " rmdir ../b; mkdir ../b\r",
        " cd ../r2\r",
      ]);
      const at = (n: string) => path.join(dir, n);
      expect(seen).toEqual([dir, at("a"), "unread:moved", at("l"), "unread:moved", at("b"), "unread:moved", at("r2")]);
    });
  }, 90_000);

  // A folder the person may no longer look into (chmod -R 644 . is a common slip), or one above it,
  // is still where its name says. Run as root, the shell runs as nobody, for whom permissions count.
  test.each([
    ["bash", "itself"],
    ["zsh", "itself"],
    ["bash", "above"],
    ["zsh", "above"],
  ])("%s: a folder the shell may no longer look into (%s) is said to be, never to have moved", async (shell, where) => {
    await inTempFolder("shut-", async (dir, fs, path) => {
      const { execFileSync } = await import("node:child_process");
      const a = path.join(dir, "a");
      const shut = where === "itself" ? a : dir;
      try {
        fs.mkdirSync(a);
        const root = process.getuid?.() === 0;
        if (root) for (const p of [dir, a]) fs.chownSync(p, 65534, 65534);
        const lines = [" cd a\r", ` chmod 600 ${shut}\r`, ` chmod 700 ${shut}\r`];
        const input = JSON.stringify([shell, "C.UTF-8", hookAsk(nonce), hookBody(nonce, secret), nonce, `\x1b]133;${promptMark(secret)}\x07`, lines]);
        const argv = root ? ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "/usr/bin/python3"] : ["python3"];
        const seen = await followed(execFileSync(argv[0], [...argv.slice(1), "-c", PTY_FOLDERS], { cwd: dir, input, timeout: 60_000 }), secret);
        expect(seen).toEqual([dir, a, "unread:denied", a]);
      } finally {
        fs.chmodSync(dir, 0o700);
        fs.chmodSync(a, 0o700);
      }
    });
  }, 90_000);

  // HOST is an ordinary variable to the person's programs: `export HOST=0.0.0.0` is how many
  // development servers are told to listen everywhere. The shell stays on this server.
  test.each(["bash", "zsh"])("%s: a shell whose HOST variable the person set is still followed, not said to run elsewhere", async (shell) => {
    await inTempFolder("hostvar-", async (dir, fs, path) => {
      const { execFileSync } = await import("node:child_process");
      fs.mkdirSync(path.join(dir, "a"));
      const input = JSON.stringify([shell, "C.UTF-8", hookAsk(nonce), hookBody(nonce, secret), nonce, `\x1b]133;${promptMark(secret)}\x07`, [" export HOST=0.0.0.0\r", " cd a\r"]]);
      const out = execFileSync("python3", ["-c", PTY_FOLDERS], { cwd: dir, input, timeout: 60_000 });
      const t = new Terminal({ allowProposedApi: true });
      const seen: string[] = [];
      let hooked = false;
      const follow = new FolderFollow({
        push: () => {},
        hold: () => {},
        release: () => {}, before: () => {},
        altScreen: () => false,
        marked: () => hooked,
        oncwd: (p) => seen.push(p),
        offer: (o) => seen.push(`offer:${o.why}:${o.host}`),
        secret: () => secret,
        stale: () => false,
        history: () => false,
        unreadable: (why) => seen.push("unread:" + why),
      });
      follow.attach(t);
      t.parser.registerOscHandler(133, (d) => {
        if (d !== promptMark(secret)) return false;
        hooked = true;
        follow.mark();
        return true;
      });
      await new Promise<void>((r) => t.write(out, r));
      t.dispose();
      expect(seen.filter((x, i) => x !== seen[i - 1])).toEqual([dir, path.join(dir, "a")]);
    });
  }, 90_000);

  test.each(["bash", "zsh"])("%s: a folder whose name is too long for the system to look up is said to be, never to have moved", async (shell) => {
    await inTempFolder("long-", async (dir) => {
      try {
        const part = "d".repeat(250);
        const seen = await run(shell, dir, Array.from({ length: 17 }, () => ` mkdir ${part}; cd ${part}\r`));
        const deep = Array.from({ length: 17 }, (_, k) => dir + ("/" + part).repeat(k + 1)).filter((p) => p.length < 4096);
        expect(seen).toEqual([dir, ...deep, "unread:long"]);
      } finally {
        // too deep for one call to remove by its full name
        const { execFileSync } = await import("node:child_process");
        execFileSync("rm", ["-rf", "d".repeat(250)], { cwd: dir });
      }
    });
  }, 90_000);
});

// "Type the hook now" pressed while a program runs (a `tail -f`, a shell on another host that does
// not take it up): the terminal echoes line one, the program goes on printing, and no answer comes.
describe("the hook's echo erased where no shell answered", () => {
  const ask = hookAsk("a1b2c3d4");
  const echo = ask.replace("\r", "\r\n");
  test.each([
    { name: "on a line of its own", out: ["log 0\r\n", echo, "log 1\r\nlog 2\r\n"], left: ["log 0", "log 1", "log 2"] },
    { name: "behind a prompt, which stays", out: ["log 0\r\nme@box:~$ ", echo, "log 1\r\nlog 2\r\n"], left: ["log 0", "me@box:~$ ", "log 1", "log 2"] },
    { name: "behind a prompt of wide characters", out: ["log 0\r\n\u2605\u754c> ", echo, "log 1\r\nlog 2\r\n"], left: ["log 0", "\u2605\u754c> ", "log 1", "log 2"] },
    // a program printed into the echo: no row is proved to be the echo's alone
    { name: "a program wrote into it: nothing goes", out: ["log 0\r\n", echo.slice(0, 300), "log 1\r\n", echo.slice(300), "log 2\r\n"], left: null },
  ])("$name: what the program printed after the echo stays on the screen", async ({ out, left }) => {
    const { HookTracker } = await import("./cwdhook");
    const t = new Terminal({ allowProposedApi: true, cols: 200, rows: 24 });
    const write = (data: string) => new Promise<void>((r) => t.write(data, r));
    const screen = () => Array.from({ length: t.buffer.active.length }, (_, i) => t.buffer.active.getLine(i)!.translateToString(true)).filter((l) => l);
    await write(out[0].replace(/[^\n]*$/, ""));
    const tracker = new HookTracker(t);
    tracker.sent(ask);
    await write(out[0].replace(/^[\s\S]*\n/, ""));
    for (const o of out.slice(1)) await write(o);
    const before = screen();
    tracker.reported(false); // the hook went unanswered
    await write("");
    await write("");
    expect(screen()).toEqual(left ?? before);
    t.dispose();
  });
});

// Python that runs bash on a pseudo-terminal `cols` wide and hands its output over in steps, one
// JSON line each: the first prompt; after line one (read from stdin) the output up to the shell's
// answer; after line two the output up to the next prompt.
const PTY_NARROW = String.raw`
import os, pty, sys, time, select, json, fcntl, termios, struct, base64
cols = int(sys.argv[1])
pid, fd = pty.fork()
if pid == 0:
    os.execvpe("bash", ["bash", "--norc", "--noprofile", "-i"], {"PATH": os.environ["PATH"], "PS1": "READY> ", "HOME": os.getcwd(), "HOSTNAME": "box", "TERM": "xterm"})
fcntl.ioctl(fd, termios.TIOCSWINSZ, struct.pack("HHHH", 19, cols, 0, 0))
buf = b""
def until(mark, limit):
    global buf
    end = time.time() + limit
    while mark not in buf and time.time() < end:
        r, _, _ = select.select([fd], [], [], 0.2)
        if r:
            try: buf += os.read(fd, 4096)
            except OSError: return
def hand(mark):
    global buf
    until(mark, 10)
    sys.stdout.write(json.dumps(base64.b64encode(buf).decode()) + "\n")
    sys.stdout.flush()
    buf = b""
hand(b"READY> ")
nonce = sys.argv[2]
os.write(fd, json.loads(sys.stdin.readline()).encode())
hand(("\x1b]133;Z;" + nonce + "\x07").encode())
os.write(fd, json.loads(sys.stdin.readline()).encode())
hand(b"READY> ")
os.kill(pid, 9)
`;

describe("the working-folder hook in a narrow terminal", () => {
  // `then`: the pane's width once line two came; changed (maximised, a split closed or opened) after
  // the shell answered, the widget reflows the echo onto other rows than were counted.
  test.each([
    { cols: 40, then: 40 },
    { cols: 200, then: 200 },
    { cols: 40, then: 200 },
    { cols: 200, then: 40 },
  ])("at $cols columns, then $then: every row of the prompt and echo goes, and nothing more", async ({ cols, then }) => {
    const { spawn } = await import("node:child_process");
    const { HookTracker } = await import("./cwdhook");
    const nonce = "a1b2c3d4";
    const secret = "5ec7e75ec7e75ec7e75ec7e75ec7e75e";
    const t = new Terminal({ allowProposedApi: true, cols, rows: 19 }); // the prompt and the hook's first line, at 40 columns, take 18 rows
    const write = (data: string | Uint8Array) => new Promise<void>((r) => t.write(data, r));
    // what a program left on the screen above the prompt stays
    await write("above 1\r\nabove 2\r\nabove 3\r\n");
    const py = spawn("python3", ["-c", PTY_NARROW, String(cols), nonce], { cwd: "/tmp" });
    const lines: string[] = [];
    let partial = "";
    const waiting: ((s: string) => void)[] = [];
    py.stdout.on("data", (d: Buffer) => {
      const parts = (partial + d.toString()).split("\n");
      partial = parts.pop()!;
      for (const p of parts) (waiting.shift() ?? ((s: string) => lines.push(s)))(p);
    });
    const next = () => new Promise<Uint8Array>((r) => {
      const take = (s: string) => r(Buffer.from(JSON.parse(s), "base64"));
      const have = lines.shift();
      if (have !== undefined) take(have);
      else waiting.push(take);
    });
    try {
      await write(await next());
      const tracker = new HookTracker(t);
      tracker.sent(hookAsk(nonce));
      py.stdin.write(JSON.stringify(hookAsk(nonce)) + "\n");
      await write(await next());
      const rows = tracker.echoRows();
      expect(rows).toBe(Math.ceil(("READY> " + hookAsk(nonce).trimEnd()).length / cols));
      py.stdin.write(JSON.stringify(hookBody(nonce, secret, rows)) + "\n");
      if (then !== cols) t.resize(then, 19); // while line two is on its way
      await write(await next());
      // the folder report came: the rows the shell erased are gone already, and nothing else goes
      tracker.reported(false);
      await write("");
      await write("");
      const b = t.buffer.active;
      const screen = Array.from({ length: b.length }, (_, i) => b.getLine(i)!.translateToString(true)).filter((l) => l);
      expect(screen).toEqual(["above 1", "above 2", "above 3", "READY> "]);
    } finally {
      py.kill();
      t.dispose();
    }
  }, 30_000);
});

// PTY_NARROW with a job in the background that prints while line two is on its way (after the
// shell's answer left, before line two arrives): a round trip of a real connection.
const PTY_LATE_OUTPUT = PTY_NARROW.replace(
  'hand(b"READY> ")\nnonce',
  'until(b"READY> ", 10)\nos.write(fd, b" (sleep 1; echo BG-OUTPUT) &\\r")\nbuf = b""\nhand(b"READY> ")\nnonce',
).replace(
  'os.write(fd, json.loads(sys.stdin.readline()).encode())\nhand(b"READY> ")',
  'body = json.loads(sys.stdin.readline())\nuntil(b"BG-OUTPUT", 5)\nos.write(fd, body.encode())\nhand(b"READY> ")',
);

describe("the hook's echo erased by the shell while a background job prints", () => {
  test("what the job printed stays and the echo goes", async () => {
    const { spawn } = await import("node:child_process");
    const { HookTracker } = await import("./cwdhook");
    expect(PTY_LATE_OUTPUT).toContain("BG-OUTPUT\", 5");
    const nonce = "a1b2c3d4";
    const t = new Terminal({ allowProposedApi: true, cols: 200, rows: 16 });
    const write = (data: string | Uint8Array) => new Promise<void>((r) => t.write(data, r));
    const py = spawn("python3", ["-c", PTY_LATE_OUTPUT, "200", nonce], { cwd: "/tmp" });
    const lines: string[] = [];
    let partial = "";
    const waiting: ((s: string) => void)[] = [];
    py.stdout.on("data", (d: Buffer) => {
      const parts = (partial + d.toString()).split("\n");
      partial = parts.pop()!;
      for (const p of parts) (waiting.shift() ?? ((s: string) => lines.push(s)))(p);
    });
    const next = () => new Promise<Uint8Array>((r) => {
      const take = (s: string) => r(Buffer.from(JSON.parse(s), "base64"));
      const have = lines.shift();
      if (have !== undefined) take(have);
      else waiting.push(take);
    });
    try {
      await write(await next());
      const tracker = new HookTracker(t);
      tracker.sent(hookAsk(nonce));
      py.stdin.write(JSON.stringify(hookAsk(nonce)) + "\n");
      await write(await next());
      py.stdin.write(JSON.stringify(hookBody(nonce, "5ec7e75ec7e75ec7e75ec7e75ec7e75e", tracker.echoRows())) + "\n");
      await write(await next());
      tracker.reported(false);
      await write("");
      await write("");
      const b = t.buffer.active;
      const screen = Array.from({ length: b.length }, (_, i) => b.getLine(i)!.translateToString(true)).filter((l) => l);
      expect(screen.filter((l) => l.includes("__zdn"))).toEqual([]);
      expect(screen).toContain("BG-OUTPUT");
    } finally {
      py.kill();
      t.dispose();
    }
  }, 30_000);
});

// bash with the person's own PROMPT_COMMAND set by `setup`, the hook put in, then one command: what
// the shell printed after it.
const PTY_ORDER = String.raw`
import os, pty, sys, time, select, json
setup, ask, body, nonce = json.loads(sys.stdin.read())
pid, fd = pty.fork()
if pid == 0:
    os.execvpe("bash", ["bash", "--norc", "--noprofile", "-i"], {"PATH": os.environ["PATH"], "PS1": "READY> ", "HOME": os.getcwd(), "TERM": "xterm"})
${PTY_UNTIL}
os.write(fd, setup.encode())
until(b"READY> ", 5)
os.write(fd, ask.encode())
until(("\x1b]133;Z;" + nonce + "\x07").encode(), 3)
os.write(fd, body.encode())
until(b"READY> ", 5)
buf = b""
os.write(fd, b"true\r")
until(b"READY> ", 5)
os.kill(pid, 9)
sys.stdout.buffer.write(buf)
`;

describe("the hook's prompt mark in bash", () => {
  test.each([
    ["a line ending in ';'", "PROMPT_COMMAND='printf \"<%s>\" pc1;'\r", ["<pc1>"]],
    ["an array", "PROMPT_COMMAND=('printf \"<%s>\" pc1' 'printf \"<%s>\" pc2')\r", ["<pc1>", "<pc2>"]],
  ])("comes after the person's own PROMPT_COMMAND, %s, which still runs", async (_n, setup, shown) => {
    await inTempFolder("order-", async (dir, fs, path) => {
      const { execFileSync } = await import("node:child_process");
      const nonce = "a1b2c3d4";
      const secret = "5ec7e75ec7e75ec7e75ec7e75ec7e75e";
      const input = JSON.stringify([setup, hookAsk(nonce), hookBody(nonce, secret), nonce]);
      const out = execFileSync("python3", ["-c", PTY_ORDER], { cwd: dir, input, timeout: 30_000 }).toString();
      const mark = out.indexOf(`\x1b]133;${promptMark(secret)}\x07`);
      expect(mark).toBeGreaterThan(-1);
      for (const s of shown) {
        expect(out.indexOf(s)).toBeGreaterThan(-1);
        expect(out.indexOf(s)).toBeLessThan(mark);
      }
      expect(out).not.toMatch(/rror|not found/);
    });
  }, 60_000);
});

// zsh with the hook in: after `typed`, the next prompt comes with text from zsh's buffer stack on
// the line; then that line is wiped and one more prompt comes. What the shell printed after `typed`.
const PTY_STACK = String.raw`
import os, pty, sys, time, select, json
ask, body, nonce, mark, typed = json.loads(sys.stdin.read())
pid, fd = pty.fork()
if pid == 0:
    os.execvpe("zsh", ["zsh", "-f", "-i"], {"PATH": os.environ["PATH"], "PS1": "READY> ", "HOME": os.getcwd(), "TERM": "xterm"})
${PTY_UNTIL}
os.write(fd, ask.encode())
until(("\x1b]133;Z;" + nonce + "\x07").encode(), 3)
os.write(fd, body.encode())
until(mark.encode(), 5)
buf = buf[buf.index(mark.encode()) + len(mark):]
until(b"READY> ", 5)
time.sleep(0.3)
for k in typed:
    os.write(fd, k.encode())
    time.sleep(0.3)
until(b"@never@", 1.5)
os.write(fd, b"\x15\r")
until(b"@never@", 1.5)
os.kill(pid, 9)
sys.stdout.buffer.write(buf)
`;

describe("zsh's buffer stack", () => {
  test.each([
    ["print -z", ["print -z 'echo left'\r"]],
    ["push-line", ["echo left", "\x1bq", "\r"]],
    ["hist_verify", ["setopt hist_verify\r", "echo left > /dev/null\r", "!!\r"]],
  ])("%s: no mark at the prompt that comes with text on its line, one at the next", async (_n, typed) => {
    await inTempFolder("stack-", async (dir, fs, path) => {
      const { execFileSync } = await import("node:child_process");
      const nonce = "a1b2c3d4";
      const secret = "5ec7e75ec7e75ec7e75ec7e75ec7e75e";
      const mark = `\x1b]133;${promptMark(secret)}\x07`;
      const input = JSON.stringify([hookAsk(nonce), hookBody(nonce, secret), nonce, mark, typed]);
      const out = execFileSync("python3", ["-c", PTY_STACK], { cwd: dir, input, timeout: 30_000 }).toString();
      const left = out.lastIndexOf("READY> echo left");
      expect(left).toBeGreaterThan(-1);
      const before = out.lastIndexOf("READY> ", left - 1);
      expect(before).toBeGreaterThan(-1);
      expect(out.slice(before, left)).not.toContain(mark);
      expect(out.slice(left)).toContain(mark);
    });
  }, 60_000);
});

describe("input queue", () => {
  test("one write at a time, in typing order; what comes meanwhile goes together; a failure does not stop it", async () => {
    const sent: string[] = [];
    const answers: { done: () => void }[] = [];
    const q = new InputQueue(
      (d) =>
        new Promise<void>((res, rej) => {
          sent.push(d);
          answers.push({ done: () => (d === "boom" ? rej(new Error("gone")) : res()) });
        }),
    );
    const answer = async () => {
      answers.shift()!.done();
      for (let i = 0; i < 3; i++) await Promise.resolve();
    };
    q.push("e");
    q.push("c");
    q.push("ho");
    expect(sent).toEqual(["e"]);
    await answer();
    expect(sent).toEqual(["e", "cho"]);
    await answer();
    q.push("boom");
    q.push(" x");
    expect(sent).toEqual(["e", "cho", "boom"]);
    await answer();
    expect(sent).toEqual(["e", "cho", "boom", " x"]);
    q.push("\r");
    await answer();
    expect(sent).toEqual(["e", "cho", "boom", " x", "\r"]);
  });

  test("held, what was pushed before still goes and what comes after waits for the release, in order", async () => {
    const sent: string[] = [];
    const answers: (() => void)[] = [];
    const q = new InputQueue((d) => new Promise<void>((res) => (sent.push(d), answers.push(res))));
    const answer = async () => {
      answers.shift()!();
      for (let i = 0; i < 3; i++) await Promise.resolve();
    };
    q.push("a");
    q.push("b");
    q.hold();
    q.push("c");
    await answer();
    expect(sent).toEqual(["a", "b"]);
    await answer();
    q.push("d");
    expect(sent).toEqual(["a", "b"]);
    q.release();
    expect(sent).toEqual(["a", "b", "cd"]);
    await answer();
    q.push("e");
    expect(sent).toEqual(["a", "b", "cd", "e"]);
  });

  // A move to another window waits for what the person typed here to be sent (`sent`), then closes
  // this pane: keys held behind the hook's first line are part of that, or they go seconds later,
  // behind what is typed in the new window meanwhile, or not at all.
  test("keys held behind the hook's first line count among those a move waits for", async () => {
    const sent: string[] = [];
    const q = new InputQueue(async (d) => void sent.push(d));
    const follow = queueFollow(q, "");
    const t = new Terminal({ allowProposedApi: true });
    follow.attach(t);
    follow.ask(hookAsk("a1b2c3d4"));
    q.push("ls\r"); // typed right behind it; then the person moves the terminal out
    let settled = false;
    const moved = q.sent().then(() => (settled = true));
    for (let i = 0; i < 5; i++) await Promise.resolve();
    // either the move waits for them, or they went
    if (settled) expect(sent.join("")).toContain("ls\r");
    follow.reset();
    await moved;
    expect(sent.join("")).toBe(hookAsk("a1b2c3d4") + "ls\r");
    t.dispose();
  });
});

describe("web links", () => {
  test.each([
    ["plain click, links on", true, {}, false],
    ["Control-click, links on", true, { ctrlKey: true }, true],
    ["Super-click, links on", true, { metaKey: true }, true],
    ["Control-click, links off", false, { ctrlKey: true }, false],
  ])("%s", (_n, on, mods, opens) => {
    const opened: string[] = [];
    const o = linkOpener(() => on, (u) => opened.push(u));
    // the add-on's callback and the handler of program-marked (OSC 8) links decide alike
    o(new MouseEvent("click", mods), "https://a.example/");
    o.handler.activate(new MouseEvent("click", mods), "https://b.example/", { start: { x: 1, y: 1 }, end: { x: 2, y: 1 } });
    expect(opened).toEqual(opens ? ["https://a.example/", "https://b.example/"] : []);
    expect(o.handler.allowNonHttpProtocols).toBe(false);
  });
});

// A server whose shells run in the C locale (no LANG sent or set): zsh's line editor then reads each
// byte of a UTF-8 name on its own. The cd line must still name the folder's exact bytes.
describe("cd into a folder with a name beyond ASCII, in a shell of the C locale", () => {
  const PTY_LOCALE = String.raw`
import os, pty, sys, time, select
shell = sys.argv[1]
argv = {"bash": ["bash", "--norc", "--noprofile", "-i"], "zsh": ["zsh", "-f", "-i"]}[shell]
pid, fd = pty.fork()
if pid == 0:
    os.execvpe(argv[0], argv, {"PATH": os.environ["PATH"], "PS1": "READY> ", "HOME": os.getcwd(), "TERM": "xterm", "LC_ALL": "C"})
` + PTY_UNTIL + String.raw`
os.write(fd, sys.stdin.buffer.read() + b"\r")
until(b"READY> ")
os.write(fd, b" pwd > where; echo ran$((6*7))\r")
until(b"ran42", 10)
`;
  test.each([
    ["bash", "café"],
    ["zsh", "café"],
    ["zsh", "日本"],
    ["zsh", "a\u009bb"], // a C1 character, as UTF-8
  ])("%s: %j", async (shell, name) => {
    await inTempFolder("cdc-", async (dir, fs, path) => {
      const { execFileSync } = await import("node:child_process");
      const target = path.join(dir, name);
      fs.mkdirSync(target);
      execFileSync("python3", ["-c", PTY_LOCALE, shell], { cwd: dir, input: Buffer.from(cdCommand(target)), timeout: 20_000 });
      expect(fs.existsSync(path.join(target, "where")) ? fs.readFileSync(path.join(target, "where"), "utf8") : "not there").toBe(target + "\n");
    });
  }, 30_000);
});

describe("cd into a hostile folder name in a real shell under a pseudo-terminal", () => {
  // Runs an interactive bash on a pseudo-terminal, types the cd line as the
  // pane would, then records where the shell ended up.
  const PTY_RUN = PTY_BASH + String.raw`
line = sys.stdin.buffer.read()
os.write(fd, line + b"\r")
until(b"READY> ")
os.write(fd, b" pwd > where\r exit\r")
until(b"@never@", 3)
os.waitpid(pid, 0)
`;

  test.each([
    ["Ctrl-U wipes the line", "x\x15touch PWNED #"],
    ["a line feed inside the name", "x\ntouch PWNED\n"],
    ["Ctrl-C cancels the line", "x\x03touch PWNED\r"],
    ["escape, backslash and quote", "a\x1b[2J\\'b\x7f\x15touch PWNED"],
  ])("%s", async (_n, name) => {
    await inTempFolder("cdq-", async (dir, fs, path) => {
      const { execFileSync } = await import("node:child_process");
      const target = path.join(dir, name);
      fs.mkdirSync(target);
      execFileSync("python3", ["-c", PTY_RUN], { cwd: dir, input: Buffer.from(cdCommand(target)), timeout: 20_000 });
      expect(fs.existsSync(path.join(dir, "PWNED"))).toBe(false);
      expect(fs.existsSync(path.join(target, "PWNED"))).toBe(false);
      expect(fs.readFileSync(path.join(target, "where"), "utf8")).toBe(target + "\n");
    });
  }, 30_000);
});

// The start folder's cd goes before any hook mark proves bash or zsh, in the form meant for any
// shell: each shell must land in the folder asked for, not in a neighbour whose name reads alike.
describe.concurrent("the start folder's cd in the form any shell reads", () => {
  const PTY_ANY = String.raw`
import os, pty, sys, time, select
shell = sys.argv[1]
argv = {"bash": ["bash", "--norc", "--noprofile", "-i"], "zsh": ["zsh", "-f", "-i"], "dash": ["dash", "-i"],
        "fish": ["fish", "--no-config", "-i", "-C", "function fish_prompt; echo -n 'READY> '; end"],
        "tcsh": ["tcsh", "-f", "-i"], "ash": ["busybox", "ash", "-i"]}[shell]
env = {"PATH": os.environ["PATH"], "PS1": "READY> ", "HOME": os.getcwd(), "TERM": "xterm"}
if len(sys.argv) > 2: env["LC_ALL"] = sys.argv[2]
pid, fd = pty.fork()
if pid == 0:
    os.execvpe(argv[0], argv, env)
if shell == "tcsh": os.write(fd, b"set prompt='READY''> '\r")
${PTY_UNTIL}
os.write(fd, sys.stdin.buffer.read() + b"\r")
until(b"READY> ", 3)
# printed only once the line ran, not where the line is echoed
os.write(fd, b" pwd > where; echo ran''42\r")
until(b"ran42", 10)
os.kill(pid, 9)
`;
  const SHELLS = ["bash", "zsh", "dash", "fish", "tcsh", "ash"];
  const NAMES = [
    ["two backslashes, beside a folder with one", "a\\\\b", "a\\b"],
    ["a backslash at the end", "x\\", "x"],
    ["a backslash before a quote", "q\\'r", "q'r"],
    ["quotes at both ends and two together", "'a''b'", "ab"],
    ["an exclamation mark, which tcsh expands even in quotes", "x!!", "x"],
    ["what a shell would expand unquoted", "$HOME `id` *{a,b}~", "a"],
  ];
  test.each(SHELLS.flatMap((s) => NAMES.map(([what, name, near]) => [s, what, name, near])))("%s: %s", async (shell, _what, name, near) => {
    await inTempFolder("cda-", async (dir, fs, path) => {
      const { execFileSync } = await import("node:child_process");
      const target = path.join(dir, name);
      fs.mkdirSync(target);
      fs.mkdirSync(path.join(dir, near));
      execFileSync("python3", ["-c", PTY_ANY, shell], { cwd: dir, input: Buffer.from(cdAnyShell(target)!), timeout: 20_000 });
      const where = (p: string) => (fs.existsSync(path.join(p, "where")) ? fs.readFileSync(path.join(p, "where"), "utf8") : "");
      expect({ target: where(target), near: where(path.join(dir, near)), start: where(dir) }).toEqual({ target: target + "\n", near: "", start: "" });
    });
  }, 30_000);

  // In a UTF-8 locale too: fish drops from what is typed the characters it keeps for its own use,
  // and tcsh a C1 control; a line that names such a folder is none (none typed), never a neighbour.
  test.each([
    ["fish", "a private character fish takes for a byte", "a\uf6ffb", "ab"],
    ["fish", "a noncharacter fish keeps for itself", "a\ufdd7b", "ab"],
    ["tcsh", "a C1 control", "a\u0085b", "ab"],
  ])("%s, UTF-8: %s", async (shell, _what, name, near) => {
    await inTempFolder("cdu-", async (dir, fs, path) => {
      const { execFileSync } = await import("node:child_process");
      const target = path.join(dir, name);
      fs.mkdirSync(target);
      fs.mkdirSync(path.join(dir, near));
      const line = cdAnyShell(target);
      if (line !== undefined) execFileSync("python3", ["-c", PTY_ANY, shell, "C.UTF-8"], { cwd: dir, input: Buffer.from(line), timeout: 20_000 });
      const where = (p: string) => (fs.existsSync(path.join(p, "where")) ? fs.readFileSync(path.join(p, "where"), "utf8") : "");
      expect({ target: where(target), near: where(path.join(dir, near)) }).toEqual({ target: line === undefined ? "" : target + "\n", near: "" });
    });
  }, 30_000);

  // $'…' is bash's and zsh's only, and the character itself would reach the line editor as a key:
  // there is no line to type.
  test.each(["/srv/x\ty", "/srv/a\x15b", "/srv/\x7f", "/srv/a\u{10FFFF}"])("no line for %j", (name) => {
    expect(cdAnyShell(name)).toBeUndefined();
  });
});
