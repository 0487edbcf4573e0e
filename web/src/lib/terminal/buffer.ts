// Reading a terminal widget's buffer.
import type { Terminal } from "@xterm/xterm";

// The whole buffer as text, without trailing blanks or empty last lines.
export function bufferText(t: Terminal): string {
  const buf = t.buffer.active;
  const lines: string[] = [];
  for (let i = 0; i < buf.length; i++) lines.push((buf.getLine(i)?.translateToString(true) ?? "").replace(/\s+$/, ""));
  while (lines.length && !lines[lines.length - 1]) lines.pop();
  return lines.join("\n") + "\n";
}

// The widget shows its normal screen and scrolls all of it into the scrollback (no margins).
export function wholeScreen(t: Terminal): boolean {
  type Core = { _core?: { buffer?: { scrollTop?: number; scrollBottom?: number } } };
  const b = (t as unknown as Core)._core?.buffer;
  return t.buffer.active.type === "normal" && b?.scrollTop === 0 && b.scrollBottom === t.rows - 1;
}
