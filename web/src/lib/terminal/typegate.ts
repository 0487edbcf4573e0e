// The one door through which the window types into a terminal on the person's behalf: the folder
// hook, "cd" from the file panel, start-up lines, macros. Text goes only onto a shell prompt that is
// known to wait on an empty line. Known from the mark the hook makes the shell print at each prompt;
// before the hook is in, from the first prompt of a fresh connection (its line editor switching on
// bracketed paste) or a shell prompt on the cursor line with nothing after it. Never from quiet
// alone: quiet only lets a known prompt finish drawing. The person's keys never wait here; they
// only tell the gate what is on the line.

// Why typing waits: the shell's first prompt has not come; the line holds text; a full-screen
// program runs; a program reads (the hook is in, and no prompt has been marked since the last
// Enter); or nothing tells whether the shell's prompt is what reads.
import type { Terminal } from "@xterm/xterm";
import { DisposableStore, type Disposable } from "./disposables";
import { isShellPrompt } from "./painter";

export type GateWait = "" | "prompt" | "typing" | "fullscreen" | "busy" | "unknown";

// A known prompt has finished drawing (and the line editor reads) once its output is this quiet.
export const SETTLE_MS = 150;
export const GATE_POLL_MS = 100;
// A marked prompt whose line editor has not said it reads is taken after this much quiet.
export const EDITOR_WAIT_MS = 1_000;

// Keys that keep the line editor on the same line: printable text, erasing, cursor and history
// keys (CSI and SS3 sequences), Tab. Control+U empties the line. Anything else may run something
// (Enter, Control+C, Control+D, Control+O, Alt chords) or end the line editor's read.
const EDITING = /^(?:[^\x00-\x1f\x7f]|\x7f|\x08|\t|\x15|\x1b\[[0-9;?]*[\x40-\x7e]|\x1bO[\x40-\x7e])*$/;
const LINE_END = /[\r\n\x03\x15]/g;
const BRACKETED_PASTE = "\x1b[200~";
const PRINTABLE = /[^\x00-\x1f\x7f]/;

export type GateSense = {
  fullScreen(): boolean;
  // The cursor line holds a shell prompt and nothing after the cursor.
  promptShown(): boolean;
  // The widget has taken in all output received so far.
  parsed(): boolean;
};

export type Job = { text: string; hook?: boolean };

export class TypeGate {
  // The hook's marks come at every prompt.
  hooked = false;
  // The shell's line editor is known to read the line: a prompt was marked (or seen) and only
  // editing keys went since.
  private known = false;
  // Text on the line since it was last empty.
  private tail = false;
  // Nothing has run on this connection yet: its first line editor is the shell's.
  private fresh = true;
  // The hook went, and its first mark has not come yet.
  private hookSent = false;
  // An attached terminal replays what it showed: its marks are history until something is sent here.
  private replay = false;
  // The line editor switches bracketed paste on as it starts reading (once seen, at every prompt):
  // after a mark, typing waits for that, or text would arrive before the terminal is in the line
  // editor's hands and be echoed twice.
  private editorSeen = false;
  private awaitEditor = false;
  private sentAt = -Infinity; // the last bytes anyone sent
  private outputAt = -Infinity;
  private knownAt = -Infinity;
  private jobs: Job[] = [];
  private timer: ReturnType<typeof setInterval> | undefined;
  private shown: GateWait = "";
  private shownJobs = 0;
  private sense: GateSense;
  private send: (job: Job) => void;
  private onwait: (w: GateWait, jobs: readonly Job[]) => void;
  private now: () => number;

  constructor(sense: GateSense, send: (job: Job) => void, onwait: (w: GateWait, jobs: readonly Job[]) => void, now: () => number = Date.now) {
    this.sense = sense;
    this.send = send;
    this.onwait = onwait;
    this.now = now;
  }

  // The person's keys (typed or pasted), in order.
  user(data: string): void {
    if (!data) return;
    this.sentAt = this.now();
    this.replay = false;
    if (data.startsWith(BRACKETED_PASTE)) {
      // its line breaks are text, not Enter
      this.tail = true;
      return;
    }
    if (!EDITING.test(data)) {
      this.known = false;
      this.fresh = false;
    }
    let last = -1;
    for (const m of data.matchAll(LINE_END)) last = m.index;
    // text after the last line end (erasing and other control keys alone add none)
    const text = PRINTABLE.test(data.slice(last + 1));
    if (last < 0) this.tail ||= text;
    else this.tail = text;
  }

  output(): void {
    this.outputAt = this.now();
  }

  // The hook's prompt mark: the shell is about to read a new command line.
  mark(): void {
    this.hooked = true;
    if (this.replay) return;
    this.known = true;
    this.knownAt = this.now();
    this.awaitEditor = this.editorSeen;
  }

  // The line editor switched bracketed paste on: it starts reading a line. On a fresh connection
  // nothing else can have started it, so that is the shell's first prompt.
  editorOn(): void {
    this.editorSeen = true;
    this.awaitEditor = false;
    if (this.hooked || !this.fresh) return;
    this.known = true;
    this.knownAt = this.now();
  }

  // A new connection, or an attached one: nothing is known of its line.
  reset(fresh: boolean): void {
    this.replay = !fresh;
    this.hooked = false;
    this.hookSent = false;
    this.editorSeen = false;
    this.awaitEditor = false;
    this.known = false;
    this.tail = false;
    this.fresh = fresh;
    this.sentAt = -Infinity;
    this.jobs = [];
    this.stop();
    this.tell("");
  }

  // Why typing would wait now ("" when it may go).
  why(): GateWait {
    if (this.sense.fullScreen()) return "fullscreen";
    const now = this.now();
    const quiet = now - this.outputAt > SETTLE_MS && this.sense.parsed();
    // Everything sent has been answered and the screen shows a bare shell prompt: what was typed
    // shows on the line, so the line is empty. Before the hook that is also what tells the prompt.
    if (quiet && this.outputAt > this.sentAt && (this.tail || !this.known) && this.sense.promptShown()) {
      this.tail = false;
      if (!this.hooked || this.replay) {
        this.known = true;
        this.knownAt = this.outputAt;
      }
    }
    if (this.tail) return "typing";
    if (this.known) return quiet && now - this.knownAt > (this.awaitEditor ? EDITOR_WAIT_MS : SETTLE_MS) ? "" : "busy";
    if (this.hooked || this.hookSent) return "busy";
    if (this.fresh) return "prompt";
    // what was sent last has not been answered yet
    return quiet && this.outputAt > this.sentAt ? "unknown" : "busy";
  }

  // Types `job` now when the prompt waits on an empty line; false otherwise (nothing is typed).
  typeNow(job: Job): boolean {
    if (this.jobs.length || this.why()) return false;
    this.go(job);
    return true;
  }

  // Types `job` once the prompt waits on an empty line, after the jobs queued before it.
  queue(job: Job): void {
    this.jobs.push(job);
    this.poll();
    if (this.jobs.length && this.timer === undefined) this.timer = setInterval(() => this.poll(), GATE_POLL_MS);
  }

  // Withdraws the queued hook (follow unticked).
  withdrawHook(): void {
    this.jobs = this.jobs.filter((j) => !j.hook);
    this.poll();
  }

  // Drops the queued lines; the hook stays.
  dropLines(): void {
    this.jobs = this.jobs.filter((j) => j.hook);
    this.poll();
  }

  get waiting(): readonly Job[] {
    return this.jobs;
  }

  poll(): void {
    while (this.jobs.length) {
      const w = this.why();
      if (w) return this.tell(w);
      this.go(this.jobs.shift()!);
    }
    this.tell("");
    this.stop();
  }

  private go(job: Job): void {
    this.replay = false;
    this.known = false;
    this.fresh = false;
    this.sentAt = this.now();
    this.hookSent ||= !!job.hook;
    this.send(job);
  }

  private tell(w: GateWait): void {
    if (w === this.shown && this.jobs.length === this.shownJobs) return;
    this.shown = w;
    this.shownJobs = this.jobs.length;
    this.onwait(w, this.jobs);
  }

  private stop(): void {
    clearInterval(this.timer);
    this.timer = undefined;
  }
}

// The cursor line holds one of the shell prompts the painter colours and nothing after the cursor.
export function promptAtCursor(t: Terminal): boolean {
  const b = t.buffer.active;
  const line = b.getLine(b.baseY + b.cursorY);
  if (!line || line.translateToString(true, b.cursorX).length) return false;
  return isShellPrompt(line.translateToString(false, 0, b.cursorX));
}

// What the terminal shows of its line editor: the hook's prompt marks and bracketed paste switched
// on. Neither is consumed: the widget still takes its mode.
export function watchPrompts(t: Terminal, gate: TypeGate): Disposable {
  const store = new DisposableStore();
  store.add(
    t.parser.registerOscHandler(133, (data) => {
      if (data === "A") gate.mark();
      return true;
    }),
  );
  store.add(
    t.parser.registerCsiHandler({ prefix: "?", final: "h" }, (params) => {
      if (params.includes(2004)) gate.editorOn();
      return false;
    }),
  );
  return store;
}
