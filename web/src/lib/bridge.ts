// The page's end of the WebKitGTK bridge: commands go out through the "zd"
// script-message handler and come back as {ok} or {err}; channel bytes and
// events come in through window.__zd. No other module knows this transport.
//
// Before this bundle runs, the shell's bootstrap may already have defined
// window.__zd with a queue `q` of calls it received early, each
// [method, ...args] with method "chan", "chanClose" or "event"; they are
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

let nextChannelId = 1;
const channels = new Map<number, Channel>();

export class Channel {
  readonly id: number;
  onmessage: (bytes: Uint8Array) => void;
  onclose: (() => void) | undefined;

  constructor(onmessage: (bytes: Uint8Array) => void = () => {}) {
    this.id = nextChannelId++;
    this.onmessage = onmessage;
    channels.set(this.id, this);
  }

  toJSON(): { __channel__: number } {
    return { __channel__: this.id };
  }

  // Forget the channel: later data for it is dropped.
  close(): void {
    channels.delete(this.id);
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

function deliver(id: number, b64: string): void {
  const ch = channels.get(id);
  if (!ch) return;
  const bytes = decodeBase64(b64);
  try {
    ch.onmessage(bytes);
  } catch (e) {
    // A failing handler must not stop the back end's evaluate call.
    setTimeout(() => {
      throw e;
    });
  }
}

function closeChannel(id: number): void {
  const ch = channels.get(id);
  if (!ch) return;
  channels.delete(id);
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
  const hooks: ZdHooks = { chan: deliver, chanClose: closeChannel, event: dispatchEvent };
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
export const __testing = { deliver, closeChannel, dispatchEvent, install };
