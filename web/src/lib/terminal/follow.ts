// The follow-folder hook of one pane: typed through the pane's gate onto an empty prompt, answered
// by the shell's folder report.
import type { Terminal } from "@xterm/xterm";
import { CWD_HOOK, HOOK_READ_S, HookTracker, osc7Path } from "./cwdhook";
import type { Disposable } from "./disposables";

export type FollowHooks = {
  push: (data: string) => void;
  // What is written after the hook waits (hold) until the shell has read it (release).
  hold: () => void;
  release: () => void;
  altScreen: () => boolean;
  oncwd: (path: string) => void;
};

export class FolderFollow {
  // The shell has reported its folder since the pane last connected.
  reported = false;
  private tracker: HookTracker | undefined;
  private hooks: FollowHooks;
  private holding: ReturnType<typeof setTimeout> | undefined;

  constructor(hooks: FollowHooks) {
    this.hooks = hooks;
  }

  // Keys typed right behind the hook would reach the shell before its read has taken line two, and
  // the read would swallow them: they wait for the report, at most as long as the read itself.
  send(): void {
    if (!this.tracker) return;
    this.tracker.sent();
    this.hooks.push(CWD_HOOK);
    this.release();
    this.hooks.hold();
    this.holding = setTimeout(() => this.release(), HOOK_READ_S * 1000);
  }

  private release(): void {
    if (this.holding === undefined) return;
    clearTimeout(this.holding);
    this.holding = undefined;
    this.hooks.release();
  }

  reset(): void {
    this.reported = false;
    this.release();
  }

  attach(t: Terminal): Disposable {
    this.tracker = new HookTracker(t);
    return t.parser.registerOscHandler(7, (data) => {
      this.reported = true;
      this.release();
      const path = osc7Path(data);
      if (path !== null) this.hooks.oncwd(path);
      this.tracker?.reported(this.hooks.altScreen());
      return true;
    });
  }
}
