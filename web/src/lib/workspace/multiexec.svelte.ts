// MultiExec: what the user types in one target terminal goes to the other
// targets too. Only typed and pasted input travels: the widget's own answers to
// its program's queries belong to the pane that was asked.

import type { ConfirmOptions } from "../ui/confirm.svelte";
import type { PaneApi } from "../terminal/paneapi";
import type { Pane } from "./pane";

export const IDLE_LIMIT_MS = 300_000;
export const IDLE_CHECK_MS = 15_000;
const PREVIEW_LINES = 6;

type Tr = (text: string, params?: Record<string, unknown>) => string;

export type MultiExecHost = {
  panes: () => Pane[];
  pane: (id: number) => Pane | undefined;
  api: (id: number) => PaneApi | undefined;
  confirm: (o: ConfirmOptions) => Promise<boolean>;
  tr: Tr;
  now?: () => number;
};

export const isProduction = (p: Pick<Pane, "env">) => p.env === "production";
export const canTarget = (p: Pick<Pane, "id" | "kind">) => p.id !== 0 && p.kind !== "home" && p.kind !== "ftp";

export function pasteLines(text: string): string[] {
  return text.replace(/[\r\n]+$/, "").split(/\r\n|\n|\r/);
}

export function pasteConfirmation(text: string, titles: string[], tr: Tr): ConfirmOptions | null {
  const lines = pasteLines(text);
  if (lines.length < 2) return null;
  let preview = lines.slice(0, PREVIEW_LINES).join("\n");
  if (lines.length > PREVIEW_LINES) preview += "\n" + tr("… (+{n} more)", { n: lines.length - PREVIEW_LINES });
  return {
    title: tr("Paste {lines} lines into {n} terminals?", { lines: lines.length, n: titles.length }),
    danger: true,
    okLabel: tr("Paste into {n}", { n: titles.length }),
    lines: [tr("Targets: {list}", { list: titles.join(", ") }), { text: preview, mono: true }],
  };
}

export class MultiExec {
  on = $state(false);
  ids = $state<number[]>([]);
  note = $state("");
  lastTyping = 0;
  private timer: ReturnType<typeof setInterval> | undefined;
  private host: MultiExecHost;

  constructor(host: MultiExecHost) {
    this.host = host;
  }

  private now(): number {
    return this.host.now?.() ?? Date.now();
  }

  // The targets typing reaches now: a tab that never connected, or whose connection ended, is left out.
  titles(): string[] {
    return this.ids
      .map((id) => this.host.pane(id))
      .filter((p) => p !== undefined && p.termId !== undefined && !p.ended)
      .map((p) => p!.title);
  }

  isTarget(id: number): boolean {
    return this.on && this.ids.includes(id);
  }

  toggle(): void {
    if (this.on) return this.off("");
    const { tr } = this.host;
    const all = this.host.panes().filter(canTarget);
    const prod = all.filter(isProduction);
    this.ids = all.filter((p) => !isProduction(p)).map((p) => p.id);
    this.on = true;
    this.note = prod.length ? tr(prod.length === 1 ? "{n} production tab not included" : "{n} production tabs not included", { n: prod.length }) : "";
    this.lastTyping = this.now();
    clearInterval(this.timer);
    this.timer = setInterval(() => this.checkIdle(), IDLE_CHECK_MS);
  }

  off(note: string): void {
    this.on = false;
    this.ids = [];
    this.note = note;
    clearInterval(this.timer);
    this.timer = undefined;
  }

  checkIdle(): void {
    if (this.on && this.now() - this.lastTyping > IDLE_LIMIT_MS)
      this.off(this.host.tr("MultiExec was turned off after 5 minutes without typing"));
  }

  // A pane that opens while MultiExec is on.
  join(p: Pane): void {
    if (this.on && canTarget(p) && !this.ids.includes(p.id)) this.ids.push(p.id);
  }

  drop(id: number): void {
    if (this.ids.includes(id)) this.ids = this.ids.filter((x) => x !== id);
  }

  // The pane's checkbox: leaving is at once; a production pane joins only after a yes.
  async setIncluded(id: number, include: boolean): Promise<void> {
    const p = this.host.pane(id);
    if (!this.on || !p) return;
    if (!include) return this.drop(id);
    if (isProduction(p)) {
      const { tr } = this.host;
      const ok = await this.host.confirm({
        title: tr("Include a PRODUCTION terminal?"),
        danger: true,
        okLabel: tr("Include it"),
        lines: [tr('"{title}" is tagged production. Everything you type in the other MultiExec terminals will also run there.', { title: p.title })],
      });
      if (!ok || !this.on || !this.host.pane(id)) return;
    }
    this.join(p);
  }

  // What the user typed or pasted into pane `from`.
  typed(from: number, data: string): void {
    if (!this.isTarget(from)) return;
    this.lastTyping = this.now();
    this.toOthers(from, data);
  }

  toOthers(from: number, data: string): void {
    for (const id of this.ids) if (id !== from) this.host.api(id)?.write(data);
  }

  // Whether a paste into `from` may go ahead.
  async allowPaste(from: number, text: string): Promise<boolean> {
    if (!this.isTarget(from)) return true;
    const ask = pasteConfirmation(text, this.titles(), this.host.tr);
    return ask ? this.host.confirm(ask) : true;
  }

  dispose(): void {
    clearInterval(this.timer);
  }
}
