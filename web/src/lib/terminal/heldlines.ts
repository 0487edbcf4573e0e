// Start-up lines still waiting when a terminal moves to another window (detached, or back): they
// go with it, through the stored web data the windows share, and wait there as they did here.
import type { Job } from "./typegate";

const KEY = "zdLines.";

export type HeldLines = { jobs: Job[]; first?: string; ended?: boolean };

export function handLines(termId: number, held: HeldLines | undefined): void {
  const lines = (held?.jobs ?? []).filter((j) => !j.hook).map((j) => ({ text: j.text, shell: !!j.shell }));
  try {
    if (lines.length) localStorage.setItem(KEY + termId, JSON.stringify({ lines, first: held?.first, ended: !!held?.ended }));
    else localStorage.removeItem(KEY + termId);
  } catch {
    // no storage: the lines stay behind, and the window they go to says nothing of them
  }
}

// The lines handed over with terminal `termId`; taken once.
export function takeLines(termId: number): HeldLines {
  let raw: { lines?: unknown; first?: unknown; ended?: unknown } | null;
  try {
    const text = localStorage.getItem(KEY + termId);
    localStorage.removeItem(KEY + termId);
    raw = text === null ? null : JSON.parse(text);
  } catch {
    return { jobs: [] };
  }
  if (!raw || !Array.isArray(raw.lines)) return { jobs: [] };
  const jobs = raw.lines.filter((j) => typeof j?.text === "string" && j.text !== "").map((j): Job => (j.shell === true ? { text: j.text, shell: true } : { text: j.text }));
  const ended = raw.ended === true;
  return typeof raw.first === "string" ? { jobs, first: raw.first, ended } : { jobs, ended };
}
