// The follow-folder hook of one pane: typed through the pane's gate onto an empty prompt, answered
// by the shell's folder report.
import type { Terminal } from "@xterm/xterm";
import { HOOK_READ_S, HookTracker, readReport, type FolderReport } from "./cwdhook";
import type { Disposable } from "./disposables";

// Keys held behind the hook's first line go once its second is sent ahead of them or, without it,
// once the shell's read, which starts after the first arrived, can no longer be waiting for it:
// let go earlier, they would be taken by the read.
export const KEYS_HOLD_MS = HOOK_READ_S * 1000 + 1000;
// Once the second line is sent they still wait, until the hook's report or mark proves that the
// read took that line: a Control+C, Control+Z or Control+\ reaching the terminal while the line
// still waits to be read makes the terminal throw it away, and the hook never goes in. Without that
// proof they go after twice the time the shell took to answer the first line, and at least this.
export const KEYS_PROOF_MS = 1_000;

export type FollowHooks = {
  push: (data: string) => void;
  // What is written after the hook's first line waits (hold) until its second is sent ahead of it
  // (release).
  hold: () => void;
  release: (ahead?: string) => void;
  // Goes now, ahead of what is held, which stays held.
  before: (text: string) => void;
  altScreen: () => boolean;
  // Reports wait for the next prompt mark (the marking shell's own report comes just before it).
  marked: () => boolean;
  oncwd: (path: string) => void;
  // The secret this connection's hook puts in its reports ("" before one is typed).
  secret: () => string;
  // The report being read was printed before Follow was last ticked.
  stale: () => boolean;
  // It is part of the history an attached terminal replays, which the window it came from may have
  // read before Follow was ticked there: only the hook's own count.
  history: () => boolean;
  // A report that does not tell the shell's folder exactly: "old" where the marking shell runs an
  // earlier hook (its reports are not ours), "moved" where the hook found the shell's folder gone
  // from its name, "long" where its name is too long for the system to look up, "denied" where the
  // shell may not look into it (or a folder above it), "locale" where the
  // shell could not write a name byte by byte, "foreign" where, unmarked, it reads as the hook's
  // but bears another connection's secret, "form" otherwise.
  unreadable: (why: FolderUnread) => void;
  // A folder reported that the panel does not go to by itself: said, and where it has a button the
  // person may go there.
  offer?: (o: FolderOffer) => void;
  // A report of this connection's hook came, followed or not.
  heard?: () => void;
  // The host of this connection's server came to be known (kept for a window that attaches later).
  keepHost?: (host: string) => void;
};

// "unproved": nothing proves that the hook printed it (a banner, a file shown, a program);
// "elsewhere": it names another host than this connection's server.
export type FolderOffer = { path: string; host: string; why: "unproved" | "elsewhere" };

export type FolderUnread = "form" | "old" | "moved" | "locale" | "long" | "denied" | "foreign";
// Written by this connection's hook (it bears the secret), read or not.
const hookMade = (r: FolderReport) => r.kind === "ours" || (r.kind === "unreadable" && !!r.mine);
type Held = { r: FolderReport; stale: boolean };

export class FolderFollow {
  private tracker: HookTracker | undefined;
  private hooks: FollowHooks;
  private holding: ReturnType<typeof setTimeout> | undefined;
  // The hook's first line went at this time; its second is sent, and the keys wait for the proof.
  private askedAt = 0;
  private proving = false;
  private held: Held | undefined;
  private heldOurs: Held | undefined;
  // A report of the hook came on this connection: from then on only its reports tell the folder.
  private ours = false;
  // The host this connection's server has as its name: that of the first report of the hook on
  // this connection, kept whatever later reports name. A report naming another host comes from
  // elsewhere (a shell started from this one with ssh, hooked too) and is not this server's folder.
  private host: string | undefined;

  constructor(hooks: FollowHooks) {
    this.hooks = hooks;
  }

  // Keys typed right behind the hook's first line would reach the shell's silent read before its
  // second line: they wait until that is sent, or until no read can be waiting.
  ask(line: string): void {
    if (!this.tracker) return;
    this.tracker.sent(line);
    this.hooks.push(line);
    this.release();
    this.hooks.hold();
    this.askedAt = Date.now();
    this.holding = setTimeout(() => this.release(), KEYS_HOLD_MS);
  }

  // The hook's second line, or "" when its answer did not come in time: then the echo of the first
  // (which no report will erase) goes from the screen, and the keys still wait for the read's end.
  body(text: string): void {
    if (!text) return this.tracker?.reported(this.hooks.altScreen());
    if (this.holding === undefined) return this.hooks.push(text);
    clearTimeout(this.holding);
    this.hooks.before(text);
    this.proving = true;
    this.holding = setTimeout(() => this.release(), Math.max(KEYS_PROOF_MS, 2 * (Date.now() - this.askedAt)));
  }

  // The rows the hook's line one and the prompt before it took.
  echoRows(): number {
    return this.tracker?.echoRows() ?? 1;
  }

  private release(ahead = ""): void {
    if (this.holding === undefined) return;
    clearTimeout(this.holding);
    this.holding = undefined;
    this.proving = false;
    this.hooks.release(ahead);
  }

  // The second line was read: the shell ran it.
  private proved(): void {
    if (this.proving) this.release();
  }

  reset(): void {
    this.held = this.heldOurs = this.host = undefined;
    this.ours = false;
    this.release();
  }

  // The host of this connection's server, as a window that had the terminal before knew it.
  knownHost(host: string): void {
    this.host = host || undefined;
  }

  private offer(o: FolderOffer): void {
    this.hooks.offer?.(o);
  }

  // A trusted prompt mark: the report that came before it is the marking shell's. That shell
  // writes its own just before the mark; one without its secret there comes from an earlier hook.
  mark(): void {
    this.proved();
    // the hook's own, where a report printed after it (a PROMPT_COMMAND of the person's) followed
    const h = this.heldOurs ?? this.held;
    this.held = this.heldOurs = undefined;
    if (h === undefined) return;
    if (h.r.kind === "other" || (h.r.kind === "unreadable" && !h.r.mine)) this.take({ kind: "unreadable" }, h.stale, "old");
    else this.take(h.r, h.stale);
  }

  private take(r: FolderReport, stale: boolean, why: FolderUnread = "form"): void {
    // once the hook reports, anything else is printed by a program or another shell; what the hook
    // itself could not read still counts
    if (stale || (this.ours && !hookMade(r) && why !== "old")) return;
    if (r.kind === "unreadable") {
      // the hook is in and reports, though it cannot name the folder
      if (hookMade(r)) this.hooks.heard?.();
      return this.hooks.unreadable(r.why ?? why);
    }
    const elsewhere = this.host !== undefined && r.host !== this.host;
    // nothing proves who printed it: the person may go there
    if (r.kind === "other") return this.offer({ path: r.path, host: r.host, why: elsewhere ? "elsewhere" : "unproved" });
    this.ours = true;
    this.hooks.heard?.();
    if (this.host === undefined) {
      this.host = r.host;
      this.hooks.keepHost?.(r.host);
    }
    if (elsewhere) return this.offer({ path: r.path, host: r.host, why: "elsewhere" });
    this.hooks.oncwd(r.path);
  }

  attach(t: Terminal): Disposable {
    const tracker = (this.tracker = new HookTracker(t));
    const reports = t.parser.registerOscHandler(7, (data) => {
      const r = readReport(data, this.hooks.secret());
      if (r !== null && hookMade(r)) this.proved();
      if (r !== null) {
        const stale = this.hooks.stale() || (!hookMade(r) && this.hooks.history());
        if (this.hooks.marked()) {
          this.held = { r, stale };
          if (hookMade(r)) this.heldOurs = this.held;
        }
        else this.take(r, stale);
      }
      this.tracker?.reported(this.hooks.altScreen());
      return true;
    });
    return { dispose: () => (reports.dispose(), tracker.dispose()) };
  }
}
