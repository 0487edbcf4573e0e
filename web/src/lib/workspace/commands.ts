// The main window's own commands, whichever way they come: the palette, the menu bar or a shortcut.
import { api } from "../api";
import { isDesktop, kindOf } from "../connections/vocab";
import { tr } from "../i18n/tr.svelte";
import { errorText, invoke } from "../ipc/backend";
import type { Session } from "../ipc/types";
import { cleanRecording } from "../macros/macros";
import { SHORTCUTS, answersOverDialog, keyAction, keysOf, type PaletteItem } from "../palette/palette";
import { AppearancePrefs, FONT_DEFAULT, setFontSize } from "../prefs/appearance.svelte";
import { DashPrefs } from "../prefs/dash.svelte";
import { SessionStore, refreshSessions } from "../stores/sessions.svelte";
import { notice } from "../ui/confirm.svelte";
import { toast } from "../ui/toast.svelte";
import { handLines, takeLines } from "../terminal/heldlines";
import { handOver } from "../terminal/widths";
import { keysLeft, newMove, whenKeyboardGone, whenKeysElsewhere } from "../terminal/moving";
import { lockVault } from "../vault/lock";
import type { Layouts } from "./layouts.svelte";
import type { MainWindowState } from "./main.svelte";
import type { Pane } from "./workspace.svelte";

// A file written for the user: where it is, and what it may hold.
function fileNotice(title: string, intro: string, path: string, warning: string): void {
  void notice(title, [intro, { text: path, mono: true }, warning]);
}

export type CommandHooks = {
  locked: () => boolean;
  openDesktop: (s: Session) => void;
};

export class WindowCommands {
  private main: MainWindowState;
  private layouts: Layouts;
  private hooks: CommandHooks;
  // Saved connections this window has asked to identify.
  private identified = new Set<string>();
  // Panes on their way to a window of their own.
  private moving = new Set<number>();

  constructor(main: MainWindowState, layouts: Layouts, hooks: CommandHooks) {
    this.main = main;
    this.layouts = layouts;
    this.hooks = hooks;
  }

  private get ws() {
    return this.main.ws;
  }

  activeTerminal(): Pane | undefined {
    const p = this.ws.activePane;
    return p && p.kind !== "home" && p.kind !== "ftp" ? p : undefined;
  }

  lock = (): void => {
    void lockVault(() => {
      this.layouts.sessionEnds();
      this.ws.dropAllButHome();
    });
  };

  saveLayoutAs = (): void => {
    this.main.namePrompt = {
      title: tr("Save layout"),
      label: tr("Name"),
      ok: tr("Save"),
      answer: (name) => void this.layouts.save(name),
    };
  };

  stopRecording = (): void => {
    const draft = cleanRecording(this.ws.stopRecording()).join("\n");
    this.main.macros = { draft };
  };

  async toggleLog(): Promise<void> {
    const p = this.activeTerminal();
    if (!p || p.termId === undefined) return;
    try {
      if (p.logPath) {
        await api.termLogStop(p.termId);
        p.logPath = undefined;
        return;
      }
      const path = await api.termLogStart(p.termId, p.title);
      p.logPath = path;
      fileNotice(
        tr("Logging this terminal"),
        tr("From now on its output is written, as plain text, to:"),
        path,
        tr("The file is readable only by you. It contains everything the terminal shows, so passwords you type at a visible prompt may end up in it."),
      );
    } catch (e) {
      void notice(tr("Logging failed"), [errorText(e)]);
    }
  }

  async saveText(): Promise<void> {
    const p = this.activeTerminal();
    const h = p ? this.ws.api(p.id) : undefined;
    if (!p || !h) return;
    try {
      const path = await api.saveText(p.title, h.getText());
      fileNotice(
        tr("Terminal text saved"),
        tr("Saved as plain text, readable only by you:"),
        path,
        tr("It contains everything this terminal showed, so passwords that were visible on screen are in it."),
      );
    } catch (e) {
      void notice(tr("Could not save the text"), [errorText(e)]);
    }
  }

  // The pane moves into a window of its own; its back-end terminal stays open for that window.
  // The pane stays here, with the keyboard, until the new window has taken the keyboard: what is
  // typed meanwhile goes to the terminal that moves, and no other terminal here gets the keyboard
  // before the move has landed (moving.ts).
  detach = async (id: number): Promise<void> => {
    if (this.moving.has(id)) return;
    this.moving.add(id);
    let elsewhere: { stop(): void } | undefined;
    try {
      // A pane whose terminal is still on its way here moves on once it is here, after the keys
      // typed for it meanwhile.
      const arriving = this.ws.api(id)?.settled();
      if (arriving) await arriving;
      const spec = this.ws.detachSpec(id);
      if (!spec) return;
      const pane = this.ws.api(id);
      pane?.focus();
      // taken from the pane in the same step: only the new window types them
      const lines = pane?.takeWaitingLines();
      const handed = !!lines && handLines(spec.term_id, lines);
      if (lines && !handed) pane?.giveBackLines(lines);
      try {
        await api.detachOpen(spec);
      } catch (e) {
        takeLines(spec.term_id);
        if (lines && handed) pane?.giveBackLines(lines);
        void notice(tr("Could not open a new window"), [errorText(e)]);
        return;
      }
      this.ws.movingOut(spec.term_id);
      // Keys that went elsewhere here stay there when the new window has the terminal; keys
      // back on it before then follow it.
      elsewhere = whenKeysElsewhere(
        () => !!this.ws.api(id)?.focusedHere(),
        (away) => void api.detachKeysElsewhere(spec.term_id, away).catch(() => undefined),
      );
      // The new window waits for this: what the widget here took in, the rest it answers.
      const move = newMove();
      const seen = await pane?.letGo();
      handOver(spec.term_id, this.ws.pane(id)?.widths, seen, move);
      await whenKeyboardGone(() => !!this.ws.api(id)?.hasKeyboard());
      elsewhere.stop();
      await this.ws.api(id)?.sent();
      keysLeft(spec.term_id, move);
      // Its terminal ended with the new window and the person connected the pane again: that
      // terminal is this window's own, not one to let go of unseen.
      if (this.ws.pane(id)?.termId !== spec.term_id) return;
      this.ws.movedOut(id, spec.term_id);
      this.ws.closePane(id, true);
    } finally {
      elsewhere?.stop();
      this.moving.delete(id);
    }
  };

  // The list shows the new last use once a saved connection is open; an SSH server is identified
  // once per window (the facts and the badge come with the list).
  ready = (p: Pane, id: number): void => {
    p.termId = id;
    if (!p.sessionId) return;
    const sid = p.sessionId;
    if (p.kind === "ssh" && DashPrefs.identify && !this.identified.has(sid)) {
      this.identified.add(sid);
      void invoke("session_identify", { termId: id })
        .catch(() => undefined)
        .then(() => refreshSessions());
      return;
    }
    void refreshSessions();
  };

  paletteItems(): PaletteItem[] {
    const { ws, main, layouts } = this;
    const openSettings = (section: string) => (main.settings = section);
    const it = (title: string, run: () => void, sub?: string, keys?: string): PaletteItem => ({ title, sub, keys, run });
    const logging = !!ws.activePane?.logPath;
    const items: PaletteItem[] = [
      it(tr("New local shell"), () => ws.newLocal(), undefined, keysOf("New local shell")),
      it(tr("Split pane right"), () => ws.split("row"), undefined, keysOf("Split right")),
      it(tr("Split pane down"), () => ws.split("col"), undefined, keysOf("Split down")),
      it(tr("Close pane"), () => void ws.closePaneAsk(ws.active), undefined, keysOf("Close pane")),
      it(tr("Network tools"), () => (main.netTools = { start: "ping", sessionId: ws.activePane?.sessionId ?? "" }), tr("Ping, traceroute, port check, Wake-on-LAN")),
      it(tr("Quick connect…"), () => (main.quickConnect = true), tr("user@host[:port] without creating a session first")),
      it(tr("Save terminal text to a file"), () => void this.saveText(), tr("plain text in ~/Downloads")),
      it(tr("Detach pane to its own window"), () => void this.detach(ws.active), undefined, keysOf("Detach pane to window")),
      it(tr("Next tab"), () => ws.stepTab(1), undefined, keysOf("Next tab")),
      it(tr("Previous tab"), () => ws.stepTab(-1), undefined, keysOf("Previous tab")),
      it(tr("Next pane"), () => ws.stepPane(1), undefined, keysOf("Next pane")),
      it(tr("Previous pane"), () => ws.stepPane(-1), undefined, keysOf("Previous pane")),
      it(tr("Clear terminal"), () => this.activeTerminal() && ws.api(ws.active)?.clear(), undefined, keysOf("Clear terminal")),
      it(
        logging ? "Stop logging this terminal" : "Log this terminal to a file",
        () => void this.toggleLog(),
        logging ? ws.activePane!.logPath : tr("plain text in ~/.local/state/Zavik Deck/logs"),
      ),
      it(tr("Bigger text"), () => setFontSize(AppearancePrefs.fontSize + 1), undefined, "Ctrl++"),
      it(tr("Smaller text"), () => setFontSize(AppearancePrefs.fontSize - 1), undefined, "Ctrl+−"),
      it(tr("Reset text size"), () => setFontSize(FONT_DEFAULT), undefined, "Ctrl+0"),
      it(tr("Toggle sidebar"), () => (main.sidebarShown = !main.sidebarShown), undefined, keysOf("Toggle sidebar")),
      it(tr("Toggle MultiExec"), () => ws.multi.toggle()),
      it(tr("New session…"), () => void (main.editor = { initial: null, kind: "ssh", group: "" }), tr("SSH, Telnet, Serial, Mosh, FTP")),
      it(tr("New group…"), () => void (main.groupEditor = { initial: null, name: "" }), tr("Connections that share an address or a login")),
      it(tr("All connections"), () => ws.gotoTab(0), tr("Home")),
      it(tr("What's new (changelog)"), () => (main.help = "changelog"), tr("Help")),
      it(tr("Trusted hosts"), () => (main.trustedHosts = true), tr("Saved server fingerprints")),
      it(tr("SSH keys"), () => (main.sshKeys = true), tr("Generate keys, install them on hosts")),
      it(tr("Tunnels"), () => (main.tunnels = true)),
      it(tr("Remote desktops"), () => (main.remote = { via: "" }), tr("Your computers, and screens of others")),
      it(tr("Transfers"), () => (main.transfers = true), tr("Downloads and uploads")),
      it(tr("Macros"), () => {
        main.macros = { draft: null };
      }),
      it(tr("Import hosts"), () => (main.importHosts = true)),
      it(tr("Cloud sync"), () => (main.cloudSync = true)),
      it(tr("Settings"), () => openSettings("general"), undefined, keysOf("Settings")),
      it(tr("Security"), () => openSettings("security"), tr("Settings")),
      it(tr("Appearance"), () => openSettings("appearance"), tr("Settings")),
      it(tr("Terminal colours and font"), () => openSettings("terminal"), tr("Settings")),
      it(tr("Save layout as…"), this.saveLayoutAs, tr("Remember the open tabs and splits")),
      it(tr("Reopen last session"), () => void layouts.reopenLast(), tr("Tabs and splits from before")),
      it(tr("Lock vault"), this.lock),
      it(tr("Keyboard shortcuts"), () => (main.help = "shortcuts"), SHORTCUTS.slice(0, 4).map((s) => `${s.name} ${s.keys}`).join(" · ") + " …"),
      it(tr("Download links"), () => (main.help = "downloads"), tr("Zavik Deck for Linux")),
    ];
    for (const l of layouts.list) {
      items.push(it(tr("Open layout: ") + l.name, () => void layouts.openSaved(l), tr("saved layout")));
      items.push(it(tr("Delete layout: ") + l.name, () => void layouts.remove(l).catch((e) => toast(errorText(e), true))));
    }
    for (const s of SessionStore.list) {
      const kind = kindOf(s);
      const where = kind === "serial" ? s.host || "" : (s.user ? s.user + "@" : "") + (s.host || "");
      items.push(it(tr("Connect: ") + s.name, () => (isDesktop(kind) ? this.hooks.openDesktop(s) : ws.openSaved(s)), `${kind} ${where}`));
    }
    return items;
  }

  // Menu items that are the window's own commands.
  menuAction(id: string): void {
    const ws = this.ws;
    if (this.hooks.locked()) return;
    if (id === "new-local") ws.newLocal();
    else if (id === "detach") void this.detach(ws.active);
    else if (id === "font-bigger") setFontSize(AppearancePrefs.fontSize + 1);
    else if (id === "font-smaller") setFontSize(AppearancePrefs.fontSize - 1);
    else if (id === "font-reset") setFontSize(FONT_DEFAULT);
  }

  onKey = (e: KeyboardEvent): void => {
    const { ws, main } = this;
    if (this.hooks.locked() || e.defaultPrevented) return;
    const target = e.target as Element | null;
    const inTerminal = !!target?.closest?.(".xterm");
    const act = keyAction(e, inTerminal);
    if (!act) return;
    if (document.querySelector('[role="dialog"], [role="alertdialog"]') && !answersOverDialog(act)) return;
    const home = ws.active === 0;
    // on Home these keys are not the window's
    if (home && (act.a === "close" || act.a === "clear")) return;
    switch (act.a) {
      case "nextTab":
        ws.stepTab(1);
        break;
      case "prevTab":
        ws.stepTab(-1);
        break;
      case "detach":
        void this.detach(ws.active);
        break;
      case "settings":
        main.settings = main.settings ? null : "general";
        break;
      case "palette":
        main.palette = !main.palette;
        break;
      case "sidebar":
        main.sidebarShown = !main.sidebarShown;
        break;
      case "newLocal":
        ws.newLocal();
        break;
      case "close":
        // Typed for a terminal on its way to a window of its own, which has no pane to close: the
        // person sees it there, and the keys after it are its own, never another tab's.
        if (!this.moving.has(ws.active)) void ws.closePaneAsk(ws.active);
        break;
      case "split":
        ws.split(act.dir);
        break;
      case "nextPane":
        ws.stepPane(1);
        break;
      case "prevPane":
        ws.stepPane(-1);
        break;
      case "clear":
        ws.api(ws.active)?.clear();
        break;
      case "fontSize":
        setFontSize(AppearancePrefs.fontSize + act.delta);
        break;
      case "fontReset":
        setFontSize(FONT_DEFAULT);
        break;
      case "gotoTab":
        if (act.index < ws.tabs.length) ws.gotoTab(act.index);
        break;
    }
    e.preventDefault();
    e.stopPropagation();
  };
}
