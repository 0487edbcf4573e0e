// The one door through which the window types into a terminal on its own: the folder hook, "cd"
// from the file panel, start-up lines. It types only on proof that a prompt waits on an empty line.
// Once the hook is in, the proof is the shell's own prompt mark, which carries a secret of this
// connection, with nothing sent to the terminal since (no key, paste, macro or answer of the
// widget to a query) and nothing but one whole line before it: anything else may sit on the line
// until the next mark. Without the hook nothing proves that: "cd" is never typed (the folder
// opens in a new tab that starts there), the hook goes on its own only onto a prompt of the
// user@host forms that the line editor just drew with nothing sent since, and start-up lines go
// onto the first prompt of the usual forms and each next onto a prompt that begins like it. Where
// it cannot go, the window says why and offers the act; it never waits for ever without saying
// so. The person's keys, pastes and macros never wait here; they only tell the gate what was sent.
import type { Terminal } from "@xterm/xterm";
import { DisposableStore, type Disposable } from "./disposables";
import { hookAsk as hookAskText, hookBody as hookBodyText, promptMark, readyMark, token } from "./cwdhook";
import { isShellPrompt } from "./painter";

// Why typing waits: no prompt of the form needed has come; the line may hold text (something was
// sent since the prompt); a full-screen program runs; a program runs (no prompt since the last
// line); another line editor than the marking shell's reads; nothing can prove an empty line (no
// hook); no shell took up the hook where it went (a program may have read it).
export type GateWait = "" | "prompt" | "typing" | "eof" | "fullscreen" | "busy" | "other" | "unknown" | "unanswered";
// Why start-up lines wait, also: the start folder has no cd line every shell reads alike, and no
// hook is on its way to prove bash or zsh, whose line there is.
export type LinesWait = GateWait | "name";
// Why Follow waits, also: the hook never took hold, and the person's Control+C, Control+Z or
// Control+\ went while it went in, which may have stopped it.
export type HookWait = GateWait | "keys";

// A known prompt has finished drawing once its output is this quiet.
export const SETTLE_MS = 150;
// A prompt taken by its form alone: the output around it is this quiet.
export const FORM_SETTLE_MS = 350;
export const GATE_POLL_MS = 100;
// A marked prompt whose line editor has never said it reads at this shell's prompts is taken after
// this much quiet; lines owed at one whose line editor reads are let go after it (or two round trips).
export const EDITOR_WAIT_MS = 1_000;
// Start-up lines that waited this long are offered to the person.
export const LINES_WAIT_MS = 6_000;
// The hook's first line answers within this, and its first mark follows within MARK_WAIT_MS.
export const READY_WAIT_MS = 3_000;
export const MARK_WAIT_MS = 6_000;

const BRACKETED_PASTE = "\x1b[200~";
// What ends the line the line editor reads: Enter, line feed, Control+C.
const LINE_END = /\r\n?|\n|\x03/g;
// Keys that end a line and may leave text for the next one (Alt+Enter, Control+O).
const LEAVES_TEXT = /\x1b[\r\n]|\x0f/;
// A prompt by its form: ends in a prompt character (and maybe a space); never ":" (a login,
// password or question). A line that begins with the character it ends with is a banner's frame
// ("####", "# Authorized access only #") or a REPL's ">>>", even while its next line is late.
const PROMPT_FORM = /[$#%>] ?$/;
// The usual forms: a user@host prompt, or one word ending in a prompt character ("Router>",
// "bash-5.2$ ", "$ "); a question ("Select project> ", "Choice # ") has spaces.
const ONE_WORD = /^\S*[$#%>] ?$/;
// What a prompt begins with: the name before its first "@", ":", "(", ">", "#", "$" or "%".
const NAME = /^[^@:(>#$%]*/;

export type CursorLine = {
  row: number; // absolute buffer line of the cursor
  before: string; // the text of the cursor's (wrapped) line before the cursor
  after: string; // after the cursor, trimmed on the right
  cols?: number; // the width of the terminal
};

export type GateSense = {
  fullScreen(): boolean;
  // The line editor's bracketed paste is on now.
  editorOn(): boolean;
  line(): CursorLine;
  // The widget has taken in all output received so far.
  parsed(): boolean;
  // The rows the prompt and the echo of the hook's line one took (at the shell's answer).
  echoRows?(): number;
};

// `shell`: a line only a shell takes (the start folder's cd): it waits for a shell's prompt, not
// for any prompt of the usual forms. `hooked`: what goes instead where the prompt is the hooked
// shell's (bash or zsh), proved by its mark; a `shell` line with no text goes only there. `dir`: the
// folder a start folder's cd changes to, named where the person is to change to it.
export type Job = { text: string; hook?: boolean; shell?: boolean; hooked?: string; dir?: string };

export type GateOut = {
  // A line to the terminal.
  send(text: string): void;
  // The hook's two lines (the pane holds the person's keys between them).
  hookAsk(text: string): void;
  hookBody(text: string): void;
  // The secret of the marks, for a window that attaches later; a trusted prompt mark came.
  keep(secret: string): void;
  mark(): void;
  // What waits and why: the hook (also after it failed), the lines, whether they waited long,
  // and, then, what the cursor line shows and the prompt the first line went onto.
  wait(hook: HookWait | undefined, lines: LinesWait | undefined, overdue: boolean, shown?: Shown): void;
};

export type Shown = { line: string; first?: string };

export function promptForm(l: CursorLine): boolean {
  const t = l.before.trim();
  return emptyAfter(l) && PROMPT_FORM.test(t) && (t.length === 1 || t[0] !== t[t.length - 1]);
}

// Nothing after the cursor, or only a right prompt at the row's end (zsh's RPROMPT).
export function emptyAfter(l: CursorLine): boolean {
  if (l.after === "") return true;
  return l.cols !== undefined && /^\s/.test(l.after) && (l.before.length % l.cols) + l.after.length >= l.cols - 2;
}

export function usualPrompt(l: CursorLine): boolean {
  return promptForm(l) && (isShellPrompt(l.before) || ONE_WORD.test(l.before.trim()));
}

// A bare prompt ("$ ", "> ") has no name: its prompt character stands for one, or a REPL's "> "
// would begin like a shell's "$ ".
export function promptName(before: string): string {
  const t = before.trim();
  return NAME.exec(t)![0] || t.slice(-1);
}

// What was sent to the terminal since a point: nothing, one line that ended (which the line
// editor took whole), or more.
export class Sent {
  private any = false;
  private ends = 0;
  private tail = false;
  private left = false; // a paste or a key that leaves text was sent

  add(data: string): void {
    if (!data) return;
    this.any = true;
    if (data.includes(BRACKETED_PASTE) || LEAVES_TEXT.test(data)) {
      // a paste's line breaks are text; these keys leave text behind
      this.ends += 2;
      this.left = true;
      return;
    }
    let last = -1;
    for (const m of data.matchAll(LINE_END)) {
      this.ends++;
      last = m.index + m[0].length;
    }
    this.tail = last < 0 ? true : last < data.length;
  }

  get none(): boolean {
    return !this.any;
  }

  // Nothing, or what was last sent ended a line.
  get ended(): boolean {
    return !this.any || (this.ends > 0 && !this.tail && !this.left);
  }

  reset(): void {
    this.any = this.tail = this.left = false;
    this.ends = 0;
  }
}

// Whole lines sent that no prompt mark has answered yet, carried across marks: lines typed ahead
// while a command runs each bring a mark of their own, and only the mark after the last of them is
// the prompt that waits on an empty line. A partial line stays on the line (or in a program) until
// a line end; a paste, a key that leaves text, an answer to a query or keys to a full-screen
// program spoil the next mark.
export class Owed {
  lines = 0;
  partial = false;
  private dirty = false;

  add(data: string, fullScreen: boolean): void {
    if (!data) return;
    if (fullScreen) {
      // the full-screen program reads them
      this.dirty = true;
      return;
    }
    if (data.includes(BRACKETED_PASTE)) {
      // a paste's line breaks are text on the line
      this.dirty = this.partial = true;
      return;
    }
    let last = -1;
    for (const m of data.matchAll(LINE_END)) {
      this.lines++;
      last = m.index + m[0].length;
    }
    this.partial = last < 0 ? true : last < data.length;
    if (LEAVES_TEXT.test(data)) {
      // a line may have run, and text is left for the next one
      if (data.includes("\x0f")) this.lines++;
      this.dirty = this.partial = true;
    }
  }

  // Spoils the next mark only.
  taint(): void {
    this.dirty = true;
  }

  // A mark answers one line. True when it is the proof: nothing else is owed or was sent.
  mark(): { proof: boolean; owedOnly: boolean } {
    if (this.lines > 0) this.lines--;
    const owedOnly = !this.partial && !this.dirty;
    this.dirty = false;
    return { proof: owedOnly && this.lines === 0, owedOnly };
  }

  reset(unknown = false): void {
    this.lines = 0;
    // what was sent before is not known: something may sit on the line until a line ends, and the
    // next mark is no proof
    this.partial = this.dirty = unknown;
  }
}

// What the terminal's output has not shown yet of the person's keys. Over a slow link keys typed
// before the prompt arrives reach the shell after it was drawn; until their echo shows, nothing
// tells where they went. Answered once the output since holds the text of the line being typed, or,
// after a line end, the last line's text followed by a line feed (keys without text: any output).
// Keys typed at a quiet question or prompt went to what asked: any output after them (a line feed,
// after a line end) answers them, echoed or not (a password). How long an answer took is a round
// trip.
// Once one is known, keys are answered anyway three round trips (at least a second) after the
// last: by then they reached the other end, and a line editor showed them if one took them.
const ESCAPES = /\x1b(?:\[[0-?]*[ -/]*[@-~]|\][^\x07\x1b]*(?:\x07|\x1b\\)?|[PX^_][^\x1b]*(?:\x1b\\)?|[ -/]*[0-~])/g;
const SHOWN_TAIL = 12;

export class Echo {
  pending = false;
  private line = ""; // text typed since the last line end
  private last = ""; // the text of the last line ended
  private ended = false;
  private seen = "";
  private asked = false;
  private startAt = 0;
  private lastAt = 0;
  private rtt = -1; // not known yet

  typed(data: string, asked: boolean, now: number): void {
    this.lastAt = now;
    if (!this.pending) {
      this.pending = true;
      this.startAt = now;
      this.seen = "";
      this.line = this.last = "";
      this.ended = false;
      this.asked = asked;
    }
    for (const ch of data.replace(ESCAPES, "")) {
      if (ch === "\r" || ch === "\n" || ch === "\x03") {
        this.last = this.line;
        this.line = "";
        this.ended = true;
      } else if (ch === "\x7f" || ch === "\b") this.line = this.line.slice(0, -1);
      else if (ch >= " ") {
        this.line += ch;
        this.ended = false;
      }
    }
    this.line = this.line.slice(-SHOWN_TAIL);
    this.last = this.last.slice(-SHOWN_TAIL);
  }

  output(text: string, now: number): void {
    if (!this.pending) return;
    if (this.asked) {
      this.rtt = Math.max(this.rtt, now - this.startAt);
      if (!this.ended || text.includes("\n")) this.pending = false;
      return;
    }
    // what a line shows: text and line feeds, without escapes and other controls
    this.seen = (this.seen + text.replace(ESCAPES, "").replace(/[\x00-\x09\x0b-\x1f\x7f]/g, "")).slice(-4096);
    const want = this.ended ? this.last : this.line;
    const at = want ? this.seen.lastIndexOf(want) : 0;
    if (at < 0) return;
    if (this.ended && !this.seen.includes("\n", at + want.length)) return;
    this.pending = false;
    this.rtt = Math.max(this.rtt, now - this.lastAt);
  }

  // True once pending keys are answered by time.
  settle(now: number, floor: number): boolean {
    if (!this.pending || this.rtt < 0 || now - this.lastAt <= Math.max(3 * this.rtt, floor)) return false;
    this.pending = false;
    return true;
  }

  reset(): void {
    this.pending = false;
    this.rtt = -1;
  }
}

export class TypeGate {
  // The secret the shell's prompt marks carry on this connection (kept across windows).
  secret = "";
  // A mark with the secret has come on this connection.
  hooked = false;
  // The shell has reported its folder on this connection.
  folderReported = false;
  // A mark with the secret came and no line has been sent since: the marking shell's prompt is up.
  private atPrompt = false;
  // At that mark nothing could sit on the line, and nothing was sent since: the proof.
  private proof = false;
  // Hooked, and a line editor started since the last line end without the mark.
  private foreign = false;
  // What trusted marks have not answered yet; what was sent since the line editor last switched on;
  // since the window last typed a line.
  private owed = new Owed();
  // The last mark's only fault was lines still owed.
  private owedOnly = false;
  // The line editor switched on since the last mark (at this time), and a round trip to the shell.
  private editorOnAt = -Infinity;
  private sentSinceMark = false;
  private rtt = 0;
  private sinceEditor = new Sent();
  private sinceLine = new Sent();
  private echo = new Echo();
  private editorSinceKeys = false;
  // An attached terminal replays what it showed: its marks are history until something is sent.
  private replay = false;
  // The widget is taking in that replay: the queries in it are history too, and nothing it answers
  // to them may reach whatever reads the terminal now. Its marks stay history while it does, even
  // once the person has typed.
  private replaying = false;
  private get history(): boolean {
    return this.replay || this.replaying;
  }
  // The line editor switches bracketed paste on as it starts reading: after a mark, typing waits
  // for that, or text would arrive before the line editor has the terminal and be echoed twice.
  private editorSeen = false;
  // It did so at this shell's marked prompts: then typing waits for it, however long.
  private editorAtPrompts = false;
  private editorRow = -1;
  private awaitEditor = false;
  // Since the last line sent, output has moved to a new line.
  private moved = true;
  // Start-up lines typed so far, and the prompt the first went onto.
  private linesSent = 0;
  private first: string | undefined;
  // The hook in flight: asked (line one sent), sent (line two sent), and its failure.
  private hookPhase: "" | "asked" | "sent" = "";
  private hookAt = 0;
  private nonce = "";
  private pendingSecret = "";
  private hookFailed = false;
  // A key that stops what reads the terminal was sent while the hook went in.
  private hookKeyed = false;
  private sentAt = -Infinity; // the last bytes anyone sent
  // The last bytes sent that were no answer of the widget's: a line editor that asks where the
  // cursor is (busybox ash, at every prompt) takes the answer without a word.
  private keysAt = -Infinity;
  // The last key that ended anything was Control+D (a program's input ended, or not).
  private eofLast = false;
  private outputAt = -Infinity;
  private markAt = -Infinity;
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

  // The person's keys (typed, pasted, from a macro or another MultiExec pane), in order.
  user(data: string): void {
    if (!data) return;
    if (this.hookPhase && /[\x03\x1a\x1c]/.test(data)) this.hookKeyed = true;
    this.replay = false;
    this.echo.typed(data, this.asking(), this.now());
    this.editorSinceKeys = false;
    this.noteSent(data);
  }

  // The widget's answer to a query, a report it sends on its own (focus) or one of the person's
  // pointer: it lands on whatever reads, the shell's line too. False when it must not go: nothing
  // does while a replay is taken in, the pointer's reports neither, as the widget makes them from
  // the replayed programs' modes (the wheel over a full-screen program that has ended makes arrow
  // keys, a click a mouse report). (One that goes does not end the replay of marks.)
  answer(data: string): boolean {
    if (!data || this.replaying) return false;
    this.noteSent(data, true);
    return true;
  }

  // The widget has taken in the whole replay: what it answers from now on answers the program.
  replayed(): void {
    this.replaying = false;
  }

  private noteSent(data: string, answer = false): void {
    this.sentAt = this.now();
    if (!answer) {
      this.keysAt = this.sentAt;
      const eot = data.lastIndexOf("\x04");
      const end = Math.max(data.lastIndexOf("\r"), data.lastIndexOf("\n"));
      if (eot > end) this.eofLast = true;
      else if (end >= 0) this.eofLast = false;
    }
    this.sentSinceMark = true;
    this.proof = false;
    if (answer) this.owed.taint();
    else this.owed.add(data, this.sense.fullScreen());
    this.sinceEditor.add(data);
    this.sinceLine.add(data);
    if (data.includes(BRACKETED_PASTE) || !/[\r\n\x03]/.test(data)) return;
    // a line ended: a program may run, or another line editor read
    this.atPrompt = this.foreign = false;
  }

  // A folder report. The shell's own at its first prompt makes the hook needless; one printed
  // later by any program does not.
  reported(): void {
    this.folderReported = true;
    if (this.sentAt === -Infinity) this.withdrawHook();
  }

  // The terminal shows a quiet question or prompt: keys now go to what asked.
  private asking(): boolean {
    if (this.echo.pending || this.now() - this.outputAt <= SETTLE_MS || !this.sense.parsed()) return false;
    const l = this.sense.line();
    return emptyAfter(l) && /[$#%>:?] ?$/.test(l.before.trimEnd() + " ");
  }

  // `text` decodes the output, asked only while the person's keys wait for their echo.
  output(lineFeed: boolean, text?: () => string): void {
    this.outputAt = this.now();
    if (lineFeed) this.moved = true;
    if (this.echo.pending && text) {
      this.echo.output(text(), this.now());
      if (!this.echo.pending) this.echoAnswered();
    }
  }

  // The keys' echo came (or they were long enough ago): a line editor that switched on meanwhile
  // shows them on its line, where the prompt rules see them.
  private echoAnswered(): void {
    if (this.editorSinceKeys) this.sinceEditor.reset();
    this.editorSinceKeys = false;
  }

  // An OSC 133 payload. True when it is ours (the mark or the hook's answer), which the terminal
  // then does not show; any other is output.
  osc133(data: string): boolean {
    if (this.hookPhase === "asked" && this.nonce && data === readyMark(this.nonce)) {
      this.hookPhase = "sent";
      this.rtt = Math.max(this.rtt, this.now() - this.hookAt);
      this.hookAt = this.now();
      this.secret = this.pendingSecret;
      this.out.keep(this.secret);
      // read by the shell's silent read, never by its line editor: not counted as sent
      this.out.hookBody(hookBodyText(this.nonce, this.secret, this.sense.echoRows?.() ?? 1));
      return true;
    }
    if (!this.secret || data !== promptMark(this.secret)) return false;
    this.hooked = true;
    if (this.hookPhase === "sent") this.finishHook();
    if (this.history) return true;
    ({ proof: this.proof, owedOnly: this.owedOnly } = this.owed.mark());
    this.atPrompt = true;
    this.editorOnAt = -Infinity;
    this.sentSinceMark = false;
    this.foreign = false;
    this.markAt = this.now();
    this.awaitEditor = this.editorSeen;
    this.out.mark();
    this.poll();
    return true;
  }

  // The line editor switched bracketed paste on: it starts reading a line.
  editorOn(row: number): void {
    this.editorSeen = true;
    this.editorRow = row;
    if (this.atPrompt && this.editorOnAt === -Infinity && !this.history) {
      this.editorOnAt = this.now();
      this.editorAtPrompts = true;
    }
    this.awaitEditor = false;
    // keys whose echo has not come may reach this line editor yet
    if (!this.echo.pending) this.sinceEditor.reset();
    else this.editorSinceKeys = true;
    if (this.hooked && !this.atPrompt && !this.history && !this.foreign) {
      this.foreign = true;
      this.poll(); // the file panel says so
    }
  }

  // The shell's marks say when its prompt comes (not while an attached terminal replays history).
  get marking(): boolean {
    return this.hooked && !this.history;
  }

  // Switched off: the line editor stopped reading (a line was accepted, a program runs).
  editorOff(): void {
    this.atPrompt = this.proof = false;
    this.foreign = false;
  }

  // At a marked prompt whose line editor reads, with nothing sent since the mark, lines still owed
  // went to a program, not ahead to the shell: typed ahead, the line editor would have taken each
  // at once (switching off) within a round trip of the mark.
  private settleOwed(now: number): void {
    if (!this.owed.lines || !this.atPrompt || this.editorOnAt === -Infinity || !this.sense.editorOn()) return;
    if (this.sentSinceMark || now - this.outputAt <= SETTLE_MS || !this.sense.parsed()) return;
    if (now - this.editorOnAt <= Math.max(EDITOR_WAIT_MS, 2 * this.rtt)) return;
    this.owed.lines = 0;
    this.proof = this.owedOnly;
  }

  // A new connection (fresh), or an attached one, which replays what it showed first.
  reset(fresh: boolean): void {
    this.replay = this.replaying = !fresh;
    this.secret = "";
    this.folderReported = false;
    this.hooked = this.atPrompt = this.proof = this.foreign = false;
    this.owed.reset(!fresh);
    this.owedOnly = false;
    this.editorOnAt = -Infinity;
    this.rtt = 0;
    this.sinceEditor.reset();
    this.sinceLine.reset();
    this.echo.reset();
    // an attached terminal: what was sent in the other window is not known
    if (!fresh) for (const s of [this.sinceEditor, this.sinceLine]) s.add(BRACKETED_PASTE);
    this.hookPhase = "";
    this.hookFailed = false;
    this.editorSeen = this.editorAtPrompts = false;
    this.awaitEditor = false;
    this.editorRow = -1;
    this.moved = true;
    this.linesSent = 0;
    this.first = undefined;
    this.sentAt = this.keysAt = -Infinity;
    this.eofLast = false;
    this.linesSince = Infinity;
    this.jobs = [];
    this.stop();
    this.shown = "";
    this.out.wait(undefined, undefined, false);
  }

  // Why typing would wait now ("" when it may go): a start-up line, the hook, a line only a shell
  // takes, or "cd".
  why(kind: "line" | "hook" | "shell" | "cd" = "cd"): GateWait {
    if (this.sense.fullScreen()) return "fullscreen";
    if (this.hookPhase) return "busy";
    const now = this.now();
    if (this.hooked && !this.history) {
      this.settleOwed(now);
      if (this.proof) {
        const quiet = now - this.outputAt > SETTLE_MS && this.sense.parsed();
        // once this shell's line editor switched bracketed paste on at its prompts, it is waited
        // for however long: the person's PROMPT_COMMAND may still read the terminal
        if (this.awaitEditor && this.editorAtPrompts) return "busy";
        return quiet && now - this.markAt > (this.awaitEditor ? EDITOR_WAIT_MS : SETTLE_MS) ? "" : "busy";
      }
      if (this.atPrompt) return this.eofLast ? "eof" : "typing";
      return this.foreign ? "other" : "busy";
    }
    if (kind === "cd") return "unknown";
    if (this.echo.settle(now, EDITOR_WAIT_MS)) this.echoAnswered();
    // lines handed over with an attached terminal wait until something is sent
    if (this.history) return this.linesSent ? "unknown" : "prompt";
    return kind === "line" ? this.formRule(now) : this.shellRule(now);
  }

  // Keys went out and nothing has come back since: they may have started a program.
  private keysSinceOutput(): boolean {
    return this.keysAt !== -Infinity && this.outputAt <= this.keysAt;
  }

  // A shell's prompt of the user@host forms, drawn by its line editor, with nothing sent since it
  // switched on (keys typed ahead show on the line after the prompt, which is then no prompt).
  private shellRule(now: number): GateWait {
    const fresh = this.keysAt === -Infinity;
    // the person's keys may still reach this prompt: the offer lets the person act
    if (this.echo.pending) return "prompt";
    if (now - this.outputAt <= SETTLE_MS || !this.sense.parsed() || this.keysSinceOutput()) return fresh ? "prompt" : "busy";
    const l = this.sense.line();
    if (!this.sense.editorOn() || this.editorRow !== l.row) return "prompt";
    if (!this.sinceEditor.none) return "typing";
    return isShellPrompt(l.before) && emptyAfter(l) ? "" : "prompt";
  }

  // Start-up lines: the first onto a quiet prompt of the usual forms, each next onto one that
  // begins like it, drawn on a new line since the last one sent, after the last key the person
  // typed, which ended a line (answers at a login, say).
  private formRule(now: number): GateWait {
    const firstLine = this.linesSent === 0;
    if (now - this.outputAt <= FORM_SETTLE_MS || !this.sense.parsed()) return firstLine ? "prompt" : "busy";
    if (!this.moved || this.keysSinceOutput()) return "busy";
    if (!this.sinceLine.ended || this.echo.pending) return "typing";
    const l = this.sense.line();
    if (!usualPrompt(l)) return firstLine ? "prompt" : "unknown";
    const name = promptName(l.before);
    if (firstLine) this.first = name;
    else if (name !== this.first) return "unknown";
    return "";
  }

  // Types `job` now when the prompt is known to wait on an empty line; false otherwise (nothing is
  // typed).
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
    // a start folder with no line for any shell is left to the person, where no mark proves bash or zsh
    for (const j of lines)
      if (j.text) this.go(j);
      else if (this.hooked && !this.history && j.hooked) this.go({ text: j.hooked });
    this.poll();
  }

  // The person's act: the hook's first line goes now (its second still only once the shell asks).
  hookNow(): void {
    // never behind keys typed at the prompt, nor into a full-screen program
    const w = this.why("hook");
    if (this.hookPhase || w === "typing" || w === "eof" || w === "fullscreen") return;
    this.jobs = this.jobs.filter((j) => !j.hook);
    this.ask();
    this.poll();
  }

  get waiting(): readonly Job[] {
    return this.jobs;
  }

  // The name of the prompt the first start-up line went onto, once one went.
  get firstName(): string | undefined {
    return this.linesSent ? this.first : undefined;
  }

  // Nothing was sent since the window last typed a line, or what was ended a line.
  get lineEnded(): boolean {
    return this.sinceLine.ended;
  }

  // Start-up lines another window held for this terminal, the prompt its first went onto, and
  // whether what was sent there since ended a line (nothing is sent between the two windows).
  handedOver(jobs: readonly Job[], first: string | undefined, ended: boolean): void {
    if (!jobs.length) return;
    if (ended) this.sinceLine.reset();
    if (first !== undefined) {
      this.linesSent = 1;
      this.first = first;
    }
    for (const j of jobs) this.queue({ text: j.text, shell: j.shell, hooked: j.hooked, dir: j.dir });
  }

  // Start-up lines handed to another window: taken from here in the same step, so that only the
  // window they go to types them.
  takeLines(): Job[] {
    const lines = this.jobs.filter((j) => !j.hook);
    this.jobs = this.jobs.filter((j) => j.hook);
    this.poll();
    return lines;
  }

  // Lines taken for a move that did not happen: they wait here again, ahead of any queued since.
  giveBackLines(jobs: readonly Job[]): void {
    if (!jobs.length) return;
    if (!this.jobs.some((j) => !j.hook)) this.linesSince = this.now();
    this.jobs = [...jobs, ...this.jobs];
    this.poll();
    if (this.timer === undefined) this.timer = setInterval(() => this.poll(), GATE_POLL_MS);
  }

  poll(): void {
    this.hookTimeouts();
    const hook = this.jobs.find((j) => j.hook);
    if (hook && !this.why("hook")) {
      this.jobs = this.jobs.filter((j) => j !== hook);
      // proved: this prompt waits on an empty line, and no mark answered what came before it
      this.owed.reset();
      this.ask();
    }
    let lines: LinesWait | undefined;
    let dir = "";
    while (this.jobs.some((j) => !j.hook)) {
      const next = this.jobs.find((j) => !j.hook)!;
      dir = next.dir ?? "";
      let w: LinesWait = this.why(next.shell ? "shell" : "line");
      // only a mark can let it go: it waits for a hook on its way, and where none is, for the person
      if (!next.text && !(this.hooked && !this.history)) w = this.hookPhase || this.jobs.some((j) => j.hook) ? w || "busy" : "name";
      if (w) {
        lines = w;
        break;
      }
      const i = this.jobs.findIndex((j) => !j.hook);
      const job = this.jobs.splice(i, 1)[0];
      // it may go: where the hook is in, the marking shell's prompt proved it
      this.go(this.hooked && !this.history && job.hooked !== undefined ? { text: job.hooked } : job);
      if (!job.shell) this.linesSent++;
      this.linesSince = this.now();
    }
    if (lines === undefined) this.linesSince = Infinity;
    const hookWhy: HookWait | undefined = this.jobs.some((j) => j.hook) ? this.why("hook") || "busy" : this.hookFailed ? (this.hookKeyed ? "keys" : "unanswered") : this.hooked && this.foreign ? this.why("hook") || "other" : undefined;
    const overdue = lines !== undefined && (lines === "name" || this.now() - this.linesSince >= LINES_WAIT_MS);
    // where the start folder waits for the person, the folder; else what the terminal shows
    this.tell(hookWhy, lines, overdue, lines === "name" ? { line: dir } : overdue ? { line: this.sense.line().before.trim(), first: this.first } : undefined);
    if (!this.jobs.length && !this.hookPhase && !(this.hooked && this.foreign)) this.stop();
    else if (this.timer === undefined) this.timer = setInterval(() => this.poll(), GATE_POLL_MS);
  }

  private hookTimeouts(): void {
    const late = this.now() - this.hookAt;
    if (this.hookPhase === "asked" && late > READY_WAIT_MS) {
      // no bash or zsh answered: line two is never sent
      this.hookPhase = "";
      this.hookFailed = true;
      // held until the second line goes, no key of the person's reached the shell
      this.hookKeyed = false;
      this.nonce = "";
      this.out.hookBody("");
    } else if (this.hookPhase === "sent" && late > MARK_WAIT_MS) {
      // no mark: inside tmux or screen (where the folder is still reported), the shell failed, or a
      // key of the person's stopped the read before it took the second line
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
    const text = hookAskText(this.nonce);
    this.sent(text);
    this.hookPhase = "asked";
    this.hookAt = this.now();
    this.hookFailed = this.hookKeyed = false;
    this.out.hookAsk(text);
  }

  private go(job: Job): void {
    this.sent(job.text);
    this.out.send(job.text);
  }

  private sent(text: string): void {
    this.replay = false;
    this.noteSent(text);
    this.sinceLine.reset();
    this.moved = false;
  }

  private tell(hook: HookWait | undefined, lines: LinesWait | undefined, overdue: boolean, shown?: Shown): void {
    const key = `${hook}|${lines}|${overdue}|${shown?.line}|${shown?.first}`;
    if (key === this.shown) return;
    this.shown = key;
    this.out.wait(hook, lines, overdue, shown);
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
  return { row, before, after: after.trimEnd(), cols: t.cols };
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
