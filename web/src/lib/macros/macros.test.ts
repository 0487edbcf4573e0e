import { describe, expect, test } from "vitest";
import { cleanRecording, macroDelay, playSteps, stripEscapes } from "./macros";

describe("recording cleaned into a draft", () => {
  test.each<[string, string, string[]]>([
    ["l s x DEL Enter", "lsx\x7f\r", ["ls"]],
    ["backspace as BS", "pwdd\x08\r", ["pwd"]],
    ["arrow keys, normal mode", "ls\x1b[A\x1b[B\x1b[C\x1b[D -l\r", ["ls -l"]],
    ["arrow keys, application mode", "ls\x1bOA\x1bOB\x1bOC\x1bOD -l\r", ["ls -l"]],
    ["Home/End/Delete/F5 and modified arrows", "a\x1b[H\x1b[F\x1b[3~\x1b[15~\x1b[1;5Cb\r", ["ab"]],
    ["OSC reply ended by ST", "x\x1b]11;rgb:0000/0000/0000\x1b\\y\r", ["xy"]],
    ["OSC reply ended by BEL", "x\x1b]10;rgb:ffff/ffff/ffff\x07y\r", ["xy"]],
    ["DCS reply", "x\x1bP1$r0m\x1b\\y\r", ["xy"]],
    ["device attributes and cursor position", "\x1b[?1;2c\x1b[>0;276;0c\x1b[12;40Rok\r", ["ok"]],
    ["SGR and X10 mouse reports", "\x1b[<0;12;4M\x1b[<0;12;4m\x1b[M #$top\r", ["top"]],
    ["bracketed paste markers", "\x1b[200~echo hi\x1b[201~\r", ["echo hi"]],
    ["Alt chords and focus reports", "\x1bb\x1bf\x1b[I\x1b[Ocd /\r", ["cd /"]],
    ["8-bit CSI and SS3", "a\x9b1;2Hb\x8fPc\r", ["abc"]],
    ["CR LF, blank lines and a last unfinished line", "one\r\n\r\n  \rtwo", ["one", "two"]],
    ["tabs and other control characters go", "l\ts\x03\x04\r", ["ls"]],
    ["a lone escape at the end", "ls\x1b", ["ls"]],
  ])("%s", (_n, input, lines) => {
    expect(cleanRecording(input)).toEqual(lines);
  });

  test("stripping leaves plain text alone", () => {
    expect(stripEscapes("plain [text] with O and ]")).toBe("plain [text] with O and ]");
  });
});

describe("playback", () => {
  test("non-blank lines with CR, a pause after each (also the last)", async () => {
    const log: string[] = [];
    await playSteps("a\n\n b\n", 200, (t) => log.push(`w:${t}`), async (ms) => void log.push(`s:${ms}`));
    expect(log).toEqual(["w:a\r", "s:200", "w: b\r", "s:200"]);
  });

  test.each([
    [{}, 150],
    [{ delay_ms: 0 }, 0],
    [{ delay_ms: 40 }, 40],
    [{ delay_ms: "x" }, 150],
    [{ delay_ms: -1 }, 150],
  ])("delay of %j is %i", (m, d) => expect(macroDelay(m)).toBe(d));
});
