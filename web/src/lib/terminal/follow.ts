// The follow-folder hook of one pane: typed through the pane's gate onto an empty prompt, answered
// by the shell's folder report.
import type { Terminal } from "@xterm/xterm";
import { HookTracker, osc7Report } from "./cwdhook";
import type { Disposable } from "./disposables";
import { READY_WAIT_MS } from "./typegate";

export type FollowHooks = {
  push: (data: string) => void;
  // What is written after the hook's first line waits (hold) until its second is sent ahead of it
  // (release).
  hold: () => void;
  release: (ahead?: string) => void;
  altScreen: () => boolean;
  // Reports wait for the next prompt mark (the marking shell's own report comes just before it).
  marked: () => boolean;
  oncwd: (path: string) => void;
};

export class FolderFollow {
  private tracker: HookTracker | undefined;
  private hooks: FollowHooks;
  private holding: ReturnType<typeof setTimeout> | undefined;
  private held: { host: string; path: string } | undefined;
  // The host the shell's reports name: of the last one a prompt mark vouched for, else of the
  // first. A report naming another host comes from elsewhere (a nested ssh) and is not this
  // host's folder.
  private host: string | undefined;

  constructor(hooks: FollowHooks) {
    this.hooks = hooks;
  }

  // Keys typed right behind the hook's first line would reach the shell's silent read before its
  // second line: they wait until that is sent, or until the shell failed to ask for it.
  ask(line: string): void {
    if (!this.tracker) return;
    this.tracker.sent();
    this.hooks.push(line);
    this.release();
    this.hooks.hold();
    this.holding = setTimeout(() => this.release(), READY_WAIT_MS + 500);
  }

  // The hook's second line, or "" when the shell did not ask for it: then the echo of the first
  // (which no report will erase) goes from the screen.
  body(text: string): void {
    if (!text) this.tracker?.reported(this.hooks.altScreen());
    if (this.holding === undefined) this.hooks.push(text);
    else this.release(text);
  }

  // The rows the hook's line one and the prompt before it took.
  echoRows(): number {
    return this.tracker?.echoRows() ?? 1;
  }

  private release(ahead = ""): void {
    if (this.holding === undefined) return;
    clearTimeout(this.holding);
    this.holding = undefined;
    this.hooks.release(ahead);
  }

  reset(): void {
    this.held = this.host = undefined;
    this.release();
  }

  // A trusted prompt mark: the report that came before it is the marking shell's.
  mark(): void {
    const r = this.held;
    this.held = undefined;
    if (r === undefined) return;
    this.host = r.host;
    this.hooks.oncwd(r.path);
  }

  attach(t: Terminal): Disposable {
    this.tracker = new HookTracker(t);
    return t.parser.registerOscHandler(7, (data) => {
      const r = osc7Report(data);
      if (r !== null) {
        if (this.hooks.marked()) this.held = r;
        else if ((this.host ??= r.host) === r.host) this.hooks.oncwd(r.path);
      }
      this.tracker?.reported(this.hooks.altScreen());
      return true;
    });
  }
}
