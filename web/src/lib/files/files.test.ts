// The file panel's pure rules: kinds of files, sorting, selection, bookmarks, the octal field.
import { afterEach, describe, expect, test } from "vitest";
import { fileKind, type Entry } from "./kinds";
import {
  BOOKMARKS_KEPT,
  childPath,
  clickSelect,
  crumbs,
  headerSort,
  loadBookmarks,
  modeText,
  octalField,
  shownName,
  parentPath,
  parseOctal,
  percentOf,
  permsPreview,
  rowWindow,
  sizeText,
  startMode,
  toggleBookmark,
  visibleRows,
  type Selection,
  type SortState,
} from "./browse";

const file = (name: string, more: Partial<Entry> = {}): Entry => ({ name, kind: "file", perms: "rw-r--r--", ...more });

afterEach(() => localStorage.clear());

describe("fileKind", () => {
  test.each([
    ["syslog.2", "log"],
    ["app.log.3.gz", "log"],
    ["app.log.1", "log"],
    ["messages.4", "log"],
    ["syslog", "log"],
    [".bash_history", "log"],
    [".bashrc", "config"],
    ["backup.tar.gz", "archive"],
    ["x.ts", "code"],
    ["x.key", "key"],
    ["Dockerfile", "config"],
    ["Makefile", "code"],
    ["authorized_keys", "key"],
    ["README", "text"],
    ["photo.JPG", "image"],
    ["notes.txt", "text"],
    ["version.2", "file"],
    ["data", "file"],
  ])("%s is %s", (name, kind) => expect(fileKind(file(name))).toBe(kind));

  test("folders, links and programs", () => {
    expect(fileKind(null)).toBe("file");
    expect(fileKind({ name: "etc", kind: "dir" })).toBe("folder");
    expect(fileKind({ name: "www", kind: "dir", is_link: true })).toBe("folder-link");
    expect(fileKind(file("a.txt", { is_link: true }))).toBe("link");
    expect(fileKind(file("run", { perms: "-rwxr-xr-x" }))).toBe("program");
    expect(fileKind(file("run.sh", { perms: "-rwxr-xr-x" }))).toBe("script");
  });
});

describe("the octal field of the permissions dialog", () => {
  test.each([
    // typed, starting mode, value after, preview
    ["755", 0o644, 0o755, "-rwxr-xr-x"],
    ["4755", 0o644, 0o4755, "-rwsr-xr-x"],
    ["0644", 0o4755, 0o644, "-rw-r--r--"],
    ["700", 0o4755, 0o4700, "-rws------"],
    ["8", 0o644, 0o644, "-rw-r--r--"],
    ["12", 0o644, 0o644, "-rw-r--r--"],
    ["77777", 0o644, 0o644, "-rw-r--r--"],
    ["1777", 0o755, 0o1777, "-rwxrwxrwt"],
  ])("%s over %o gives %o", (typed, start, value, preview) => {
    const v = parseOctal(typed, start);
    expect(v).toBe(value);
    expect(permsPreview(v, false)).toBe(preview);
  });

  test("applying without a change keeps setuid, setgid and sticky", () => {
    const v = startMode(0o100000 | 0o6755);
    expect(v).toBe(0o6755);
    expect(octalField(v)).toBe("6755");
    expect(octalField(startMode(0o40755))).toBe("755");
    expect(permsPreview(0o2745, true)).toBe("drwxr-Sr-x");
    expect(modeText(0o100644)).toBe("644");
  });
});

describe("names that are not UTF-8", () => {
  test("each carried byte shows as \\xHH, so a byte and its U+FFFD look-alike read apart", () => {
    expect(shownName("a\u{10FFFF}")).toBe("a\\xFF");
    expect(shownName("a\uFFFD")).toBe("a\uFFFD");
    expect(shownName("\u{10FF80}\u{10FF00}b\u{10FEFF}")).toBe("\\x80\\x00b\u{10FEFF}");
  });
  test.each([
    ["notes.txt", "notes.txt"],
    [" notes.txt", "␣notes.txt"],
    ["notes.txt  ", "notes.txt␣␣"],
    ["my notes", "my notes"],
    ["\tx\u00a0", "\\x09x\\u00A0"],
    ["x\u3000", "x\\u3000"],
    ["  ", "␣␣"],
  ])("white space at the ends of %j shows", (name, shown) => {
    expect(shownName(name)).toBe(shown);
  });
});

// A name that reorders or hides its own characters would show as another (a folder reported by a
// program and offered with Go there, a host named by a report, a listing's entry).
describe("names with characters that do not show as themselves", () => {
  test.each([
    ["/srv/\u202Edorp", "/srv/prod", "/srv/\\u202Edorp"], // right-to-left override: shows as /srv/prod
    ["/srv/pr\u200Bod", "/srv/prod", "/srv/pr\\u200Bod"], // zero width space
    ["/srv/\u2066prod\u2069", "/srv/prod", "/srv/\\u2066prod\\u2069"], // isolate
    ["/srv/pro\u00ADd", "/srv/prod", "/srv/pro\\u00ADd"], // soft hyphen
    ["my\u00a0notes", "my notes", "my\\u00A0notes"], // a space that is not one
    ["a\u2028b", "a b", "a\\u2028b"], // line separator
    ["a\x1b[31mb", "a[31mb", "a\\x1B[31mb"], // a control
  ])("%j does not show as %j", (name, _alike, shown) => {
    expect(shownName(name)).toBe(shown);
  });

  // Characters outside the control and format classes that a page still shows as nothing: a
  // combining grapheme joiner, a variation selector, fillers of the Hangul and Braille blocks.
  test.each([
    ["/srv/pro\u034Fd", "/srv/prod"],
    ["/srv/prod\uFE0F", "/srv/prod"],
    ["/srv/prod\u{E0100}", "/srv/prod"],
    ["/srv/prod\u3164", "/srv/prod"],
    ["/srv/prod\u115F", "/srv/prod"],
    ["/srv/prod\u2800", "/srv/prod"],
    ["/srv/prod\uFFA0", "/srv/prod"],
  ])("%j reaches the page marked, never as a look-alike of %j", (name) => {
    expect([...shownName(name)].filter((ch) => /[\u034F\uFE00-\uFE0F\u{E0100}-\u{E01EF}\u3164\u115F\u1160\u2800\uFFA0]/u.test(ch))).toEqual([]);
  });

  // The marks themselves are characters a name may hold: written out in a name, they must not
  // read as the byte or character they stand for.
  test.each([
    ["a\\xFF", "a\u{10FFFF}"], // typed backslash, x, F, F / the byte 0xFF
    ["/srv/\\u202Edorp", "/srv/\u202Edorp"], // typed / the override itself
    ["\\x09x", "\tx"],
    ["\u2423notes", " notes"], // an open-box character / a leading space
  ])("the name %j and the name %j read apart", (a, b) => {
    expect(shownName(a)).not.toBe(shownName(b));
  });
  // What is shown reads back as one name only: each mark stands for exactly one character or
  // carried byte, and a "\u" mark is as long as the code of a character shown marked.
  const readBack = (shown: string) =>
    shown.replace(/\\(\\|x[0-9A-F]{2}|u[0-9A-F]{4,6})|␣/g, (m, code: string | undefined) => {
      if (m === "␣") return " ";
      if (code === "\\") return "\\";
      if (code!.startsWith("x")) {
        const n = parseInt(code!.slice(1), 16);
        return String.fromCodePoint(n < 0x80 ? n : 0x10ff00 + n);
      }
      // the one code whose character is shown as it; the digits after it are the name's own text
      const at = (len: number) => parseInt(code!.slice(1, 1 + len), 16);
      const reads = [4, 5, 6].filter((len) => len < code!.length && at(len) <= 0x10ffff && shownName(String.fromCodePoint(at(len))) === "\\u" + code!.slice(1, 1 + len));
      if (reads.length !== 1) throw new Error(`${m} reads as ${reads.length} characters`);
      return String.fromCodePoint(at(reads[0])) + code!.slice(1 + reads[0]);
    });
  test.each([
    ["a\\xFF"], ["a\u{10FFFF}"], ["\\"], ["a\\\\b"], ["\\u2423"], ["\u2423"], [" \u2423 "], ["a \u2423b"], ["\t\\x09 "],
    ["/srv/\u200Bd"], ["/srv/\u202E1F"], ["x\u{E0001}1"], ["\u{E0001}"], ["a\u00AD"], ["a\u{10FFAD}"], ["\u{10FF80}\\x80"],
  ])("%j reads back from what is shown", (name) => {
    expect(readBack(shownName(name))).toBe(name);
  });
  test("such a character and a carried byte of the same number read apart", () => {
    expect(shownName("a\u00AD")).toBe("a\\u00AD");
    expect(shownName("a\u{10FFAD}")).toBe("a\\xAD");
    expect(shownName("a\u00A0")).not.toBe(shownName("a\u{10FFA0}"));
  });
});

describe("bookmarks", () => {
  test("the 31st drops the oldest and the list is stored at once", () => {
    let list: string[] = [];
    for (let i = 1; i <= BOOKMARKS_KEPT + 1; i++) list = toggleBookmark("s1", list, `/d${i}`);
    expect(list.length).toBe(30);
    expect(list[0]).toBe("/d2");
    expect(list[29]).toBe("/d31");
    expect(loadBookmarks("s1")).toEqual(list);
    list = toggleBookmark("s1", list, "/d5");
    expect(loadBookmarks("s1")).not.toContain("/d5");
    expect(loadBookmarks("other")).toEqual([]);
  });

  test("unreadable or odd lists count as empty, non-texts are dropped", () => {
    localStorage.setItem("sftpBm:default", "{not json");
    expect(loadBookmarks(null)).toEqual([]);
    localStorage.setItem("sftpBm:default", JSON.stringify(["/a", 3, null, "/b"]));
    expect(loadBookmarks("")).toEqual(["/a", "/b"]);
  });
});

describe("sorting", () => {
  const entries: Entry[] = [
    file("b10.txt", { size: 5, mtime: 30 }),
    file("B2.txt", { size: 500, mtime: 10 }),
    { name: "zdir", kind: "dir", size: 4096 },
    file("a1.txt", { mtime: 20 }),
    { name: "adir", kind: "dir", size: 4096 },
    file(".hidden", { size: 9999 }),
  ];
  const names = (sort: SortState, hidden = false, filter = "") =>
    visibleRows(entries, { hidden, filter, sort }).map((e) => e.name);

  test("folders first, natural names, hidden only when asked", () => {
    expect(names({ column: "name", asc: true })).toEqual(["adir", "zdir", "a1.txt", "B2.txt", "b10.txt"]);
    expect(names({ column: "name", asc: false })).toEqual(["zdir", "adir", "b10.txt", "B2.txt", "a1.txt"]);
    expect(names({ column: "name", asc: true }, true)[2]).toBe(".hidden");
    expect(names({ column: "name", asc: true }, false, "  B1 ")).toEqual(["b10.txt"]);
  });

  test("by size the largest file comes first after the folders; missing counts 0", () => {
    const s = headerSort({ column: "name", asc: true }, "size");
    expect(s).toEqual({ column: "size", asc: false });
    expect(names(s).slice(2)).toEqual(["B2.txt", "b10.txt", "a1.txt"]);
    expect(names(s).slice(0, 2).sort()).toEqual(["adir", "zdir"]);
    expect(names({ column: "date", asc: false }).slice(2)).toEqual(["b10.txt", "a1.txt", "B2.txt"]);
  });

  test("clicking Name twice sorts descending", () => {
    let s = headerSort({ column: "size", asc: false }, "name");
    expect(s).toEqual({ column: "name", asc: true });
    s = headerSort(s, "name");
    expect(s).toEqual({ column: "name", asc: false });
  });
});

describe("selection", () => {
  const visible = ["a", "b", "c", "d", "e"];
  const none: Selection = { names: new Set(), anchor: null };
  const click = (s: Selection, name: string, shift = false, toggle = false) => clickSelect(s, visible, name, { shift, toggle });
  const list = (s: Selection) => [...s.names].sort();

  test("plain, Control and Shift clicks with an anchor", () => {
    let s = click(none, "b");
    expect(list(s)).toEqual(["b"]);
    s = click(s, "d", true);
    expect(list(s)).toEqual(["b", "c", "d"]);
    expect(s.anchor).toBe("b");
    s = click(s, "a", false, true);
    expect(list(s)).toEqual(["a", "b", "c", "d"]);
    expect(s.anchor).toBe("a");
    s = click(s, "c", false, true);
    expect(list(s)).toEqual(["a", "b", "d"]);
    s = click(s, "e", true);
    expect(list(s)).toEqual(["c", "d", "e"]);
  });

  test("Shift after the anchor was filtered away selects only the clicked row", () => {
    const s = clickSelect({ names: new Set(["x"]), anchor: "x" }, visible, "c", { shift: true, toggle: false });
    expect(list(s)).toEqual(["c"]);
    expect(s.anchor).toBe("c");
  });
});

test("paths, sizes, percentages and the drawn window of a long list", () => {
  expect(childPath("/", "etc")).toBe("/etc");
  expect(childPath("/etc", "ssh")).toBe("/etc/ssh");
  expect(parentPath("/etc/ssh/")).toBe("/etc");
  expect(parentPath("/etc")).toBe("/");
  expect(parentPath("/")).toBe("/");
  expect(crumbs("/var/log").map((c) => c.path)).toEqual(["/", "/var", "/var/log"]);
  expect([sizeText(1023), sizeText(1536), sizeText(10 * 1024 * 1024), sizeText(3 * 1024 ** 5)]).toEqual(["1023 B", "1.5 KB", "10 MB", "3072 TB"]);
  expect(percentOf({ done: 5, total: 0, state: "running" })).toBeNull();
  expect(percentOf({ done: 3, total: 2, state: "running" })).toBe(100);
  expect(percentOf({ done: 0, total: 0, state: "done" })).toBe(100);
  const w = rowWindow(10_000, 26, 26 * 5000, 520);
  expect(w.end - w.start).toBeLessThan(60);
  expect(w.start).toBeLessThanOrEqual(5000);
  expect(w.end).toBeGreaterThan(5020);
});
