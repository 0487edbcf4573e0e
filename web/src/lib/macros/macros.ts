// Macro playback and the cleaning of a recording into a draft of commands.

export type Macro = { id: string; name: string; steps: string; delay_ms?: number };

export const DEFAULT_DELAY_MS = 150;

export function macroDelay(m: { delay_ms?: unknown }): number {
  const d = m.delay_ms;
  return typeof d === "number" && Number.isFinite(d) && d >= 0 ? d : DEFAULT_DELAY_MS;
}

// Writes each non-blank line followed by CR, pausing after each one.
export async function playSteps(steps: string, delay: number, write: (text: string) => void, sleep: (ms: number) => Promise<void>): Promise<void> {
  for (const line of steps.split("\n")) {
    if (!line.trim()) continue;
    write(line + "\r");
    await sleep(delay);
  }
}

const ESC = "\x1b";

// Removes every escape sequence a terminal widget sends: CSI (also the X10 mouse report with its
// three bytes), SS2/SS3 (application-mode keys), OSC/DCS/APC/PM/SOS strings up to BEL or ST,
// ESC with one character (Alt chords), and their 8-bit C1 forms.
export function stripEscapes(s: string): string {
  let out = "";
  let i = 0;
  const n = s.length;
  const skipString = (from: number): number => {
    let j = from;
    while (j < n) {
      const c = s[j];
      if (c === "\x07" || c === "\x9c") return j + 1;
      if (c === ESC) return s[j + 1] === "\\" ? j + 2 : j; // another escape ends it too
      j++;
    }
    return n;
  };
  const skipCsi = (from: number): number => {
    let j = from;
    const start = j;
    while (j < n && s.charCodeAt(j) >= 0x30 && s.charCodeAt(j) <= 0x3f) j++;
    while (j < n && s.charCodeAt(j) >= 0x20 && s.charCodeAt(j) <= 0x2f) j++;
    if (j >= n) return n;
    const c = s.charCodeAt(j);
    if (c < 0x40 || c > 0x7e) return j; // malformed: drop what was read
    // X10 mouse report: CSI M and three coordinate bytes
    if (j === start && s[j] === "M") return Math.min(n, j + 4);
    return j + 1;
  };
  while (i < n) {
    const c = s[i];
    if (c === ESC) {
      const k = s[i + 1];
      if (k === undefined) i = n;
      else if (k === "[") i = skipCsi(i + 2);
      else if (k === "]" || k === "P" || k === "_" || k === "^" || k === "X") i = skipString(i + 2);
      else if (k === "O" || k === "N") i = Math.min(n, i + 3);
      else i += 2;
    } else if (c === "\x9b") i = skipCsi(i + 1);
    else if (c === "\x9d" || c === "\x90" || c === "\x9f" || c === "\x9e" || c === "\x98") i = skipString(i + 1);
    else if (c === "\x8f" || c === "\x8e") i = Math.min(n, i + 2);
    else {
      out += c;
      i++;
    }
  }
  return out;
}

// The recorded keys as command lines: line ends split, erasing keys erase,
// other control characters go, blank lines are left out.
export function cleanRecording(buffer: string): string[] {
  const lines: string[] = [];
  let cur = "";
  const end = () => {
    if (cur.trim()) lines.push(cur);
    cur = "";
  };
  for (const ch of stripEscapes(buffer)) {
    const code = ch.codePointAt(0)!;
    if (ch === "\r" || ch === "\n") end();
    else if (code === 0x7f || code === 0x08) cur = [...cur].slice(0, -1).join("");
    else if (code >= 0x20 && !(code >= 0x80 && code < 0xa0)) cur += ch;
  }
  end();
  return lines;
}

// The list's summary of a macro: its non-empty lines counted, then the start of the first one.
export function macroSummary(steps: string, tr: (text: string, params?: Record<string, unknown>) => string): string {
  const lines = (steps || "").split("\n").filter((l) => l.trim());
  const first = lines[0] ?? "";
  return tr(lines.length === 1 ? "{n} line" : "{n} lines", { n: lines.length }) + " · " + first.slice(0, 48);
}

// The pause of the form's field: 150 ms when empty, 0 or not a number.
export function pauseOf(field: unknown): number {
  const text = String(field ?? "").trim();
  const d = Number(text);
  return text && Number.isFinite(d) && d > 0 ? d : DEFAULT_DELAY_MS;
}
