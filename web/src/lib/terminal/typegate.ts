// The one door through which the window types into a terminal on its own: the folder hook, "cd"
// from the file panel, start-up lines. Text goes only onto a prompt known to wait on an empty line.
// Once the hook is in, known from the prompt mark the shell prints, which carries a secret of this
// connection: a mark without it is output like any other. Before that, the shell's first prompt is
// its line editor switching on with a prompt on the cursor line and nothing after the cursor;
// start-up lines also go onto a quiet line ending in a prompt character (network devices, shells
// without a line editor). What the line holds is read from the screen after any key that edits or
// moves. Where it cannot know, the window says why and offers the act; it never waits for ever
// without saying so. The person's keys, pastes and macros never wait here; they only tell the gate
// what is on the line.
import type { Terminal } from "@xterm/xterm";
import { DisposableStore, type Disposable } from "./disposables";
import { hookAsk as hookAskText, hookBody as hookBodyText, promptMark, readyMark, token } from "./cwdhook";
import { isShellPrompt } from "./painter";

// Why typing waits: the first prompt has not come; the line holds text; a full-screen program
// runs; a program runs (no prompt since the last Enter); another line editor than the marking
// shell's reads (that shell ended, or runs a program with a line editor of its own); nothing shows
// that a prompt waits on an empty line; the shell cannot take the hook.
export type GateWait = "" | "prompt" | "typing" | "fullscreen" | "busy" | "other" | "unknown" | "refused";

// A known prompt has finished drawing once its output is this quiet.
export const SETTLE_MS = 150;
// A prompt taken by its form alone: the output around it is this quiet.
export const FORM_SETTLE_MS = 350;
export const GATE_POLL_MS = 100;
// A marked prompt whose line editor has not said it reads is taken after this much quiet.
export const EDITOR_WAIT_MS = 1_000;
// After a key that edits or moves, the line is read once its echo came, or after this without one.
export const ECHO_WAIT_MS = 1_000;
// Start-up lines that waited this long are offered to the person.
export const LINES_WAIT_MS = 6_000;
// The hook's first line answers within this, and its first mark follows within MARK_WAIT_MS.
export const READY_WAIT_MS = 3_000;
export const MARK_WAIT_MS = 6_000;

// Keys that end the line editor's read or may run something: Enter, line feed, Control+C, +D, +O,
// +Z, +\.
const LINE_END = /[\r\n\x03\x04\x0f\x1a\x1c]/g;
// Of those, the ones that may as well leave the line as it was (Control+D deletes a character,
// a shell ignores Control+Z and +\ at its prompt, and Alt+Enter, bash rings for it): the screen
// tells.
const MAY_KEEP = /(?:[\x03\x04\x1a\x1c]|\x1b[\r\n])$/;
const BRACKETED_PASTE = "\x1b[200~";
const TEXT_ONLY = /^[^\x00-\x1f\x7f]+$/;
// A prompt by its form: ends in a prompt character (and maybe a space); never ":" (a login,
// password or question). A line that begins with the character it ends with is a banner's frame
// ("####", "# Authorized access only #") or a REPL's ">>>", even while its next line is late.
const PROMPT_FORM = /[$#%>] ?$/;

export type CursorLine = {
  row: number; // absolute buffer line of the cursor
  before: string; // the text of the cursor's (wrapped) line before the cursor
  after: string; // after the cursor, trimmed on the right
};

export type GateSense = {
  fullScreen(): boolean;
  // The line editor's bracketed paste is on now.
  editorOn(): boolean;
  line(): CursorLine;
  // The widget has taken in all output received so far.
  parsed(): boolean;
};

// `shell`: a line only a shell takes (the start folder's cd): it waits for the shell's prompt, not
// for any prompt of the usual forms.
export type Job = { text: string; hook?: boolean; shell?: boolean };

export type GateOut = {
  // A line or the person's keys to the terminal.
  send(text: string): void;
  // The hook's two lines (the pane holds the person's keys between them).
  hookAsk(text: string): void;
  hookBody(text: string): void;
  // The secret of the marks, for a window that attaches later; a trusted prompt mark came.
  keep(secret: string): void;
  mark(): void;
  // What waits and why: the hook (also after it failed), the lines, and whether they waited long.
  wait(hook: GateWait | undefined, lines: GateWait | undefined, overdue: boolean): void;
};

export function promptForm(l: CursorLine): boolean {
  const t = l.before.trim();
  return l.after === "" && PROMPT_FORM.test(t) && (t.length === 1 || t[0] !== t[t.length - 1]);
}

export class TypeGate {
  // The secret the shell's prompt marks carry on this connection (kept across windows).
  secret = "";
  // A mark with the secret has come on this connection.
  hooked = false;
  // The shell has reported its folder on this connection.
  folderReported = false;
  // A mark with the secret came since the last line end: the marking shell's prompt is up.
  private marked = false;
  // Hooked, and a line editor started since the last line end without the mark.
  private foreign = false;
  // The line editor is known to read this line.
  private known = false;
  // The line holds text; or it must be read from the screen before anything is known.
  private tail = false;
  private readPending = false;
  // Nothing has run on this connection yet.
  private fresh = true;
  // An attached terminal replays what it showed: its marks are history until a key is typed here.
  private replay = false;
  // The line editor switches bracketed paste on as it starts reading: after a mark, typing waits
  // for that, or text would arrive before the line editor has the terminal and be echoed twice.
  private editorSeen = false;
  private editorRow = -1;
  private awaitEditor = false;
  // Since the last line sent, output has moved to a new line.
  private moved = true;
  // The hook in flight: asked (line one sent), sent (line two sent), and its failure.
  private hookPhase: "" | "asked" | "sent" = "";
  private hookAt = 0;
  private nonce = "";
  private pendingSecret = "";
  private hookFailed = false;
  // The prompt as it showed on an empty line, to tell an emptied line from one holding text.
  private prompt: { before: string; after: string } | undefined;
  private sentAt = -Infinity; // the last bytes anyone sent
  private keyAt = -Infinity; // the person's last keys
  private outputAt = -Infinity;
  private knownAt = -Infinity;
  private linesSince = Infinity; // when the first waiting line began to wait
  private jobs: Job[] = [];
  private timer: ReturnType<typeof setInterval> | undefined;
  private shown = "";
  private sense: GateSense;
  private out: GateOut;
  private now: () => number;
  constructor(sense: GateSense, out: GateOut, now: () => number = Date.now) {
    this.sense = sense;
    this.out = out;
    this.now = now;
  }

  // The person's keys (typed, pasted or from a macro), in order.
  user(data: string): void {
    if (!data) return;
    this.sentAt = this.keyAt = this.now();
    this.replay = false;
    if (data.startsWith(BRACKETED_PASTE)) {
      // its line breaks are text, not Enter
      this.tail = true;
      return;
    }
    let last = -1;
    for (const m of data.matchAll(LINE_END)) last = m.index;
    if (last >= 0) {
      this.known = this.marked = this.foreign = false;
      this.fresh = false;
      this.tail = false;
      this.readPending = MAY_KEEP.test(data.slice(0, last + 1));
      data = data.slice(last + 1);
      if (!data) return;
    }
    // Text typed at the end of the line is on it; any other key (erasing, Control+U/W/K/Y, Tab,
    // cursor, history and Alt chords) leaves the line to be read from the screen once it shows.
    if (TEXT_ONLY.test(data)) this.tail = true;
    else this.readPending = true;
  }

  output(lineFeed: boolean): void {
    this.outputAt = this.now();
    if (lineFeed) this.moved = true;
  }

  // An OSC 133 payload. True when it is ours (the mark or the hook's answer), which the terminal
  // then does not show; any other is output.
  osc133(data: string): boolean {
    if (this.hookPhase === "asked" && this.nonce && data === readyMark(this.nonce)) {
      this.hookPhase = "sent";
      this.hookAt = this.now();
      this.secret = this.pendingSecret;
      this.out.keep(this.secret);
      this.out.hookBody(hookBodyText(this.secret));
      return true;
    }
    if (!this.secret || data !== promptMark(this.secret)) return false;
    this.hooked = true;
    if (this.hookPhase === "sent") this.finishHook();
    if (this.replay) return true;
    this.typedAhead();
    this.marked = this.known = true;
    this.foreign = false;
    this.knownAt = this.now();
    this.awaitEditor = this.editorSeen;
    this.out.mark();
    this.poll();
    return true;
  }

  // The line editor switched bracketed paste on: it starts reading a line.
  editorOn(row: number): void {
    this.typedAhead();
    this.editorSeen = true;
    this.editorRow = row;
    this.awaitEditor = false;
    if (this.hooked && !this.marked && !this.replay && !this.foreign) {
      this.foreign = true;
      this.poll(); // the file panel says so
    }
  }

  // The shell's marks say when its prompt comes (not while an attached terminal replays history).
  get marking(): boolean {
    return this.hooked && !this.replay;
  }

  // A new line editor starts: keys typed since the last line end went to whatever read before it
  // (a program, or nothing yet); what reached this line shows on the screen.
  private typedAhead(): void {
    if (!this.tail) return;
    this.tail = false;
    this.readPending = true;
  }

  // Switched off: the line editor stopped reading (a line was accepted, a program runs).
  editorOff(): void {
    this.known = this.marked = false;
    this.foreign = false;
  }

  // A new connection (fresh), or an attached one.
  reset(fresh: boolean): void {
    this.replay = !fresh;
    this.secret = "";
    this.folderReported = false;
    this.hooked = this.marked = this.foreign = this.known = false;
    this.tail = this.readPending = false;
    this.hookPhase = "";
    this.hookFailed = false;
    this.editorSeen = false;
    this.awaitEditor = false;
    this.editorRow = -1;
    this.moved = true;
    this.fresh = fresh;
    this.prompt = undefined;
    this.sentAt = this.keyAt = -Infinity;
    this.linesSince = Infinity;
    this.jobs = [];
    this.stop();
    this.shown = "";
    this.out.wait(undefined, undefined, false);
  }

  // Why typing would wait now ("" when it may go): a start-up line, the hook, or "cd".
  why(kind: "line" | "hook" | "cd" = "cd"): GateWait {
    if (this.sense.fullScreen()) return "fullscreen";
    const now = this.now();
    const quiet = now - this.outputAt > SETTLE_MS && this.sense.parsed();
    this.readLine(quiet);
    if (this.tail || this.readPending) return "typing";
    if (this.hookPhase) return "busy";
    if (this.hooked && !this.replay) {
      if (this.marked && this.known) {
        if (!quiet || now - this.knownAt <= (this.awaitEditor ? EDITOR_WAIT_MS : SETTLE_MS)) return "busy";
        if (this.keyAt < this.knownAt) this.notePrompt();
        return "";
      }
      return this.foreign ? "other" : "busy";
    }
    return kind === "line" && !this.replay ? this.formRule(now) : this.editorRule(quiet);
  }

  // Before the hook: the line editor switched on on the cursor line, which shows a prompt and
  // nothing after the cursor. On a fresh connection any prompt form (the shell's first line
  // editor); later only the usual user@host forms, as a program's line editor may run by then.
  private editorRule(quiet: boolean): GateWait {
    const waits = this.fresh ? "prompt" : "unknown";
    if (!quiet || this.outputAt <= this.sentAt) return this.fresh ? "prompt" : "busy";
    const l = this.sense.line();
    if (!this.sense.editorOn() || this.editorRow !== l.row || l.after !== "") return waits;
    if (!(this.fresh ? promptForm(l) : isShellPrompt(l.before))) return waits;
    this.notePrompt(l);
    return "";
  }

  // Start-up lines: a quiet line ending in a prompt character with nothing after the cursor, on a
  // new line since the last one sent.
  private formRule(now: number): GateWait {
    const waits = this.fresh ? "prompt" : "unknown";
    if (now - this.outputAt <= FORM_SETTLE_MS || !this.sense.parsed()) return this.fresh ? "prompt" : "busy";
    if (!this.moved) return "busy";
    const l = this.sense.line();
    if (!promptForm(l)) return waits;
    this.notePrompt(l);
    return "";
  }

  private notePrompt(l = this.sense.line()): void {
    this.prompt = { before: l.before.trimEnd(), after: l.after };
  }

  // After a key that edits or moves, once its echo shows (or none came): the line is empty when
  // it shows the prompt as it was on an empty line, else it holds text.
  private readLine(quiet: boolean): void {
    if (!this.readPending) return;
    if (!quiet || (this.outputAt <= this.keyAt && this.now() - this.keyAt <= ECHO_WAIT_MS)) return;
    this.readPending = false;
    const l = this.sense.line();
    const p = this.prompt;
    const empty = (!!p && l.before.trimEnd() === p.before && l.after === p.after) || (l.after === "" && isShellPrompt(l.before));
    this.tail = !empty;
  }

  // Types `job` now when the prompt waits on an empty line; false otherwise (nothing is typed).
  typeNow(job: Job): boolean {
    if (this.jobs.some((j) => !j.hook) || this.why()) return false;
    this.go(job);
    return true;
  }

  // Types `job` once a prompt waits on an empty line, after the lines queued before it.
  queue(job: Job): void {
    if (job.hook) {
      if (this.jobs.some((j) => j.hook) || this.hookPhase) return;
      this.hookFailed = false;
    } else if (!this.jobs.some((j) => !j.hook)) this.linesSince = this.now();
    this.jobs.push(job);
    this.poll();
    if (this.timer === undefined) this.timer = setInterval(() => this.poll(), GATE_POLL_MS);
  }

  // Withdraws the queued hook (follow unticked).
  withdrawHook(): void {
    this.jobs = this.jobs.filter((j) => !j.hook);
    this.hookFailed = false;
    this.poll();
  }

  // Drops the queued lines; the hook stays.
  dropLines(): void {
    this.jobs = this.jobs.filter((j) => j.hook);
    this.poll();
  }

  // The person's act: the queued lines go now, whatever the line shows.
  typeLinesNow(): void {
    const lines = this.jobs.filter((j) => !j.hook);
    this.jobs = this.jobs.filter((j) => j.hook);
    for (const j of lines) this.go(j);
    this.poll();
  }

  // The person's act: the hook's first line goes now (its second still only once the shell asks).
  hookNow(): void {
    // never behind text on the line, nor into a full-screen program
    const w = this.why("hook");
    if (this.hookPhase || w === "typing" || w === "fullscreen") return;
    this.jobs = this.jobs.filter((j) => !j.hook);
    this.ask();
    this.poll();
  }

  get waiting(): readonly Job[] {
    return this.jobs;
  }

  poll(): void {
    this.hookTimeouts();
    const hook = this.jobs.find((j) => j.hook);
    if (hook && !this.why("hook")) {
      this.jobs = this.jobs.filter((j) => j !== hook);
      this.ask();
    }
    let lines: GateWait | undefined;
    while (this.jobs.some((j) => !j.hook)) {
      const w = this.why(this.jobs.find((j) => !j.hook)!.shell ? "cd" : "line");
      if (w) {
        lines = w;
        break;
      }
      const i = this.jobs.findIndex((j) => !j.hook);
      this.go(this.jobs.splice(i, 1)[0]);
      this.linesSince = this.now();
    }
    if (lines === undefined) this.linesSince = Infinity;
    const hookWhy = this.jobs.some((j) => j.hook) ? this.why("hook") || "busy" : this.hookFailed ? "refused" : this.hooked && this.foreign ? this.why("hook") || "other" : undefined;
    this.tell(hookWhy, lines, lines !== undefined && this.now() - this.linesSince >= LINES_WAIT_MS);
    if (!this.jobs.length && !this.hookPhase && !(this.hooked && this.foreign)) this.stop();
    else if (this.timer === undefined) this.timer = setInterval(() => this.poll(), GATE_POLL_MS);
  }

  private hookTimeouts(): void {
    const late = this.now() - this.hookAt;
    if (this.hookPhase === "asked" && late > READY_WAIT_MS) {
      // no bash or zsh answered: line two is never sent
      this.hookPhase = "";
      this.hookFailed = true;
      this.nonce = "";
      this.out.hookBody("");
    } else if (this.hookPhase === "sent" && late > MARK_WAIT_MS) {
      // no mark: inside tmux or screen (where the folder is still reported), or the shell failed
      this.hookPhase = "";
      this.hookFailed = !this.folderReported;
    }
  }

  private finishHook(): void {
    this.hookPhase = "";
    this.nonce = "";
  }

  private ask(): void {
    this.nonce = token(4);
    this.pendingSecret = token(16);
    this.hookPhase = "asked";
    this.hookAt = this.now();
    this.hookFailed = false;
    this.sent();
    this.out.hookAsk(hookAskText(this.nonce));
  }

  private go(job: Job): void {
    this.sent();
    this.out.send(job.text);
  }

  private sent(): void {
    this.replay = false;
    this.known = this.marked = false;
    this.fresh = false;
    this.moved = false;
    this.sentAt = this.now();
  }

  private tell(hook: GateWait | undefined, lines: GateWait | undefined, overdue: boolean): void {
    const key = `${hook}|${lines}|${overdue}`;
    if (key === this.shown) return;
    this.shown = key;
    this.out.wait(hook, lines, overdue);
  }

  private stop(): void {
    clearInterval(this.timer);
    this.timer = undefined;
  }
}

// The cursor's line as the widget shows it: wrapped rows joined, split at the cursor.
export function cursorLine(t: Terminal): CursorLine {
  const b = t.buffer.active;
  const row = b.baseY + b.cursorY;
  let first = row;
  while (first > 0 && b.getLine(first)?.isWrapped) first--;
  let before = "";
  for (let i = first; i < row; i++) before += b.getLine(i)?.translateToString(false) ?? "";
  const line = b.getLine(row);
  before += line?.translateToString(false, 0, b.cursorX) ?? "";
  let after = line?.translateToString(false, b.cursorX) ?? "";
  for (let i = row + 1; b.getLine(i)?.isWrapped; i++) after += b.getLine(i)?.translateToString(false) ?? "";
  return { row, before, after: after.trimEnd() };
}

// What the terminal shows of its line editor: the prompt marks, the hook's answer and bracketed
// paste switched on and off. The widget still takes its mode.
export function watchPrompts(t: Terminal, gate: TypeGate): Disposable {
  const store = new DisposableStore();
  store.add(t.parser.registerOscHandler(133, (data) => gate.osc133(data)));
  store.add(
    t.parser.registerCsiHandler({ prefix: "?", final: "h" }, (params) => {
      if (params.includes(2004)) gate.editorOn(t.buffer.active.baseY + t.buffer.active.cursorY);
      return false;
    }),
  );
  store.add(
    t.parser.registerCsiHandler({ prefix: "?", final: "l" }, (params) => {
      if (params.includes(2004)) gate.editorOff();
      return false;
    }),
  );
  return store;
}
