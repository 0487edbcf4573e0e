// Keys typed while a terminal moves to another window (detached, or handed back). Each key goes to
// the terminal the person was typing into, once and in order:
// - The window the terminal leaves keeps its pane, and the keyboard on it, for as long as that
//   window has the keyboard; what is typed there goes straight to the terminal, as before the move.
//   Once the keyboard has left (the new window took it, or the person went elsewhere), it waits
//   until what it took was written and then says so.
// - The window the terminal moves to holds what is typed there until its attach has answered and
//   the other window has said that, then sends it first. A window that never says (it crashed,
//   or closed under the person) holds them no longer than KEYS_WAIT_MS: late, never lost.
// The two windows speak through the stored web data they share, keyed by terminal and move.
import { readJson, writeText } from "../prefs/storage";

const KEY = "terminalKeysLeft";
const AGAIN_KEY = "terminalMovesOn";
// How often a window looks for the other's word, and whether it still has the keyboard.
export const MOVE_POLL_MS = 25;
// The window a terminal moved to waits this long past its attach for the word of the one it left.
export const KEYS_WAIT_MS = 3_000;
// The window a terminal leaves keeps taking keys for it this long at most while it keeps the
// keyboard (a desktop that never gives the new window the keyboard).
export const KEYBOARD_WAIT_MS = 8_000;
// Keys the web view still hands over after it said the window lost the keyboard come within this.
export const LATE_KEYS_MS = 200;
// A word nobody took is dropped after this.
const STALE_MS = 60_000;

type Said = Record<string, { move: string; at: number }>;

function said(now: number, key = KEY): Said {
  const v = readJson(key);
  const all: Said = v && typeof v === "object" && !Array.isArray(v) ? (v as Said) : {};
  for (const [id, s] of Object.entries(all)) if (typeof s?.move !== "string" || !(now - s.at < STALE_MS)) delete all[id];
  return all;
}

// A name for one move of one terminal, so that a word left by an earlier move is not taken for it.
export function newMove(): string {
  return Array.from(crypto.getRandomValues(new Uint8Array(8)), (b) => b.toString(16).padStart(2, "0")).join("");
}

// The window terminal `id` left takes no more keys for it in `move`, and wrote all it took.
export function keysLeft(id: number, move: string, now = Date.now()): void {
  const all = said(now);
  all[id] = { move, at: now };
  writeText(KEY, JSON.stringify(all));
}

const sleep = (ms: number) => new Promise<void>((r) => setTimeout(r, ms));

// Waits for that word (taken once); false when `waitMs` passed without it. Without a move there is
// no window to wait for.
export async function whenKeysLeft(id: number, move: string | undefined, waitMs = KEYS_WAIT_MS): Promise<boolean> {
  if (!move) return true;
  const until = Date.now() + waitMs;
  for (;;) {
    const all = said(Date.now());
    if (all[id]?.move === move) {
      delete all[id];
      writeText(KEY, JSON.stringify(all));
      return true;
    }
    if (Date.now() >= until) return false;
    await sleep(MOVE_POLL_MS);
  }
}

// Resolves once `holds` says the keyboard is no longer here (looked at on the window's focus
// changes and every MOVE_POLL_MS) and no key has come for LATE_KEYS_MS since, or after `waitMs`.
// The web view tells the page it lost the focus before it hands over keys the desktop sent it just
// before: those still come, and must reach the terminal that moves, not the one shown next.
export function whenKeyboardGone(holds: () => boolean, waitMs = KEYBOARD_WAIT_MS): Promise<void> {
  return new Promise((resolve) => {
    const until = Date.now() + waitMs;
    let goneAt: number | undefined;
    const key = () => {
      if (goneAt !== undefined) goneAt = Date.now();
    };
    const look = () => {
      const now = Date.now();
      if (now < until) {
        if (holds()) {
          goneAt = undefined;
          return;
        }
        goneAt ??= now;
        if (now - goneAt < LATE_KEYS_MS) return;
      }
      clearInterval(timer);
      window.removeEventListener("blur", look);
      window.removeEventListener("keydown", key, true);
      resolve();
    };
    const timer = setInterval(look, MOVE_POLL_MS);
    window.addEventListener("blur", look);
    window.addEventListener("keydown", key, true);
    look();
  });
}

// While a terminal moves out of this window, after its move was asked for: tells where the
// person's keys are in the page each time that changes while the window has the keyboard, looked at
// on every focus change and every MOVE_POLL_MS: elsewhere (a field, another pane, a dialog that
// opened by itself, the lock screen), or on the moving terminal again (also after the window had
// lost the keyboard and got it back). The back end sees only the desktop's keyboard and presses;
// where the keys are in the page it learns from here, the latest word at the attach.
export function whenKeysElsewhere(here: () => boolean, tell: (elsewhere: boolean) => void): { stop(): void } {
  // As when the move was asked for: the keys on the terminal, in this window.
  let last: "here" | "elsewhere" | "away" = "here";
  const look = () => {
    const now = !document.hasFocus() ? "away" : here() ? "here" : "elsewhere";
    if (now === last) return;
    last = now;
    if (now !== "away") tell(now === "elsewhere");
  };
  const timer = setInterval(look, MOVE_POLL_MS);
  document.addEventListener("focusin", look);
  function stop() {
    clearInterval(timer);
    document.removeEventListener("focusin", look);
  }
  look();
  return { stop };
}

// The person asked to move the terminal out again while it was on its way back (the window it left
// still had the keyboard): the window it comes to moves it on once the keys typed before are in.
export function moveOnAsked(id: number, move: string, now = Date.now()): void {
  const all = said(now, AGAIN_KEY);
  all[id] = { move, at: now };
  writeText(AGAIN_KEY, JSON.stringify(all));
}

// Whether that was asked for this move of terminal `id` (taken once).
export function movesOn(id: number, move: string | undefined, now = Date.now()): boolean {
  if (!move) return false;
  const all = said(now, AGAIN_KEY);
  if (all[id]?.move !== move) return false;
  delete all[id];
  writeText(AGAIN_KEY, JSON.stringify(all));
  return true;
}
