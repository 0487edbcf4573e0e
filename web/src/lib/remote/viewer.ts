// Pure pieces of the viewer window: the sentences that end a session, the match number, where a
// point falls in the letterboxed picture, mouse buttons, file ids and the H.264 codec string.

export type PeerOs = "" | "linux" | "macos" | "windows";

export const INCOMING_FILE_ID_FLOOR = 2 ** 31;
export const PICTURE_LEVELS = [0, 1, 2] as const;
export const DECODER_PACKAGE = "gstreamer1.0-libav";

export const NO_DECODER_TEXT =
  `This computer cannot show remote screens: its H.264 decoder is missing. Install the package ${DECODER_PACKAGE} and open the window again.`;
export const NO_PATH_TEXT = "No path between the two computers, not even through the relay. Check that both have internet access.";
export const SESSION_ENDED_TEXT = "The session ended.";
export const RESTARTING_TEXT =
  "That computer restarts in about a minute. It will be reachable again at the login screen a few minutes later: connect to it again then.";

export function isPc(os: PeerOs): boolean {
  return os === "windows";
}

export function lostText(os: PeerOs): string {
  return isPc(os) ? "The connection to the PC was lost." : "The connection to the other computer was lost.";
}

// A host's refusal without a code is worded as the person's decline; while it hosts a session it
// answers every request but a decline with this reason, which no person chose.
const DECLINED_PREFIX = "the person at the other computer declined: ";
const HOST_BUSY = "this computer is already in a session";
export const HOST_BUSY_TEXT = "That computer is already in a session with someone else: try again when it ends.";

// "denied:" code ":" reason, the code of lower-case letters and underscores; the reason may span lines.
export function refusalText(failure: string): string {
  if (failure === DECLINED_PREFIX + HOST_BUSY) return HOST_BUSY_TEXT;
  const m = /^denied:([a-z_]+):([\s\S]*)$/.exec(failure);
  if (!m) return failure;
  const [, code, why] = m;
  switch (code) {
    case "credentials":
      return "Wrong unattended password or 2FA code.";
    case "need_totp":
      return "That computer asks for a 2FA code again: connect again and type the code from your authenticator app.";
    case "locked":
      return "Too many wrong tries: that computer waits 15 minutes before it checks again.";
    case "not_account":
      return "That computer does not know this one yet: open Zavik Deck there and unlock it once, so it sees your account's computers.";
    case "off":
      return "Unattended access is off on that computer.";
    case "busy":
      return `That computer cannot take a session right now: ${why}`;
    case "telegram":
      return why.startsWith("not approved on Telegram")
        ? "The connection was not approved on Telegram."
        : `That computer asks for approval on Telegram, but it could not be asked: ${why}`;
    default:
      return why;
  }
}

export function byeText(reason: string | undefined, os: PeerOs): string {
  if (!reason || reason.startsWith("the person at the other Mac") || reason.startsWith("the person at the other computer"))
    return isPc(os) ? "The PC ended the session." : "The other computer ended the session.";
  return reason;
}

// SHA-256 of the offer text; its first four bytes big-endian, modulo 10,000, four digits.
export async function matchNumber(offer: string): Promise<string> {
  const digest = new Uint8Array(await crypto.subtle.digest("SHA-256", new TextEncoder().encode(offer)));
  const n = ((digest[0] << 24) >>> 0) + (digest[1] << 16) + (digest[2] << 8) + digest[3];
  return String(n % 10_000).padStart(4, "0");
}

export type Rect = { left: number; top: number; width: number; height: number };

// The picture fitted into the element, keeping its aspect and centred; the whole element when any
// size is 0.
export function pictureRect(el: Rect, picW: number, picH: number): Rect {
  if (!el.width || !el.height || !picW || !picH) return { ...el };
  const scale = Math.min(el.width / picW, el.height / picH);
  const width = picW * scale;
  const height = picH * scale;
  return { left: el.left + (el.width - width) / 2, top: el.top + (el.height - height) / 2, width, height };
}

// A point as fractions of the picture: null outside it unless clamped; clamped values lie in 0..1.
export function mapPoint(r: Rect, px: number, py: number, clamp: boolean): { x: number; y: number } | null {
  let x = (px - r.left) / r.width;
  let y = (py - r.top) / r.height;
  if (clamp) {
    const c = (v: number) => (Number.isFinite(v) ? Math.min(1, Math.max(0, v)) : 0);
    return { x: c(x), y: c(y) };
  }
  if (!Number.isFinite(x) || !Number.isFinite(y) || x < 0 || x > 1 || y < 0 || y > 1) return null;
  return { x, y };
}

// Primary with Control (and without Super) is the secondary click; middle 1; secondary 2.
export function buttonOf(button: number, ctrl: boolean, meta: boolean): number {
  if (button === 0 && ctrl && !meta) return 2;
  if (button === 1) return 1;
  if (button === 2) return 2;
  return 0;
}

export function clickCount(detail: number | undefined): number {
  if (!detail || detail < 1) return 1;
  return Math.min(3, detail);
}

// Modifier mask of the wire: shift 1, control 2, option (Alt) 4, command (Super) 8.
export function modMask(e: { shiftKey: boolean; ctrlKey: boolean; altKey: boolean; metaKey: boolean }): number {
  return (e.shiftKey ? 1 : 0) | (e.ctrlKey ? 2 : 0) | (e.altKey ? 4 : 0) | (e.metaKey ? 8 : 0);
}

export function wheelScale(mode: number): number {
  return mode === 1 ? 16 : mode === 2 ? 400 : 1;
}

// Decoded bytes of a Base64 text: 3/4 of its length, less one per trailing "=".
export function b64Size(b64: string): number {
  const pad = b64.endsWith("==") ? 2 : b64.endsWith("=") ? 1 : 0;
  return (b64.length / 4) * 3 - pad;
}

export function percent(done: number | undefined, size: number): number {
  if (size === 0) return 100;
  return Math.min(100, Math.round((100 * (done ?? size)) / size));
}

// The WebCodecs codec string of an Annex B unit's first SPS ("avc1.PPCCLL"), or null without one.
export function codecOf(unit: Uint8Array): string | null {
  for (let i = 0; i + 6 < unit.length; i++) {
    if (unit[i] === 0 && unit[i + 1] === 0 && unit[i + 2] === 1 && (unit[i + 3] & 0x1f) === 7) {
      const hex = (b: number) => b.toString(16).padStart(2, "0");
      return `avc1.${hex(unit[i + 4])}${hex(unit[i + 5])}${hex(unit[i + 6])}`;
    }
  }
  return null;
}

export function readPictureLevel(stored: string | null): number {
  const n = stored === null ? NaN : Number(stored);
  return stored !== null && stored.trim() !== "" && (PICTURE_LEVELS as readonly number[]).includes(n) ? n : 1;
}
