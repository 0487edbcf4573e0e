// The working-folder hook: makes a remote shell report its folder with OSC 7
// after every command, and erases the echo of its own injection.

// A byte of a remote name that is not UTF-8 travels as this code point plus the byte.
export const RAW_BYTE_BASE = 0x10ff00;

// Control bytes inside plain single quotes still reach the line editor as
// keys (Ctrl-U wipes the line, a line feed runs it), so a name holding one is
// sent in $'…' form with every such byte escaped. So is a name holding bytes
// that are not UTF-8, which listings carry as U+10FF00 + byte.
export function shellQuote(path: string): string {
  if (!/[\x00-\x1f\x7f]|[\u{10FF00}-\u{10FFFF}]/u.test(path)) return "'" + path.replace(/'/g, "'\\''") + "'";
  let out = "$'";
  for (const ch of path) {
    const c = ch.codePointAt(0)!;
    if (ch === "\\" || ch === "'") out += "\\" + ch;
    else if (c < 0x20 || c === 0x7f) out += "\\x" + c.toString(16).padStart(2, "0");
    else if (c >= RAW_BYTE_BASE) out += "\\x" + (c - RAW_BYTE_BASE).toString(16).padStart(2, "0");
    else out += ch;
  }
  return out + "'";
}

export function cdCommand(path: string): string {
  return " cd " + shellQuote(path);
}

// How long the shell's read of line two waits at most.
export const HOOK_READ_S = 5;

// Line one reads line two silently, so the long definition is neither
// echoed nor kept in the history. Line two ends with a line feed, not Enter:
// it arrives while the line editor has the terminal's CR-to-LF mapping off, so
// a carriage return would not end the read's line, and the read would wait out
// its time and take whatever is typed meanwhile into the hook.
export const CWD_HOOK =
  ` read -rs -t ${HOOK_READ_S} __h;eval "$__h"\r` +
  // "%{" stands for "${", which a template literal would take as its own.
  String.raw`__mt(){ f="file://%{HOST:-$HOSTNAME}$PWD"; if [ -n "$TMUX" ]; then [ -n "$__mtp" ] || { tmux set -p allow-passthrough on >/dev/null 2>&1; __mtp=1; }; printf '\033Ptmux;\033\033]7;%s\007\033\\' "$f"; elif [ -n "$STY" ]; then printf '\033P\033]7;%s\007\033\\' "$f"; else printf '\033]7;%s\007' "$f"; fi; }; if [ -n "$ZSH_VERSION" ]; then precmd_functions+=(__mt); else PROMPT_COMMAND="__mt 2>/dev/null%{PROMPT_COMMAND:+;$PROMPT_COMMAND}"; export -f __mt 2>/dev/null; export PROMPT_COMMAND; fi; if [ -n "$TMUX$STY" ]; then printf '\033[H\033[2J'; fi; unset __h; __mt`.replace(/%\{/g, "${") +
  "\n";

export const HOOK_REPORT_WINDOW_MS = 10_000;

// The decoded path of an OSC 7 payload, or null when it is not a URL.
export function osc7Path(payload: string): string | null {
  try {
    return decodeURIComponent(new URL(payload).pathname);
  } catch {
    return null;
  }
}

type Marker = { line: number; dispose(): void };
export type HookTerm = {
  registerMarker(offset: number): Marker | undefined;
  buffer: { active: { baseY: number; cursorY: number; cursorX: number } };
  write(data: string, cb?: () => void): void;
};

// Remembers one injection until its first report, then removes the lines the
// shell echoed between the injection and the prompt.
export class HookTracker {
  private marker: Marker | undefined;
  private deadline = 0;
  private pending = false;
  private term: HookTerm;
  private now: () => number;

  constructor(term: HookTerm, now: () => number = Date.now) {
    this.term = term;
    this.now = now;
  }

  sent(): void {
    this.marker?.dispose();
    this.marker = this.term.registerMarker(0);
    this.deadline = this.now() + HOOK_REPORT_WINDOW_MS;
    this.pending = true;
  }

  reported(altScreen: boolean): void {
    if (!this.pending) return;
    this.pending = false;
    const marker = this.marker;
    this.marker = undefined;
    if (this.now() > this.deadline || altScreen) {
      marker?.dispose();
      return;
    }
    const b = this.term.buffer.active;
    const start = marker && marker.line >= 0 ? marker.line : b.baseY;
    marker?.dispose();
    // Once the widget has parsed what was written so far.
    this.term.write("", () => {
      const buf = this.term.buffer.active;
      const cursorLine = buf.baseY + buf.cursorY;
      if (cursorLine <= start) return;
      const first = Math.max(start, buf.baseY);
      const count = cursorLine - first;
      if (count <= 0) return;
      const row = first - buf.baseY;
      const newRow = Math.max(row, buf.cursorY - count);
      this.term.write(`\x1b[${row + 1};1H\x1b[${count}M\x1b[${newRow + 1};${buf.cursorX + 1}H`);
    });
  }
}

// The hook goes only onto an empty command line: typed text would run with it (and a full-screen
// program would take it as keys). While either holds, the hook waits.
export type HookWait = "" | "typing" | "fullscreen";

export const HOOK_QUIET_MS = 350;
export const HOOK_POLL_MS = 250;

// Keys that leave the shell's line empty: Enter, Control+C, Control+U. The first two make the shell
// answer (a new prompt), which the hook waits for.
const LINE_END = /[\r\n\x03\x15]/g;
const ANSWERED = /[\r\n\x03]/;
const BRACKETED_PASTE = "\x1b[200~";

export class HookGate {
  private typed = false;
  private wanted = false;
  private endedAt = -Infinity; // the last line end; its output must have come and gone
  private outputAt = -Infinity;
  private timer: ReturnType<typeof setInterval> | undefined;
  private send: () => void;
  private fullScreen: () => boolean;
  private onwait: (w: HookWait) => void;
  private now: () => number;

  constructor(send: () => void, fullScreen: () => boolean, onwait: (w: HookWait) => void, now: () => number = Date.now) {
    this.send = send;
    this.fullScreen = fullScreen;
    this.onwait = onwait;
    this.now = now;
  }

  // Everything typed or written into the shell's line, in order (not the widget's own reports).
  input(data: string): void {
    if (data.startsWith(BRACKETED_PASTE)) {
      this.typed = true; // its line breaks are text, not Enter
      return;
    }
    let last = -1;
    for (const m of data.matchAll(LINE_END)) last = m.index;
    if (last < 0) {
      this.typed ||= data.length > 0;
      return;
    }
    if (ANSWERED.test(data)) this.endedAt = this.now();
    this.typed = data.length > last + 1;
  }

  output(): void {
    this.outputAt = this.now();
  }

  // The line starts over (a new connection).
  reset(): void {
    this.typed = false;
    this.endedAt = -Infinity;
    this.cancel();
  }

  // Sends now when the line is free, else holds the hook until it is.
  request(): void {
    this.wanted = true;
    if (this.poll() || this.timer !== undefined) return;
    this.timer = setInterval(() => this.poll(), HOOK_POLL_MS);
  }

  cancel(): void {
    this.wanted = false;
    clearInterval(this.timer);
    this.timer = undefined;
    this.onwait("");
  }

  // Whether the hook went out.
  poll(): boolean {
    if (!this.wanted) return false;
    const wait = this.waiting();
    this.onwait(wait);
    if (wait) return false;
    const now = this.now();
    // after an Enter, the prompt's output has to arrive and go quiet first
    const settled = now - this.outputAt > HOOK_QUIET_MS && (this.endedAt === -Infinity || this.outputAt >= this.endedAt);
    if (!settled) return false;
    this.cancel();
    this.send();
    return true;
  }

  private waiting(): HookWait {
    if (this.fullScreen()) return "fullscreen";
    return this.typed ? "typing" : "";
  }
}
