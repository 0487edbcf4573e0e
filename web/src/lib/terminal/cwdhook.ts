// The working-folder hook: makes a remote shell report its folder with OSC 7
// after every command, and erases the echo of its own injection.

// A byte of a remote name that is not UTF-8 travels as this code point plus the byte.
export const RAW_BYTE_BASE = 0x10ff00;

// Control bytes inside plain single quotes still reach the line editor as
// keys (Ctrl-U wipes the line, a line feed runs it), so a name holding one is
// sent in $'…' form with every such byte escaped. So is a name holding bytes
// that are not UTF-8, which listings carry as U+10FF00 + byte. Every byte from
// 0x80 up is escaped too: zsh's line editor in the C locale reads each as a
// character of its own and changes it. For bash and zsh only.
export function shellQuote(path: string): string {
  if (!/[^\x20-\x7e]/u.test(path)) return "'" + path.replace(/'/g, "'\\''") + "'";
  const hex = (b: number) => "\\x" + b.toString(16).padStart(2, "0");
  const utf8 = new TextEncoder();
  let out = "$'";
  for (const ch of path) {
    const c = ch.codePointAt(0)!;
    if (ch === "\\" || ch === "'") out += "\\" + ch;
    else if (c < 0x20 || c === 0x7f) out += hex(c);
    else if (c >= RAW_BYTE_BASE) out += hex(c - RAW_BYTE_BASE);
    else if (c >= 0x80) for (const b of utf8.encode(ch)) out += hex(b);
    else out += ch;
  }
  return out + "'";
}

// The cd line for bash or zsh.
export function cdCommand(path: string): string {
  return " cd " + shellQuote(path);
}

// The cd line for a shell not known to be bash or zsh, in the one form that sh, dash, busybox ash,
// bash, zsh, fish and tcsh all read as the same bytes: single quotes hold neither a backslash (fish
// reads \\ and \' there as escapes) nor "!" (tcsh expands history there), which go outside them
// behind a backslash. No two quoted runs meet, so zsh's rc_quotes finds no '' in it. Only letters,
// marks, digits, punctuation, symbols and spaces go: every shell reads them as typed. A name with
// any other character has no such form ($'…' is bash's and zsh's only): a control character would
// reach the line editor as a key, a byte that is not UTF-8 has no character, fish drops from what is
// typed the private characters and noncharacters it keeps for itself, and tcsh a C1 control: undefined.
const ANY_SHELL = /^[\p{L}\p{M}\p{N}\p{P}\p{S}\p{Zs}]*$/u;

export function cdAnyShell(path: string): string | undefined {
  if (!ANY_SHELL.test(path)) return undefined;
  return " cd " + path.replace(/[\\'!]|[^\\'!]+/g, (m) => (m.length === 1 && "\\'!".includes(m) ? "\\" + m : "'" + m + "'"));
}

// How long the shell's read of line two waits at most.
export const HOOK_READ_S = 5;

// The length of the secret the hook's marks and reports carry (token(16), in hexadecimal).
export const SECRET_CHARS = 32;

// The hook goes in two steps. Line one asks: in bash or zsh it answers with a ready mark carrying
// `nonce` and starts a silent read; anywhere else it does nothing, and line two is never sent (it
// would run as a command, echoed). Line two goes only once the read runs: typed earlier it reaches
// zsh while its line editor has the terminal, which turns its line feed into a carriage return, so
// the read runs on into the person's next line. Line two, neither echoed nor in the history,
// defines the report and the prompt mark, which carries `secret`: only a mark with it is the
// shell's prompt, and nothing the shell runs is given it (nothing is exported). The secret comes
// after the nonce, ahead of line two's commands, which keep it in a variable: no command text holds
// it, so the person's DEBUG trap naming each command (bash set -T, zsh TRAPDEBUG) never shows it. The
// host the reports name is taken once, when line two first runs in that shell, from the shell's own
// variable (bash's HOSTNAME, zsh's HOST): a person's later `export HOST=0.0.0.0` changes nothing. The nonce also
// makes line one, recalled from zsh's history (bash's entry is removed), do nothing. It ends well
// everywhere, so that a shell showing the last status (fish) shows no failure, and holds up under
// the person's `set -eu`.
// Inside tmux or screen the answer goes through to the window as they pass a program's own
// sequences (tmux once its pane allows it). Where it still does not arrive (another program in
// between), line two never goes and the person's keys may reach the read: only a line that holds
// the nonce runs, from the nonce on (what came ahead of it on that line, a terminal's answer say, is
// dropped); any other goes back onto the line editor's line, not run (zsh's buffer stack; bash's
// readline, through a key the terminal's answer to a status query makes, bound until it is used
// once), ended as it was typed, with whatever was typed behind it after it: the lines then run in
// their order. A line holding the nonce is never put back: it is line two, secret and all. Nor does
// line one hold a status query as text (a trap printing command text with escapes would send one).
// Whatever the person's DEBUG trap prints inside the read's subshell goes to standard error (to
// nothing), and what it prints before that is cut off at the line feed the line read comes behind.
// The window holds the person's keys until the read is over, so this serves keys from elsewhere. The
// terminal stops echoing before the answer goes, so that line two, however fast it comes, is
// never shown before the read has started; that happens in a subshell whose exit turns echo back
// on however the read ends, a Control+C included, with the person's own traps left alone. The
// person's trace (set -x, which zsh writes past any redirection of eval) is off from before the
// read until the second line has run: it would show that line, secret and all.
// Line one must stay short: a 40-column terminal of 19 rows must still hold its whole echo.
// At every prompt the shell prints its folder and the mark (OSC 133;A), after the person's own
// PROMPT_COMMAND (which may still read the terminal) and precmd functions; inside tmux or screen a
// mark could come from another window than the one that reads, so there is none. Nor is there
// one where zsh is about to put text from its buffer stack on the line (push-line, print -z,
// hist_verify): the entry is read and pushed back. Line two also
// erases the echo of line one from the screen, in the output itself, so that a window attaching
// later replays the screen without it: the `rows` the prompt and that echo took, which a narrow
// terminal wraps over several.
export function hookAsk(nonce: string): string {
  const ask = String.raw`[ "%{BASH-$ZSH_NAME}" ]&&[ "%{__zdn-}" != N ]&&__zdn=N&&{ __x=$-;set +x;[ "%{TMUX-}" ]&&tmux set -p allow-passthrough on||:;__l=$'\''\n'\'';__h=$(exec 3>&1 >&2;trap "stty echo" 0;stty -echo;printf "%{TMUX:+\ePtmux;\e}\e]133;Z;$__zdn\a%{TMUX:+\e\\\\}">/dev/tty;read -r -t S;printf %s "$__l$REPLY">&3);__h=%{__h##*$__l};case $__h in *$__zdn*)__h=%{__h#*$__zdn};eval "%{__h:C}";;?*)[ "%{ZSH_NAME-}" ]&&print -rz -- "$__h$__l"||{ while read -rs -t .2;do [[ $REPLY = *$__zdn* ]]||__h=$__h$__l$REPLY;done;bind -x "\"\e[0n\":READLINE_LINE=\$__h\$__l\$READLINE_LINE;READLINE_POINT=999999999;bind -r \"\e[0n\";unset __h";printf "\e[%dn" 5;};esac;[[ $__x = *x* ]]&&set -x;}`
    .replace(/%\{/g, "${")
    .replace(/\bN\b/g, nonce)
    .replace(/\bS\b/, String(HOOK_READ_S))
    .replace(/\bC\b/, String(SECRET_CHARS));
  // One quoted word to eval, so that a shell of another syntax (fish) only parses a string.
  return ` eval '${ask}' 2>/dev/null||true\r`;
}

export function hookBody(nonce: string, secret: string, rows = 1): string {
  const n = Math.max(1, Math.floor(rows));
  if (secret.length !== SECRET_CHARS) throw new Error("a hook secret is " + SECRET_CHARS + " characters");
  return (
    nonce +
    secret +
    // "%{" stands for "${", which a template literal would take as its own. __mte writes its
    // argument into its caller's __mr with every byte outside the plain set as %XX, byte by byte
    // whatever the person's locale (bash in the C locale, zsh without multibyte characters), so
    // that a name's bytes come back whole and nothing in it can end the report. Where bash cannot
    // change its locale (LC_ALL read-only) it writes "%locale": a report that reads as
    // unreadable, never as another folder. $PWD is only a name: where it no longer leads to the
    // shell's folder (renamed, removed, a link on the way changed) the path is "/%moved"; where it
    // is too long for the system to look it up (PATH_MAX, 4096 bytes with its end), "/%long";
    // where the shell may not look into it or a folder above it (no search permission), which
    // makes the same test fail on a folder that never moved, "/%denied".
    // Every variable that may be unset is read with a default, and every command that may fail is
    // a condition or followed by "||:", for the person's `set -eu`.
    // Line one ran these commands with the nonce taken off: $__h holds the secret, then them.
    // The prompt function runs with its errors discarded and the person's trace (set -x) off, which
    // bash would write wherever BASH_XTRACEFD says: the trace would show the secret at every prompt.
    String.raw`__mts="%{__h:L:SN}"; if [ -n "%{ZSH_VERSION-}" ]; then __mth=%{__mth:-%{HOST-}}; else __mth=%{__mth:-%{HOSTNAME-}}; fi; __mte(){ if [ -n "%{ZSH_VERSION-}" ]; then setopt localoptions nomultibyte; else local LC_ALL=C 2>/dev/null||:; [ "%{LC_ALL-}" = C ] || { __mr=%locale; return 0; }; fi; local __s="$1" __c=; __mr=; while [ -n "$__s" ]; do __c="%{__s%%[!A-Za-z0-9/._~-]*}"; __mr="$__mr$__c"; __s="%{__s#"$__c"}"; [ -n "$__s" ] || break; __c="%{__s:0:1}"; printf -v __c '%%%02X' "'$__c"||:; [ %{#__c} = 3 ] || { __mr=%; return 0; }; __mr="$__mr$__c"; __s="%{__s#?}"; done; }; __mtl(){ if [ -n "%{ZSH_VERSION-}" ]; then setopt localoptions nomultibyte; else local LC_ALL=C 2>/dev/null||:; fi; [ %{#PWD} -ge 4096 ]; }; __mtd(){ local p="$PWD"; while [ -n "$p" ]; do if [ -d "$p" ] && [ ! -x "$p" ]; then return 0; fi; p="%{p%/*}"; done; return 1; }; __mt(){ local f __mr=; __mte "%{__mth-}"; f="file://$__mr"; if [ "$PWD" -ef . ]; then __mte "$PWD"; elif __mtl; then __mr=/%long; elif __mtd; then __mr=/%denied; else __mr=/%moved; fi; f="$f$__mr?zd=%{__mts-}"; if [ -n "%{TMUX-}" ]; then [ -n "%{__mtp-}" ] || { tmux set -p allow-passthrough on >/dev/null 2>&1||:; __mtp=1; }; printf '\033Ptmux;\033\033]7;%s\007\033\\' "$f"; elif [ -n "%{STY-}" ]; then printf '\033P\033]7;%s\007\033\\' "$f"; else printf '\033]7;%s\007' "$f"; fi; }; __mtm(){ { local __x=$-; set +x; __mt; if [ -n "%{TMUX-}%{STY-}" ]; then :; elif [ -n "%{ZSH_VERSION-}" ] && read -rz __b; then print -rz -- "$__b"; unset __b; else printf '\033]133;A;zd=%s\007' "%{__mts-}"; fi; case $__x in *x*) set -x;; esac; } 2>/dev/null; }; if [ -n "%{ZSH_VERSION-}" ]; then typeset -ga precmd_functions; (( %{precmd_functions[(I)__mtm]} )) || precmd_functions+=(__mtm); else case "%{PROMPT_COMMAND[*]-}" in *__mtm*) ;; *) case "$(declare -p PROMPT_COMMAND 2>/dev/null)" in "declare -a"*) PROMPT_COMMAND+=("__mtm 2>/dev/null||:");; *) __n=$'\n'; PROMPT_COMMAND="%{PROMPT_COMMAND:+$PROMPT_COMMAND$__n}__mtm 2>/dev/null||:"; unset __n;; esac;; esac; case "$(HISTTIMEFORMAT= history 1 2>/dev/null)" in *__zdn*) history -d -1||:;; esac; fi; if [ -n "%{TMUX-}%{STY-}" ]; then printf '\033[H\033[2J'; else printf '\033[NA\r\033[NM'; fi; unset __h; __mt`
      .replace(/%\{/g, "${")
      .replace(/\\033\[N([AM])/g, `\\033[${n}$1`)
      .replace(/\bL:SN\b/, `0:${SECRET_CHARS}`) + "\n"
  );
}

// What the marks carry: the answer to line one, and the prompt mark.
export const readyMark = (nonce: string) => `Z;${nonce}`;
export const promptMark = (secret: string) => `A;zd=${secret}`;

// A fresh random token, as hexadecimal.
export function token(bytes: number): string {
  const b = crypto.getRandomValues(new Uint8Array(bytes));
  return Array.from(b, (x) => x.toString(16).padStart(2, "0")).join("");
}

export const HOOK_REPORT_WINDOW_MS = 10_000;

// Bytes as the interface carries remote names: UTF-8 as it is; each byte of a sequence that is not
// UTF-8, and of a character from the range that stands for such bytes, as RAW_BYTE_BASE + byte.
export function rawText(b: Uint8Array): string {
  let out = "";
  for (let i = 0; i < b.length; ) {
    const c = b[i];
    let n = 0;
    let cp = c;
    let min = 0;
    if (c < 0x80) n = 1;
    else if (c >= 0xc2 && c <= 0xdf) [n, cp, min] = [2, c & 0x1f, 0x80];
    else if (c >= 0xe0 && c <= 0xef) [n, cp, min] = [3, c & 0x0f, 0x800];
    else if (c >= 0xf0 && c <= 0xf4) [n, cp, min] = [4, c & 0x07, 0x10000];
    let ok = n > 0 && i + n <= b.length;
    for (let k = 1; ok && k < n; k++) {
      if ((b[i + k] & 0xc0) !== 0x80) ok = false;
      else cp = (cp << 6) | (b[i + k] & 0x3f);
    }
    ok &&= cp >= min && cp <= 0x10ffff && (cp < 0xd800 || cp > 0xdfff) && (cp < RAW_BYTE_BASE || cp > RAW_BYTE_BASE + 0xff);
    if (ok) {
      out += String.fromCodePoint(cp);
      i += n;
    } else out += String.fromCodePoint(RAW_BYTE_BASE + b[i++]);
  }
  return out;
}

// What the hook writes: every byte outside this set as %XX.
const PLAIN = /^(?:[A-Za-z0-9/._~-]|%[0-9A-Fa-f]{2})*$/;

function unescapeBytes(s: string): Uint8Array | null {
  if (!PLAIN.test(s)) return null;
  const out: number[] = [];
  for (let i = 0; i < s.length; i++) {
    if (s[i] === "%") {
      out.push(parseInt(s.slice(i + 1, i + 3), 16));
      i += 2;
    } else out.push(s.charCodeAt(i));
  }
  return Uint8Array.from(out);
}

// An OSC 7 folder report:
// - "ours": the hook's, bearing this connection's secret; host and path as their exact bytes.
// - "other": printed by anything else (a shell's own, an earlier hook, a program), read only where
//   a name written raw and one written percent-encoded read alike: no "%", "#", "?" nor control,
//   and no character that stands for a lost byte.
// - "unreadable": a file URL that is neither.
// null: no file URL at all.
// `mine`: it bears this connection's secret, yet does not decode; `why`: the hook said why it wrote
// no name ("%" and a word, which no name it writes holds: "%" itself is written %25), or "foreign":
// it reads as the hook's own, exactly, but bears another secret.
export type FolderReport = { kind: "ours" | "other"; host: string; path: string } | { kind: "unreadable"; mine?: boolean; why?: "moved" | "locale" | "long" | "denied" | "foreign" };

// Room for the longest folder a shell holds, written %XX throughout; past it, nothing is read.
export const REPORT_MAX = 3 * 65_536;

export function readReport(payload: string, secret: string): FolderReport | null {
  if (!payload.startsWith("file://")) return null;
  if (payload.length > REPORT_MAX) return { kind: "unreadable" };
  const rest = payload.slice("file://".length);
  const slash = rest.indexOf("/");
  const q = rest.lastIndexOf("?zd=");
  if (q >= 0 && !rest.slice(q + 4).includes("/")) {
    const host = unescapeBytes(rest.slice(0, slash < 0 ? 0 : slash));
    const path = slash >= 0 && slash < q ? unescapeBytes(rest.slice(slash, q)) : null;
    // exact, in the hook's form, with a secret of its form that is not this connection's: an
    // earlier connection's hook in a shell that outlived it (tmux, screen), or a program's copy
    if (!secret || rest.slice(q + 4) !== secret) return /^[0-9a-f]{32}$/.test(rest.slice(q + 4)) && host && path ? { kind: "unreadable", why: "foreign" } : { kind: "unreadable" };
    if (rest.slice(0, q).includes("%locale")) return { kind: "unreadable", mine: true, why: "locale" };
    if (slash >= 0 && rest.slice(slash, q) === "/%moved") return { kind: "unreadable", mine: true, why: "moved" };
    if (slash >= 0 && rest.slice(slash, q) === "/%long") return { kind: "unreadable", mine: true, why: "long" };
    if (slash >= 0 && rest.slice(slash, q) === "/%denied") return { kind: "unreadable", mine: true, why: "denied" };
    if (!host || !path) return { kind: "unreadable", mine: true };
    return { kind: "ours", host: rawText(host), path: rawText(path) };
  }
  if (slash < 0 || /[%#?\x00-\x1f\x7f-\x9f\uFFFD]|[\u{10FF00}-\u{10FFFF}]/u.test(rest)) return { kind: "unreadable" };
  return { kind: "other", host: rest.slice(0, slash), path: rest.slice(slash) };
}

type Marker = { line: number; dispose(): void };
type Line = {
  isWrapped: boolean;
  translateToString(trimRight?: boolean, startColumn?: number): string;
  getCell(x: number): { getChars(): string; getWidth(): number } | undefined;
};
type CsiParams = (number | number[])[];
export type HookTerm = {
  registerMarker(offset: number): Marker | undefined;
  parser?: { registerCsiHandler(id: { final: string }, cb: (params: CsiParams) => boolean): { dispose(): void } };
  cols: number;
  buffer: { active: { baseY: number; cursorY: number; cursorX: number; length: number; getLine(y: number): Line | undefined } };
  write(data: string, cb?: () => void): void;
};

// Remembers one injection until its first report, then removes the echo of line one where the
// shell has not: only rows that show that echo and nothing else, found by their text.
// The shell's own erase (CSI n A, CR, CSI n M) goes up the n rows counted at its answer. Where they
// are no longer n when it comes (the widget reflowed them to another width, or something printed
// meanwhile), it would erase what is above them, or leave part of the echo: it is left out, and the
// rows of the prompt and echo are found by their text at the report instead.
export class HookTracker {
  private marker: Marker | undefined;
  private deadline = 0;
  private pending = false;
  private echo = "";
  private term: HookTerm;
  private now: () => number;
  // the rows counted for the shell's erase; that erase, once left out (its CSI n M still to come)
  private counted = 0;
  private leftOut = false;
  private skipDelete = 0;
  private handlers: { dispose(): void }[] = [];

  constructor(term: HookTerm, now: () => number = Date.now) {
    this.term = term;
    this.now = now;
    const p = term.parser;
    if (!p) return;
    this.handlers.push(
      p.registerCsiHandler({ final: "A" }, (params) => this.up(params)),
      p.registerCsiHandler({ final: "M" }, (params) => {
        const n = this.skipDelete;
        this.skipDelete = 0;
        return n > 0 && params.length === 1 && params[0] === n;
      }),
    );
  }

  dispose(): void {
    for (const h of this.handlers.splice(0)) h.dispose();
  }

  private up(params: CsiParams): boolean {
    const n = this.counted;
    if (!this.pending || !n || params.length !== 1 || params[0] !== n) return false;
    this.counted = 0;
    if (this.rowsNow() === n) return false;
    this.leftOut = true;
    this.skipDelete = n;
    return true;
  }

  private rowsNow(): number {
    const b = this.term.buffer.active;
    const line = this.marker?.line ?? -1;
    return line >= 0 ? Math.max(1, b.baseY + b.cursorY - line) : 1;
  }

  // The rows from the line the injection went onto down to the cursor's: the prompt and the echo
  // of line one, once the shell has moved past it (at its answer); 1 where that is not known. The
  // shell's erase is told this count.
  echoRows(): number {
    this.counted = this.rowsNow();
    return this.counted;
  }

  // `line`: what was typed (line one), whose echo is to go.
  sent(line: string): void {
    this.marker?.dispose();
    this.marker = this.term.registerMarker(0);
    this.deadline = this.now() + HOOK_REPORT_WINDOW_MS;
    this.pending = true;
    this.counted = 0;
    this.leftOut = false;
    this.echo = line.replace(/[\r\n]+$/, "");
  }

  reported(altScreen: boolean): void {
    if (!this.pending) return;
    this.pending = false;
    // the shell's erase left out: its prompt before the echo goes too, as that erase would have done
    const whole = this.leftOut;
    this.leftOut = false;
    this.counted = 0;
    const marker = this.marker;
    this.marker = undefined;
    const start = marker?.line ?? -1;
    marker?.dispose();
    // A marked line that is gone was deleted by the shell's own erase (or left the scrollback):
    // nothing of the echo is left to remove.
    if (this.now() > this.deadline || altScreen || start < 0 || !this.echo) return;
    const echo = this.echo;
    // Once the widget has parsed what was written so far.
    this.term.write("", () => {
      const buf = this.term.buffer.active;
      const cols = this.term.cols;
      // The line the injection went onto, with the rows wrapped onto it: it must end with the echo,
      // and the cursor must have left it. Anything else (a program wrote into it, or it is not
      // done) proves no row to be the echo's, and nothing goes.
      let end = start + 1;
      while (end < buf.length && buf.getLine(end)?.isWrapped) end++;
      if (buf.baseY + buf.cursorY < end) return;
      let text = "";
      for (let y = start; y < end; y++) text += buf.getLine(y)?.translateToString(y === end - 1) ?? "";
      if (!text.endsWith(echo)) return;
      // What came before the echo on its first row (a prompt, a program's output) stays. The echo
      // (plain ASCII) ends where the last row's text does, counted in cells, since a wide
      // character before it takes two; cell by cell its rows must read as what was typed.
      const last = buf.getLine(end - 1);
      let cells = 0;
      for (let x = cols - 1; x >= 0 && last; x--) {
        const cell = last.getCell(x);
        if (cell && cell.getChars() !== "") {
          cells = x + cell.getWidth();
          break;
        }
      }
      const before = (end - 1 - start) * cols + cells - echo.length;
      if (before < 0) return;
      let first = start + Math.floor(before / cols);
      let col = before % cols;
      let at = 0;
      for (let y = first, c = col; y < end; y++, c = 0) {
        const part = echo.slice(at, at + cols - c);
        if ((buf.getLine(y)?.translateToString(y === end - 1, c) ?? "") !== part) return;
        at += part.length;
      }
      if (at !== echo.length) return;
      if (whole) [first, col] = [start, 0];
      let out = "";
      if (col > 0) {
        if (first >= buf.baseY) out += `\x1b[${first - buf.baseY + 1};${col + 1}H\x1b[K`;
        first++;
      }
      first = Math.max(first, buf.baseY);
      const count = end - first;
      let cursorY = buf.cursorY;
      if (count > 0) {
        out += `\x1b[${first - buf.baseY + 1};1H\x1b[${count}M`;
        cursorY -= count;
      }
      if (out) this.term.write(out + `\x1b[${cursorY + 1};${buf.cursorX + 1}H`);
    });
  }
}
