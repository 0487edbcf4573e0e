// Paints a terminal's output stream before the widget sees it: colours links,
// addresses and status words, and the shell prompt. Only plain text is touched:
// escape sequences pass unchanged, and nothing is painted while the program
// has set its own colours or uses the alternate screen.

export type Rgb = [number, number, number];
export type Palette = { link: Rgb; ip: Rgb; error: Rgb; warning: Rgb; ok: Rgb; notice: Rgb; who: Rgb; path: Rgb };

const hex = (h: string): Rgb => [parseInt(h.slice(1, 3), 16), parseInt(h.slice(3, 5), 16), parseInt(h.slice(5, 7), 16)];

export const DARK_PALETTE: Palette = {
  link: hex("#6cb6ff"),
  ip: hex("#ff79c6"),
  error: hex("#ff6b6b"),
  warning: hex("#ffd166"),
  ok: hex("#5fd787"),
  notice: hex("#4dd0e1"),
  who: hex("#5fd787"),
  path: hex("#6cb6ff"),
};

export const LIGHT_PALETTE: Palette = {
  link: hex("#0b62c4"),
  ip: hex("#b0177a"),
  error: hex("#c62828"),
  warning: hex("#9a6700"),
  ok: hex("#1e7d32"),
  notice: hex("#00838f"),
  who: hex("#1e7d32"),
  path: hex("#0b62c4"),
};

// Whether a background colour calls for the dark-background palette.
export function isDarkBackground(colour: string | undefined): boolean {
  let h = (colour ?? "").replace(/^#/, "");
  if (/^[0-9a-fA-F]{3}$/.test(h)) h = h.replace(/./g, (c) => c + c);
  if (!/^[0-9a-fA-F]{6}$/.test(h)) return true;
  const [r, g, b] = hex("#" + h);
  return 0.299 * r + 0.587 * g + 0.114 * b < 140;
}

// A "#rgb" or "#rrggbb" colour as a terminal reports one ("rgb:rrrr/gggg/bbbb"); null for another form.
export function reportedColour(colour: string): string | null {
  let h = colour.replace(/^#/, "");
  if (/^[0-9a-fA-F]{3}$/.test(h)) h = h.replace(/./g, (c) => c + c);
  if (!/^[0-9a-fA-F]{6}$/.test(h)) return null;
  const [r, g, b] = [0, 2, 4].map((i) => h.slice(i, i + 2).toLowerCase().repeat(2));
  return `rgb:${r}/${g}/${b}`;
}

type RuleKind = "link" | "ipv4" | "ipv6" | "error" | "warning" | "ok" | "notice";
export const RULES: { kind: RuleKind; colour: keyof Palette; re: string }[] = [
  { kind: "link", colour: "link", re: String.raw`\b(?:https?|ftp|ssh|sftp):\/\/[^\s'"<>()\[\]{}]+[^\s'"<>()\[\]{}.,;:!?]` },
  {
    kind: "ipv4",
    colour: "ip",
    re: String.raw`(?<![\w.])(?:(?:25[0-5]|2[0-4]\d|1\d\d|[1-9]?\d)\.){3}(?:25[0-5]|2[0-4]\d|1\d\d|[1-9]?\d)(?:\/(?:3[0-2]|[12]?\d))?(?::\d{1,5})?(?!\.?\w)`,
  },
  { kind: "ipv6", colour: "ip", re: String.raw`(?<![\w:.])(?:[0-9A-Fa-f]{0,4}:){2,7}[0-9A-Fa-f]{0,4}(?:\/\d{1,3})?(?![\w:])` },
  {
    kind: "error",
    colour: "error",
    re: String.raw`\b(?:errors?|err|fail(?:s|ed|ure|ures)?|fatal|denied|refused|critical|crit|panic|exception|unreachable|timed out|timeout|invalid|segfault|killed|emerg|corrupt(?:ed)?|not found|no such file or directory)\b`,
  },
  {
    kind: "warning",
    colour: "warning",
    re: String.raw`\b(?:warn(?:s|ing|ings)?|deprecated|caution|attention|restart required|degraded|inactive|disabled|offline|stopped|dead|not (?:enabled|running|active|connected|available|installed))\b`,
  },
  {
    kind: "ok",
    colour: "ok",
    re: String.raw`\b(?:ok|success(?:ful|fully)?|succeeded|passed|active|running|enabled|online|connected|listening|accepted|healthy|up to date)\b`,
  },
  { kind: "notice", colour: "notice", re: String.raw`\b(?:notice|info|note|hint|debug)\b` },
];

// One scanner per rule instead of a single alternation of all rules: the
// alternation defeats the engine's first-character search and costs ~20x
// more in JavaScriptCore. Each scanner keeps its next match; the leftmost
// wins and, at the same start, the rule listed first, as an alternation would.
const SCANNERS = RULES.map((r) => new RegExp(r.re, "gi"));
const IPV4 = RULES.findIndex((r) => r.kind === "ipv4");
const IPV6 = RULES.findIndex((r) => r.kind === "ipv6");
const STATUS_WORD = RULES.map((r) => r.kind === "error" || r.kind === "warning" || r.kind === "ok" || r.kind === "notice");
// Sticky forms confirm a candidate found by a cheap character search.
const IPV4_AT = new RegExp(RULES[IPV4].re, "y");
const IPV6_AT = new RegExp(RULES[IPV6].re, "y");

const isDigit = (c: number) => c >= 48 && c <= 57;
const isHex = (c: number) => isDigit(c) || ((c | 32) >= 97 && (c | 32) <= 102);
const isWord = (c: number) => isDigit(c) || ((c | 32) >= 97 && (c | 32) <= 122) || c === 95;

function matchAt(re: RegExp, s: string, b: number, at: number[]): boolean {
  re.lastIndex = b;
  if (!re.test(s)) return false;
  at[0] = b;
  at[1] = re.lastIndex;
  return true;
}

// An address starts at the first digit of a run ending at a ".", so only runs
// before a "." are tried with the full expression.
function findIpv4(s: string, from: number, at: number[]): void {
  for (let dot = s.indexOf(".", from); dot >= 0; dot = s.indexOf(".", dot + 1)) {
    if (!isDigit(s.charCodeAt(dot + 1))) continue;
    let b = dot;
    while (b > from && dot - b < 4 && isDigit(s.charCodeAt(b - 1))) b--;
    if (b === dot || dot - b > 3) continue;
    const before = b > 0 ? s.charCodeAt(b - 1) : 0;
    if (isWord(before) || before === 46) continue;
    if (matchAt(IPV4_AT, s, b, at)) return;
  }
  at[0] = -1;
}

// Likewise an IPv6 address starts at the hex run before its first ":".
function findIpv6(s: string, from: number, at: number[]): void {
  for (let colon = s.indexOf(":", from); colon >= 0; colon = s.indexOf(":", colon + 1)) {
    // At least one more ":" follows within four hex digits.
    const next = s.charCodeAt(colon + 1);
    if (next !== 58 && !isHex(next)) continue;
    let b = colon;
    while (b > from && colon - b < 5 && isHex(s.charCodeAt(b - 1))) b--;
    if (colon - b > 4) continue;
    const before = b > 0 ? s.charCodeAt(b - 1) : 0;
    if (isWord(before) || before === 58 || before === 46) continue;
    if (matchAt(IPV6_AT, s, b, at)) return;
  }
  at[0] = -1;
}

// Whether an IPv6-shaped match is an address: one "::" or eight groups, and
// some hex digit (a time of day like 10:00:00 is neither).
export function ipv6Acceptable(m: string): boolean {
  return ipv6AcceptableAt(m, 0, m.length);
}

// The same for the match s[from, to), without cutting it out.
function ipv6AcceptableAt(s: string, from: number, to: number): boolean {
  let end = from;
  while (end < to && s.charCodeAt(end) !== 47) end++;
  let hex = false;
  let colons = 0;
  let doubles = 0;
  for (let i = from; i < end; i++) {
    const c = s.charCodeAt(i);
    if (c !== 58) {
      if (isHex(c)) hex = true;
      continue;
    }
    colons++;
    if (i + 1 < end && s.charCodeAt(i + 1) === 58) {
      doubles++;
      colons++;
      i++;
    }
  }
  if (!hex || doubles > 1) return false;
  return doubles === 1 ? colons >= 2 : colons === 7;
}

const fgOpen = (c: Rgb) => `\x1b[38;2;${c[0]};${c[1]};${c[2]}m`;
// Each rule's opening sequence per palette, made once: a log line brings a match or two.
const OPENS = new WeakMap<Palette, string[]>();
function opens(palette: Palette): string[] {
  let o = OPENS.get(palette);
  if (!o) OPENS.set(palette, (o = RULES.map((r) => fgOpen(palette[r.colour]))));
  return o;
}
const boldOpen = (c: Rgb) => `\x1b[1;38;2;${c[0]};${c[1]};${c[2]}m`;

// Rule i's next match [start, end] at or after the current position; start -1 when it has none
// left, -2 before the first search. One set for every call: a coloured log calls this for each
// short run between its colour sequences, and fresh arrays there kept the collector busy.
const NEXT: number[][] = RULES.map(() => [-2, 0]);

export function highlight(text: string, palette: Palette): string {
  const n = RULES.length;
  const at = NEXT;
  const open = opens(palette);
  for (let i = 0; i < n; i++) at[i][0] = -2;
  let out = "";
  let done = 0;
  let pos = 0;
  for (;;) {
    let best = -1;
    for (let i = 0; i < n; i++) {
      const a = at[i];
      if (a[0] !== -1 && a[0] < pos) {
        if (i === IPV4) findIpv4(text, pos, a);
        else if (i === IPV6) findIpv6(text, pos, a);
        else {
          const re = SCANNERS[i];
          re.lastIndex = pos;
          const m = re.exec(text);
          a[0] = m ? m.index : -1;
          if (m) a[1] = m.index + m[0].length;
        }
      }
      if (a[0] >= 0 && (best < 0 || a[0] < at[best][0])) best = i;
    }
    if (best < 0) break;
    const [start, end] = at[best];
    pos = end;
    // A rejected IPv6 candidate is still passed over whole.
    if (best === IPV6 && !ipv6AcceptableAt(text, start, end)) continue;
    // A status word joined to a name by a hyphen is part of the name ("local-ok", "no-error").
    if (STATUS_WORD[best] && (text.charCodeAt(start - 1) === 45 || text.charCodeAt(end) === 45)) continue;
    out += text.slice(done, start) + open[best] + text.slice(start, end) + "\x1b[39m";
    done = end;
  }
  return done === 0 ? text : out + text.slice(done);
}

// Sticky: tried at each line start inside a segment.
const PROMPTS = [
  /(?<who>[\w.-]+@[\w.-]+)(?<a>:)(?<path>[^\s$#][^\r\n$#]*?)(?<b>[$#] )/y,
  /(?<a0>\[)(?<who>[\w.-]+@[\w.-]+)(?<a> )(?<path>[^\s\]][^\]\r\n]*)(?<b>\][$#] ?)/y,
  /(?<who>[\w.-]+@[\w.-]+)(?<a> )(?<path>[^\s%#$][^\r\n%#$]*?)(?<b> [%#] )/y,
];

// A whole line that is one of these prompts and nothing more, behind an optional "(name) " such as a
// virtual environment's or a chroot's.
const WHOLE_PROMPTS = PROMPTS.map((re) => new RegExp("^(?:\\([^()\\s]*\\) )?(?:" + re.source + ")$"));
export function isShellPrompt(text: string): boolean {
  return WHOLE_PROMPTS.some((re) => re.test(text));
}

const unchanged = (s: string) => s;

const endsLine = (s: string) => {
  const c = s.charCodeAt(s.length - 1);
  return c === 10 || c === 13;
};

export type PainterOptions = {
  highlight: () => boolean;
  prompt: () => boolean;
  dark: () => boolean;
};

export const MAX_CARRY = 4096;

export class OutputPainter {
  alt = false;
  fg = false;
  bg = false;
  inverse = false;
  lineStart = true;
  margins = false; // scroll margins set
  private open = false; // an over-long sequence was passed on unfinished
  private carry = "";
  private decoder = new TextDecoder("utf-8");
  private opts: PainterOptions;

  constructor(opts: PainterOptions) {
    this.opts = opts;
  }

  paint(chunk: Uint8Array | string): string {
    const decoded = typeof chunk === "string" ? chunk : this.decoder.decode(chunk, { stream: true });
    const text = this.carry + decoded;
    this.carry = "";
    if (this.open && (text.indexOf("\x07") >= 0 || text.indexOf("\x1b") >= 0)) this.open = false;
    const hl = this.opts.highlight();
    const pr = this.opts.prompt();
    if (!hl && !pr && !this.alt && text.indexOf("\x1b") < 0) {
      // Nothing to paint: only the line-start flag needs to follow.
      if (text.length) this.lineStart = endsLine(text);
      return text;
    }
    const palette = hl || pr ? (this.opts.dark() ? DARK_PALETTE : LIGHT_PALETTE) : DARK_PALETTE;
    const paintPlain = hl ? (s: string) => highlight(s, palette) : unchanged;
    let out = "";
    let pos = 0;
    for (;;) {
      const esc = text.indexOf("\x1b", pos);
      const segment = esc < 0 ? text.slice(pos) : text.slice(pos, esc);
      if (segment) {
        const plain = !this.alt && !this.fg && !this.bg && !this.inverse;
        const painter = plain ? paintPlain : unchanged;
        out += pr && plain ? this.paintPrompt(segment, painter, palette) : painter(segment);
        this.lineStart = endsLine(segment);
      }
      if (esc < 0) break;
      const end = sequenceEnd(text, esc);
      if (end < 0) {
        const rest = text.slice(esc);
        if (rest.length <= MAX_CARRY) this.carry = rest;
        else {
          out += rest;
          this.open = true;
        }
        break;
      }
      const seq = text.slice(esc, end);
      out += seq;
      this.track(seq);
      pos = end;
    }
    return out;
  }

  // No rule's match crosses a line end and a prompt ends in a non-word
  // character, so the text between prompts is painted in one piece.
  private paintPrompt(segment: string, painter: (s: string) => string, palette: Palette): string {
    // Every prompt pattern needs user@host: without "@" no line can match.
    if (segment.indexOf("@") < 0) return painter(segment);
    let out = "";
    let done = 0;
    let at = 0;
    let lineStart = this.lineStart;
    let lf = -2;
    let cr = -2;
    while (at < segment.length) {
      if (lineStart) {
        for (const re of PROMPTS) {
          re.lastIndex = at;
          const m = re.exec(segment);
          if (!m || !m.groups) continue;
          const g = m.groups;
          if (at > done) out += painter(segment.slice(done, at));
          out +=
            (g.a0 ?? "") +
            boldOpen(palette.who) + g.who + "\x1b[22;39m" +
            g.a +
            boldOpen(palette.path) + g.path + "\x1b[22;39m" +
            g.b;
          at += m[0].length;
          done = at;
          break;
        }
      }
      if (lf !== -1 && lf < at) lf = segment.indexOf("\n", at);
      if (cr !== -1 && cr < at) cr = segment.indexOf("\r", at);
      let cut = lf < 0 ? cr : cr < 0 ? lf : Math.min(lf, cr);
      if (cut < 0) break;
      while (cut < segment.length && (segment[cut] === "\n" || segment[cut] === "\r")) cut++;
      at = cut;
      lineStart = true;
    }
    return done === 0 ? painter(segment) : out + painter(segment.slice(done));
  }

  // Whether everything passed on so far ends outside any escape sequence.
  between(): boolean {
    return !this.open;
  }

  // Whether everything passed on so far has ended in the normal screen without scroll margins,
  // outside any sequence: where dropping plain text changes nothing but what scrolls out. The
  // start of a sequence held back for the rest of it has not been passed on: a slice that ends
  // inside one does not stop the dropping (whoever drops starts only after a line end that was
  // passed on).
  atRest(): boolean {
    return !this.open && !this.alt && !this.margins;
  }

  private sgr(ps: number[]): void {
    for (let i = 0; i < ps.length; i++) {
      const p = ps[i];
      if (p === 0) this.fg = this.bg = this.inverse = false;
      else if (p === 7) this.inverse = true;
      else if (p === 27) this.inverse = false;
      else if (p === 39) this.fg = false;
      else if (p === 49) this.bg = false;
      else if ((p >= 30 && p <= 37) || (p >= 90 && p <= 97)) this.fg = true;
      else if ((p >= 40 && p <= 47) || (p >= 100 && p <= 107)) this.bg = true;
      else if (p === 38 || p === 48) {
        if (p === 38) this.fg = true;
        else this.bg = true;
        if (ps[i + 1] === 5) i += 2;
        else if (ps[i + 1] === 2) i += 4;
      }
    }
  }

  private track(seq: string): void {
    if (seq === "\x1bc") this.alt = this.margins = false;
    if (seq[1] !== "[") return;
    const final = seq[seq.length - 1];
    if (final === "m") {
      const ps = sgrParams(seq);
      if (ps) this.sgr(ps);
      return;
    }
    const params = seq.slice(2, -1);
    if (final === "r" && /^[\d;]*$/.test(params)) {
      this.margins = params !== "";
    } else if (final === "p" && params === "!") {
      this.margins = false;
    } else if ((final === "h" || final === "l") && params.startsWith("?")) {
      const modes = params.slice(1).split(";");
      if (modes.some((m) => m === "1049" || m === "1047" || m === "47")) this.alt = final === "h";
    }
  }
}

// The parameters of a CSI sequence ending in "m" when they hold only digits, ";" and ":" (split
// at either, an empty one is 0, none at all is 0); null otherwise. Read by hand: a coloured log
// brings several of these per line.
const SGR_PARAMS: number[] = [];
function sgrParams(seq: string): number[] | null {
  const ps = SGR_PARAMS;
  ps.length = 0;
  let v = 0;
  for (let i = 2; i < seq.length - 1; i++) {
    const c = seq.charCodeAt(i);
    if (c >= 48 && c <= 57) v = v * 10 + (c - 48);
    else if (c === 59 || c === 58) {
      ps.push(v);
      v = 0;
    } else return null;
  }
  ps.push(v);
  return ps;
}

// Index just past the escape sequence starting at `at`, or -1 when the text
// ends before the sequence does.
export function sequenceEnd(text: string, at: number): number {
  const next = text[at + 1];
  if (next === undefined) return -1;
  if (next === "[") {
    for (let i = at + 2; i < text.length; i++) {
      const c = text.charCodeAt(i);
      if (c >= 0x40 && c <= 0x7e) return i + 1;
    }
    return -1;
  }
  if (next === "]" || next === "P" || next === "X" || next === "^" || next === "_") {
    for (let i = at + 2; i < text.length; i++) {
      const c = text[i];
      if (c === "\x07" && next === "]") return i + 1;
      if (c === "\x1b") {
        if (i + 1 >= text.length) return -1;
        if (text[i + 1] === "\\") return i + 2;
      }
    }
    return -1;
  }
  let i = at + 1;
  while (i < text.length && text.charCodeAt(i) >= 0x20 && text.charCodeAt(i) <= 0x2f) i++;
  return i < text.length ? i + 1 : -1;
}
