// The page's end of the WebKitGTK bridge: commands go out through the "zd"
// script-message handler and come back as {ok} or {err}; channel bytes and
// events come in through window.__zd. No other module knows this transport.
//
// Before this bundle runs, the shell's bootstrap may already have defined
// window.__zd with a queue `q` of calls it received early, each
// [method, ...args] with method "chan", "chanClose", "chanMark" or "event"; they are
// replayed here in order once the real handlers exist.

export class IpcError extends Error {
  readonly command: string;
  constructor(command: string, message: string) {
    super(message);
    this.name = "IpcError";
    this.command = command;
  }
}

type Reply = { ok?: unknown; err?: string };
type Handler = { postMessage(msg: unknown): Promise<Reply> | unknown };
type ZdHooks = {
  chan(id: number, b64: string): void;
  chanClose(id: number): void;
  chanMark(id: number, note?: unknown): void;
  event(name: string, payload: unknown): void;
  q?: unknown[][];
};

declare global {
  interface Window {
    __zd?: Partial<ZdHooks>;
    __zd_label?: string;
    webkit?: { messageHandlers?: Record<string, Handler | undefined> };
  }
}

function handler(): Handler | undefined {
  return typeof window === "undefined" ? undefined : window.webkit?.messageHandlers?.zd;
}

// True when the page runs in the application's web view, with the back end behind it.
export function hasBackEnd(): boolean {
  return handler() !== undefined;
}

export async function invoke<T = unknown>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
  const h = handler();
  if (!h) throw new IpcError(cmd, "The application's back end is not available.");
  // Channels serialise themselves through toJSON; the handler receives plain data.
  const payload = JSON.parse(JSON.stringify({ cmd, args }));
  let reply: Reply;
  try {
    const raw = await h.postMessage(payload);
    // The shell answers with the JSON text of {ok} or {err}: text keeps the order of object keys.
    reply = (typeof raw === "string" ? JSON.parse(raw) : raw) as Reply;
  } catch (e) {
    throw new IpcError(cmd, e instanceof Error ? e.message : String(e));
  }
  if (reply && typeof reply === "object" && "err" in reply && reply.err !== undefined) {
    throw new IpcError(cmd, String(reply.err));
  }
  return (reply && typeof reply === "object" ? reply.ok : undefined) as T;
}

// ---- byte channels ----
//
// Flow control: the back end lets a channel's producer run ahead of the page
// only by a bounded window of bytes, so the page acknowledges what it has
// consumed through the "zdack" handler as [channel id, byte count]. A channel
// acknowledges each message once its callback returns, unless it was made
// with `manualAck`: then its owner calls ack() when it has really consumed the
// bytes (the terminal, after the widget has parsed them). Acknowledgements
// are gathered: sent at once past ACK_STEP_BYTES, or from ACK_NOW_BYTES once
// the channel has consumed everything delivered (its producer may be waiting
// on the window then: a flood moves in window-sized rounds), else after
// ACK_DELAY_MS.
// A channel may also ask for a smaller window (setWindow): a slow consumer
// then holds only a short time's worth of bytes, so what the user types
// shows promptly; the request travels with the next acknowledgement as
// [channel id, byte count, window bytes]. A terminal also tells how many plain
// line feeds scroll everything it holds out of it (setScrollOut), so that the
// back end may drop what would never be seen: [id, count, window or 0, lines].

export const ACK_STEP_BYTES = 262_144;
export const ACK_NOW_BYTES = 4096;
export const ACK_DELAY_MS = 10;

let nextChannelId = 1;
const channels = new Map<number, Channel>();
const unsentAcks = new Map<number, number>();
const unsentWindows = new Map<number, number>();
const unsentScrollOut = new Map<number, number>();
let ackTimer: ReturnType<typeof setTimeout> | undefined;

function ackHandler(): { postMessage(msg: unknown): unknown } | undefined {
  return typeof window === "undefined" ? undefined : window.webkit?.messageHandlers?.zdack;
}

function sendAck(id: number, n: number): void {
  const w = unsentWindows.get(id);
  const lines = unsentScrollOut.get(id);
  unsentWindows.delete(id);
  unsentScrollOut.delete(id);
  try {
    ackHandler()?.postMessage(lines !== undefined ? [id, n, w ?? 0, lines] : w === undefined ? [id, n] : [id, n, w]);
  } catch {
    // a page without the back end (tests, a closing window) has nobody to tell
  }
}

function flushAcks(): void {
  ackTimer = undefined;
  for (const [id, n] of unsentAcks) sendAck(id, n);
  unsentAcks.clear();
  for (const id of new Set([...unsentWindows.keys(), ...unsentScrollOut.keys()])) sendAck(id, 0);
}

function queueAck(id: number, n: number, caughtUp: boolean): void {
  if (n <= 0) return;
  const total = (unsentAcks.get(id) ?? 0) + n;
  if (total >= ACK_STEP_BYTES || (caughtUp && total >= ACK_NOW_BYTES)) {
    unsentAcks.delete(id);
    sendAck(id, total);
    return;
  }
  unsentAcks.set(id, total);
  ackTimer ??= setTimeout(flushAcks, ACK_DELAY_MS);
}

export class Channel {
  readonly id: number;
  onmessage: (bytes: Uint8Array) => void;
  onclose: (() => void) | undefined;
  // The back end marked this point of the stream (the end of a replay), with what it says of it:
  // every byte sent before it has been delivered.
  onmark: ((note: unknown) => void) | undefined;
  private readonly manualAck: boolean;
  private pending = 0; // delivered and not yet acknowledged
  private window = 0; // the window last asked for; 0: the back end's own
  private scrollOut = 0; // the line feeds last told by setScrollOut

  constructor(onmessage: (bytes: Uint8Array) => void = () => {}, opts: { manualAck?: boolean } = {}) {
    this.id = nextChannelId++;
    this.onmessage = onmessage;
    this.manualAck = opts.manualAck ?? false;
    channels.set(this.id, this);
  }

  toJSON(): { __channel__: number } {
    return { __channel__: this.id };
  }

  // Reports `n` delivered bytes as consumed; more than is pending counts as all of it.
  ack(n: number): void {
    const k = Math.min(n, this.pending);
    this.pending -= k;
    queueAck(this.id, k, this.pending === 0);
  }

  // Asks the back end to keep at most `bytes` unacknowledged (it keeps its
  // own floor and ceiling). Small changes are not worth a message.
  setWindow(bytes: number): void {
    if (this.window && Math.abs(bytes - this.window) < this.window / 4) return;
    this.window = bytes;
    unsentWindows.set(this.id, Math.round(bytes));
    ackTimer ??= setTimeout(flushAcks, ACK_DELAY_MS);
  }

  // The plain line feeds after which the consumer keeps nothing of what came before (0: it keeps
  // everything); told to the back end when it changes.
  setScrollOut(lines: number): void {
    if (lines === this.scrollOut) return;
    this.scrollOut = lines;
    unsentScrollOut.set(this.id, lines);
    ackTimer ??= setTimeout(flushAcks, ACK_DELAY_MS);
  }

  // Forget the channel: later data for it is dropped (and acknowledged, so
  // its producer is never left waiting on this page).
  close(): void {
    channels.delete(this.id);
    this.ack(this.pending);
  }

  /** @internal */
  receive(bytes: Uint8Array): void {
    this.pending += bytes.length;
    try {
      this.onmessage(bytes);
    } finally {
      if (!this.manualAck) this.ack(bytes.length);
    }
  }
}

type FromBase64 = (s: string) => Uint8Array;

export function decodeBase64(b64: string): Uint8Array {
  const native = (Uint8Array as unknown as { fromBase64?: FromBase64 }).fromBase64;
  if (native) return native(b64);
  const bin = atob(b64);
  const out = new Uint8Array(bin.length);
  for (let i = 0; i < bin.length; i++) out[i] = bin.charCodeAt(i);
  return out;
}

function decodedLength(b64: string): number {
  const pad = b64.endsWith("==") ? 2 : b64.endsWith("=") ? 1 : 0;
  return (b64.length / 4) * 3 - pad;
}

function deliver(id: number, b64: string): void {
  const ch = channels.get(id);
  if (!ch) {
    queueAck(id, decodedLength(b64), true);
    return;
  }
  const bytes = decodeBase64(b64);
  try {
    ch.receive(bytes);
  } catch (e) {
    // A failing handler must not stop the back end's evaluate call.
    setTimeout(() => {
      throw e;
    });
  }
}

function markChannel(id: number, note: unknown = null): void {
  const ch = channels.get(id);
  try {
    ch?.onmark?.(note);
  } catch (e) {
    setTimeout(() => {
      throw e;
    });
  }
}

function closeChannel(id: number): void {
  const ch = channels.get(id);
  if (!ch) return;
  ch.close();
  ch.onclose?.();
}

// ---- events ----

type Listener = (payload: unknown) => void;
const listeners = new Map<string, Set<Listener>>();

export type Unlisten = () => void;

export function listen(name: string, fn: Listener): Unlisten {
  let set = listeners.get(name);
  if (!set) listeners.set(name, (set = new Set()));
  set.add(fn);
  return () => {
    set.delete(fn);
  };
}

function dispatchEvent(name: string, payload: unknown): void {
  const set = listeners.get(name);
  if (!set) return;
  for (const fn of [...set]) {
    try {
      fn(payload);
    } catch (e) {
      setTimeout(() => {
        throw e;
      });
    }
  }
}

export function windowLabel(): string {
  return (typeof window !== "undefined" && window.__zd_label) || "main";
}

function install(): void {
  if (typeof window === "undefined") return;
  const early = window.__zd?.q ?? [];
  const hooks: ZdHooks = { chan: deliver, chanClose: closeChannel, chanMark: markChannel, event: dispatchEvent };
  window.__zd = hooks;
  for (const entry of early) {
    const [method, ...rest] = entry as [keyof ZdHooks, ...unknown[]];
    const fn = hooks[method];
    if (typeof fn === "function") (fn as (...a: unknown[]) => void)(...rest);
  }
}

install();

// Test hook: lets component tests feed channel bytes and events as the
// back end would.
export const __testing = { deliver, closeChannel, markChannel, dispatchEvent, install, flushAcks };
