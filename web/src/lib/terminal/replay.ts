// What of a replay no page has taken in yet. A terminal that moves to another window replays its
// recorded output there; the queries in what a widget took in before were answered (or were
// history already) and are not answered again, but a program that asked while the terminal moved
// (or while no window showed it) waits for its answer.

// How many bytes at the end of a replay no widget took in: those the back end sent no page (its
// mark's `unsent`), and those it sent the window before (`before`) past what that window's widget
// took in (`seen`, handed over). Where the window before did not say, everything it was sent
// counts as taken in: an answer lost is the lesser fault, an answer typed twice reaches the program
// as keys.
export function unseenTail(note: unknown, seen: number | undefined): number {
  const n = note !== null && typeof note === "object" ? (note as { before?: unknown; unsent?: unknown }) : {};
  const count = (v: unknown) => (Number.isSafeInteger(v) && (v as number) >= 0 ? (v as number) : 0);
  const before = count(n.before);
  const missed = seen !== undefined && seen <= before ? before - seen : 0;
  return count(n.unsent) + missed;
}

export function joined(parts: Uint8Array[]): Uint8Array {
  if (parts.length === 1) return parts[0];
  const out = new Uint8Array(parts.reduce((n, p) => n + p.length, 0));
  let at = 0;
  for (const p of parts) {
    out.set(p, at);
    at += p.length;
  }
  return out;
}
