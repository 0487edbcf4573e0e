import { describe, expect, test } from "vitest";
import { OutputPainter, isDarkBackground } from "./painter";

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

  test("a prompt after a chunk that ended mid-line is not painted", () => {
    expect(run(["x ", "me@h:/$ "], { highlight: false })).toBe("x me@h:/$ ");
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
