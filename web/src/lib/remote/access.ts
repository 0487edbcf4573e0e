// What the remote-access settings decide on their own: the unattended password's rules as the
// form shows them, the authenticator key in groups, the typed code, and the access log's wording.

import { mark } from "../i18n/tr.svelte";

export type PasswordRule = { text: string; met: boolean };

const MIN_CHARS = 12;
const SECRET_GROUP = 4;

// In the back end's order. The case rule counts only a to z and A to Z.
export function passwordRules(pw: string): PasswordRule[] {
  return [
    { text: mark("12 characters or more"), met: [...pw].length >= MIN_CHARS },
    { text: mark("upper- and lower-case letters"), met: /[a-z]/.test(pw) && /[A-Z]/.test(pw) },
    { text: mark("a number"), met: /[0-9]/.test(pw) },
    { text: mark("a symbol"), met: /[^\p{Alphabetic}\p{N}\p{White_Space}]/u.test(pw) },
  ];
}

export function passwordOk(pw: string): boolean {
  return passwordRules(pw).every((r) => r.met);
}

// "ABCD EFGH …": a blank after every four characters.
export function groupSecret(secret: string): string {
  return (secret.match(new RegExp(`.{1,${SECRET_GROUP}}`, "g")) ?? []).join(" ");
}

// The typed code without its blanks.
export function cleanCode(code: string): string {
  return code.replace(/\s+/g, "");
}

export function codeReady(code: string): boolean {
  return /^[0-9]{6}$/.test(cleanCode(code));
}

// The first row that matches, in this order.
const EVENTS: [(e: string) => boolean, string][] = [
  [(e) => e === "telegram:asked", mark("Asked on Telegram")],
  [(e) => e === "telegram:approved", mark("Approved on Telegram")],
  [(e) => e.startsWith("refused:telegram"), mark("Not approved on Telegram")],
  [(e) => e === "connected", mark("Connected")],
  [(e) => e === "ended", mark("Session ended")],
  [(e) => e === "enabled", mark("Turned on")],
  [(e) => e === "disabled", mark("Turned off")],
  [(e) => e === "password_changed", mark("Password changed")],
  [(e) => e === "refused:credentials", mark("Wrong password or code")],
  [(e) => e === "refused:locked", mark("Refused: waiting after wrong tries")],
  [(e) => e === "refused:need_totp", mark("Asked for a 2FA code")],
  [(e) => e === "refused:not_account", mark("Refused: not one of your computers")],
  [(e) => e.startsWith("refused"), mark("Refused")],
];

// The English key of an event's text, or the event itself when no row matches.
export function eventText(event: string): { text: string; known: boolean } {
  for (const [match, text] of EVENTS) if (match(event)) return { text, known: true };
  return { text: event, known: false };
}

// The Telegram wait: a status read every 3 s, at most 200 times (10 minutes).
export const TELEGRAM_POLL_MS = 3000;
export const TELEGRAM_POLL_TRIES = 200;

// The back end ends the name of a sender the account does not know with this (a name the sender
// chose, so it is shown apart from the account's and with its controls made visible).
export const STRANGER_SUFFIX = " (unknown)";

export type LogRow = { ts: number; event: string; who: string };

// The account's lines and the strangers', each in the order given; a stranger's name without the
// ending that marks it.
export function splitLog(log: LogRow[]): { mine: LogRow[]; strangers: LogRow[] } {
  const mine: LogRow[] = [];
  const strangers: LogRow[] = [];
  for (const e of log) {
    if (e.who.endsWith(STRANGER_SUFFIX)) strangers.push({ ...e, who: e.who.slice(0, -STRANGER_SUFFIX.length) });
    else mine.push(e);
  }
  return { mine, strangers };
}
