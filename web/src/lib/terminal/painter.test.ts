import { describe, expect, test } from "vitest";
import { DARK_PALETTE, OutputPainter, RULES, highlight, ipv6Acceptable, isDarkBackground } from "./painter";

const ESC = "\x1b";
const RED = `${ESC}[38;2;255;107;107m`; // error, dark palette
const IP = `${ESC}[38;2;255;121;198m`;
const OK = `${ESC}[38;2;95;215;135m`;
const END = `${ESC}[39m`;
const WHO = `${ESC}[1;38;2;95;215;135m`;
const PATH = `${ESC}[1;38;2;108;182;255m`;
const BOLD_END = `${ESC}[22;39m`;

function painter(opts: { highlight?: boolean; prompt?: boolean; dark?: boolean } = {}) {
  return new OutputPainter({
    highlight: () => opts.highlight ?? true,
    prompt: () => opts.prompt ?? true,
    dark: () => opts.dark ?? true,
  });
}

const run = (chunks: (string | Uint8Array)[], opts = {}) => {
  const p = painter(opts);
  return chunks.map((c) => p.paint(c)).join("");
};

describe("highlighting", () => {
  test.each([
    ["status words", "build failed ok\n", `build ${RED}failed${END} ${OK}ok${END}\n`],
    ["a status word inside a hyphenated name is part of the name", "local-ok no-error --debug ok\n", `local-ok no-error --debug ${OK}ok${END}\n`],
    ["an IPv4 with prefix is coloured whole", "net 10.0.0.1/24\n", `net ${IP}10.0.0.1/24${END}\n`],
    ["an IPv4 with port is coloured whole", "at 10.0.0.1:8080 x", `at ${IP}10.0.0.1:8080${END} x`],
    ["256.1.1.1 is no address", "256.1.1.1\n", "256.1.1.1\n"],
    ["a time of day is no IPv6 address", "at 12:34:56\n", "at 12:34:56\n"],
    ["fe80::1 is an IPv6 address", "via fe80::1 now", `via ${IP}fe80::1${END} now`],
    ["two :: make no address", "a 1::2::3 b", "a 1::2::3 b"],
    ["a link wins over the words inside it", "see https://x.example/error.", `see ${ESC}[38;2;108;182;255mhttps://x.example/error${END}.`],
  ])("%s", (_n, input, want) => {
    expect(run([input], { prompt: false })).toBe(want);
  });

  test("coloured program output is left alone until the colour is reset", () => {
    const input = `${ESC}[01;34merror${ESC}[0m error`;
    expect(run([input], { prompt: false })).toBe(`${ESC}[01;34merror${ESC}[0m ${RED}error${END}`);
  });

  test.each([
    ["default foreground ends a colour", `${ESC}[31mfailed${ESC}[39m failed`, `${ESC}[31mfailed${ESC}[39m ${RED}failed${END}`],
    ["38;5;n skips its colour index", `${ESC}[38;5;1;0mfailed`, `${ESC}[38;5;1;0m${RED}failed${END}`],
    ["inverse stops painting", `${ESC}[7mfailed${ESC}[27m failed`, `${ESC}[7mfailed${ESC}[27m ${RED}failed${END}`],
    ["background colour stops painting", `${ESC}[41mfailed${ESC}[49m failed`, `${ESC}[41mfailed${ESC}[49m ${RED}failed${END}`],
    ["an empty SGR resets", `${ESC}[31mfailed${ESC}[m failed`, `${ESC}[31mfailed${ESC}[m ${RED}failed${END}`],
    ["an empty parameter is 0", `${ESC}[31mfailed${ESC}[1;;1m failed`, `${ESC}[31mfailed${ESC}[1;;1m ${RED}failed${END}`],
    ["38:2 with colons skips its components", `${ESC}[38:2:1:2:0mfailed`, `${ESC}[38:2:1:2:0mfailed`],
    ["38;2 skips r, g and b", `${ESC}[31m${ESC}[0;38;2;0;0;0;39m failed`, `${ESC}[31m${ESC}[0;38;2;0;0;0;39m ${RED}failed${END}`],
    ["a private m sequence changes nothing", `${ESC}[31m${ESC}[>4;0m failed`, `${ESC}[31m${ESC}[>4;0m failed`],
  ])("%s", (_n, input, want) => {
    expect(run([input], { prompt: false })).toBe(want);
  });

  test("nothing is painted on the alternate screen", () => {
    const input = `${ESC}[?1049herror${ESC}[?1049l error`;
    expect(run([input], { prompt: false })).toBe(`${ESC}[?1049herror${ESC}[?1049l ${RED}error${END}`);
  });

  test("an escape sequence split between chunks is completed by the next chunk", () => {
    expect(run([`${ESC}[3`, "1mfailed", `${ESC}[0m failed`], { prompt: false })).toBe(
      `${ESC}[31mfailed${ESC}[0m ${RED}failed${END}`,
    );
  });

  test("an OSC left open past 4096 characters passes unpainted", () => {
    const open = `${ESC}]0;` + "x".repeat(5000) + " error";
    expect(run([open], { prompt: false })).toBe(open);
  });

  test("a character split between byte chunks is decoded whole", () => {
    const bytes = new TextEncoder().encode("é failed");
    expect(run([bytes.slice(0, 1), bytes.slice(1)], { prompt: false })).toBe(`é ${RED}failed${END}`);
  });

  test("highlighting off passes text through", () => {
    expect(run(["failed 10.0.0.1\n"], { highlight: false, prompt: false })).toBe("failed 10.0.0.1\n");
  });

  test("a light background takes the light palette", () => {
    expect(run(["failed"], { dark: false, prompt: false })).toBe(`${ESC}[38;2;198;40;40mfailed${END}`);
  });
});

// What one alternation of every rule paints: the leftmost match, and at the
// same start the rule listed first. The fast scanners must agree with it.
const ALTERNATION = new RegExp(RULES.map((r) => `(${r.re})`).join("|"), "gi");

function slowIpv6Acceptable(m: string): boolean {
  const addr = m.split("/")[0];
  if (!/[0-9A-Fa-f]/.test(addr)) return false;
  const doubles = addr.split("::").length - 1;
  if (doubles > 1) return false;
  const colons = (addr.match(/:/g) ?? []).length;
  return doubles === 1 ? colons >= 2 : colons === 7;
}

function alternationHighlight(text: string): string {
  return text.replace(ALTERNATION, (...args: unknown[]) => {
    const match = args[0] as string;
    const i = RULES.findIndex((_r, k) => args[k + 1] !== undefined);
    if (RULES[i].kind === "ipv6" && !slowIpv6Acceptable(match)) return match;
    const at = args[RULES.length + 1] as number;
    if (!["link", "ipv4", "ipv6"].includes(RULES[i].kind) && (text[at - 1] === "-" || text[at + match.length] === "-")) return match;
    const c = DARK_PALETTE[RULES[i].colour];
    return `${ESC}[38;2;${c[0]};${c[1]};${c[2]}m${match}${END}`;
  });
}

const TOKENS = [
  "10.0.0.1", "10.0.0.1/24", "10.0.0.1:8080", "10.0.0.1/33", "256.1.1.1", "1.2.3.4.5", "01.2.3.4", "1.2.3", "1234.1.1.1",
  "a10.0.0.1", "10.0.0.1a", "10.0.0.1.", "192.168.001.1", "0.0.0.0:65535",
  "fe80::1", "::1", "::", ":::", "1::2::3", "2001:db8:0:0:0:0:0:1", "2001:DB8::/32", "ff02::1/128", "12345::1", "x::1",
  "fe80::1%eth0", "[::1]:22", "abcd::ef01:", "1:2:3:4:5:6:7:8:9", "10:00:00", "12:34", "a:b:c", "::ffff:10.0.0.1",
  "https://10.0.0.1:8080/x", "HTTP://Example.com/Error.", "ssh://user@host:22/", "ftp://a", "sftp://x.y/z(1)", "xhttp://a.b",
  "error", "ERRORS", "Failed", "failures", "timed out", "timeout", "not found", "not running", "Not Enabled", "not ok",
  "no such file or directory", "warn", "Warnings", "ok", "OK", "okay", "inactive", "active", "up to date", "restart required",
  "info", "debug", "Notice", "Accepted", "user@1000.service", "sshd[4242]:", "port", "_ok", "ok_", "é", "\u212a", "\u0130",
  "déjà", "errorok", "fail", "dead",
  "http://a.b/c?x=1&y=2!", "https://x.y/(z)", "ssh://h\u00a0x", "http://", "http://.", "http://a.", "sftp://a:b", "HTTPS://A.B/",
  "ftp://a\u2003b", "xftp://a", "_http://a", "http://a\u3000", "https://é.fr/é", "ssh://[::1]:22", "http://a,b;c", "https:///x",
  "not  found", "timed\tout", "up to dates", "Not Found", "NO SUCH FILE OR DIRECTORY", "successfully", "warnings", "corrupted",
];
const SEPARATORS = ["", " ", " ", ".", ",", ":", "/", "\t", "\r\n", "\n", "(", ")", "-", "_", "'", '"', "::", "1", "a"];

// Deterministic pseudo-random lines built from the tokens above.
function corpus(count: number, seed: number): string[] {
  let x = seed;
  const next = (n: number) => {
    x = (Math.imul(x, 1103515245) + 12345) >>> 0;
    return (x >>> 8) % n;
  };
  const lines: string[] = [];
  for (let i = 0; i < count; i++) {
    let line = SEPARATORS[next(SEPARATORS.length)];
    const words = 1 + next(8);
    for (let w = 0; w < words; w++) line += TOKENS[next(TOKENS.length)] + SEPARATORS[next(SEPARATORS.length)];
    lines.push(line);
  }
  return lines;
}

describe("highlighting agrees with one alternation of all rules", () => {
  test.each([
    ["an address at each edge", "10.0.0.1 x 10.0.0.2"],
    ["an IPv6 address at each edge", "fe80::1 x ::1"],
    ["a time of day passed over before an address", "10:00:00 2001:db8::1 12:00"],
    ["a rejected candidate hides an address inside it", "1::2::3:10.0.0.1"],
    ["an address inside a link", "at https://10.0.0.1:8080/ok now 10.0.0.1"],
    ["words that overlap", "not running inactive not active timed out timeout"],
    ["mixed case", "FAILED Ok WaRnInG Https://X.Y INFO"],
    ["letters whose case maps onto ASCII", "o\u212a \u0130nfo error"],
    ["status words inside hyphenated names", "local-ok no-error ok- -info error not-found - ok -"],
    ["a typical log line", "Dec 13 10:00:00 host sshd[4242]: Accepted publickey for deploy from 10.0.0.7 port 50022 ssh2\r\n"],
  ])("%s", (_n, text) => {
    expect(highlight(text, DARK_PALETTE)).toBe(alternationHighlight(text));
  });

  test("on generated lines", () => {
    for (const line of corpus(3000, 7)) expect(highlight(line, DARK_PALETTE), JSON.stringify(line)).toBe(alternationHighlight(line));
  });

  test("on random characters", () => {
    const alphabet = "aeiknorstufdlcgpwhyxAEOKNT019:./_- \t\n'\"<>()[]{},;!?@\u00a0\u2028\u017f\u212a\u00e9";
    const words = ["http", "https", "ftp", "ssh", "sftp", "://", "error", "not ", "ok", "info", "10.0.", "fe80::", "::", "timed out"];
    let x = 5;
    const next = (n: number) => {
      x = (Math.imul(x, 1103515245) + 12345) >>> 0;
      return (x >>> 8) % n;
    };
    for (let i = 0; i < 3000; i++) {
      let line = "";
      for (let k = 1 + next(40); k > 0; k--) line += next(3) ? alphabet[next(alphabet.length)] : words[next(words.length)];
      expect(highlight(line, DARK_PALETTE), JSON.stringify(line)).toBe(alternationHighlight(line));
    }
  });

  test("every character inside a link, at its end and around a word", () => {
    for (let c = 0; c < 0x3100; c++) {
      const ch = String.fromCharCode(c);
      const line = `http://a${ch}b${ch} ${ch}error${ch}ok`;
      expect(highlight(line, DARK_PALETTE), JSON.stringify(line)).toBe(alternationHighlight(line));
    }
    const line = "ssh://a\ufeffb\ufeff";
    expect(highlight(line, DARK_PALETTE)).toBe(alternationHighlight(line));
  });

  test("through the painter, with lines holding @ but no prompt", () => {
    const text = corpus(400, 11).join("\r\n");
    expect(run([text])).toBe(alternationHighlight(text));
  });

  test("the IPv6 check agrees with splitting the text", () => {
    const cases = ["fe80::1", "::", ":::", "::::", "1::2::3", "1:2:3:4:5:6:7:8", "1:2:3:4:5:6:7", "10:00:00", "::/64", "1::/x::", "g::1", ""];
    for (const m of [...cases, ...TOKENS]) expect(ipv6Acceptable(m), m).toBe(slowIpv6Acceptable(m));
  });
});

describe("prompt colouring", () => {
  test.each([
    ["user@host:path$ at line start", "me@web1:~/src$ ls", `${WHO}me@web1${BOLD_END}:${PATH}~/src${BOLD_END}$ ls`],
    ["bracketed form", "[root@db /etc]# ", `[${WHO}root@db${BOLD_END} ${PATH}/etc${BOLD_END}]# `],
    ["space and % form", "me@mac ~/x % ", `${WHO}me@mac${BOLD_END} ${PATH}~/x${BOLD_END} % `],
    ["not in the middle of a line", "echo me@web1:~$ x", "echo me@web1:~$ x"],
    ["after a line feed", "ok\nme@h:/$ ", `ok\n${WHO}me@h${BOLD_END}:${PATH}/${BOLD_END}$ `],
  ])("%s", (_n, input, want) => {
    expect(run([input], { highlight: false })).toBe(want);
  });

  test.each([
    [
      "words and addresses on the lines around a prompt",
      "ok\nme@h:/$ ping 10.0.0.1\r\nfailed",
      `${OK}ok${END}\n${WHO}me@h${BOLD_END}:${PATH}/${BOLD_END}$ ping ${IP}10.0.0.1${END}\r\n${RED}failed${END}`,
    ],
    ["an address right after the prompt", "[root@db /etc]#10.0.0.1 ok", `[${WHO}root@db${BOLD_END} ${PATH}/etc${BOLD_END}]#${IP}10.0.0.1${END} ${OK}ok${END}`],
    [
      "prompts after a bare carriage return and a run of line ends",
      "x\rme@h:/$ \r\n\r\nme@h:~$ ok",
      `x\r${WHO}me@h${BOLD_END}:${PATH}/${BOLD_END}$ \r\n\r\n${WHO}me@h${BOLD_END}:${PATH}~${BOLD_END}$ ${OK}ok${END}`,
    ],
    ["an address mid-line is no prompt", "ok me@h:/$ x", `${OK}ok${END} me@h:/$ x`],
  ])("with highlighting: %s", (_n, input, want) => {
    expect(run([input])).toBe(want);
  });

  test("a prompt after a chunk that ended mid-line is not painted", () => {
    expect(run(["x ", "me@h:/$ "], { highlight: false })).toBe("x me@h:/$ ");
  });

  test.each(["\r", "\n"])("a chunk ending in %j leaves the next at a line start", (end) => {
    expect(run(["x" + end, "me@h:/$ "], { highlight: false })).toBe(`x${end}${WHO}me@h${BOLD_END}:${PATH}/${BOLD_END}$ `);
  });

  test("a prompt at the start of the next chunk after a line end is painted", () => {
    expect(run(["x\r\n", "me@h:/$ "], { highlight: false })).toBe(`x\r\n${WHO}me@h${BOLD_END}:${PATH}/${BOLD_END}$ `);
  });
});

describe("dark test", () => {
  test.each([
    ["#000000", true],
    ["#fff", false],
    ["#fdf6e3", false],
    ["#282a36", true],
    ["not a colour", true],
    [undefined, true],
  ])("%s dark: %s", (c, want) => {
    expect(isDarkBackground(c)).toBe(want);
  });
});

describe("painting at chunk boundaries", () => {
  // Output may be dropped only while what the widget was given ends outside any sequence, on the
  // normal screen without margins. The start of a sequence held back until the rest comes has not
  // been given to it yet.
  test("at rest: a sequence cut between chunks does not count, an open one, the alternate screen and margins do", () => {
    for (const [chunks, rest] of [
      [["abc\r\n"], true],
      [["abc\r\n" + ESC + "[3"], true], // held back
      [["abc\r\n" + ESC + "[3", "1mred" + ESC + "[0m\r\n"], true],
      [[ESC + "]0;" + "t".repeat(5000)], false], // too long to hold back: passed on unfinished
      [[ESC + "[?1049h"], false],
      [[ESC + "[?1049h", ESC + "[?1049l"], true],
      [[ESC + "[2;10r"], false],
      [[ESC + "[2;10r", ESC + "[r"], true],
    ] as const) {
      const p = painter();
      for (const c of chunks) p.paint(c);
      expect.soft(p.atRest(), JSON.stringify(chunks).slice(0, 60)).toBe(rest);
    }
  });

  // Whatever the cuts, the painter only adds colour around what it is given: with its own
  // sequences taken out, the output is the input, every byte in order (a match cut in two stays
  // uncoloured, it is not lost).
  test("cut anywhere, nothing is lost, doubled or reordered", () => {
    const lines = corpus(300, 5);
    lines.splice(40, 0, "me@box:~/src$ ls", `${ESC}[31mred 10.0.0.1 error${ESC}[0m after`, "é日本 ok https://x.example/a?b=1");
    const bytes = new TextEncoder().encode(lines.join("\r\n") + "\r\n");
    const own = new RegExp(`${ESC}\\[(?:1;)?38;2;\\d+;\\d+;\\d+m|${ESC}\\[(?:22;)?39m`, "g");
    let seed = 3;
    for (let round = 0; round < 20; round++) {
      const p = painter();
      let out = "";
      for (let at = 0; at < bytes.length; ) {
        seed = (seed * 1103515245 + 12345) >>> 0;
        const n = 1 + (seed % (round < 10 ? 9 : 700));
        out += p.paint(bytes.subarray(at, at + n));
        at += n;
      }
      expect(out.replace(own, "")).toBe(new TextDecoder().decode(bytes));
    }
  });
});
