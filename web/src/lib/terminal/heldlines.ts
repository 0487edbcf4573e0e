// Start-up lines still waiting when a terminal moves to another window (detached, or back): they
// go with it, through the stored web data the windows share, and wait there as they did here.
import type { Job } from "./typegate";

const KEY = "zdLines.";

export type HeldLines = { jobs: Job[]; first?: string; ended?: boolean };

// False where they could not be stored: they stay with the window that holds them.
export function handLines(termId: number, held: HeldLines | undefined): boolean {
  const lines = (held?.jobs ?? []).filter((j) => !j.hook).map((j) => (j.shell && j.hooked !== undefined ? { text: j.text, shell: true, hooked: j.hooked, dir: j.dir } : { text: j.text, shell: !!j.shell }));
  try {
    if (lines.length) localStorage.setItem(KEY + termId, JSON.stringify({ lines, first: held?.first, ended: !!held?.ended }));
    else localStorage.removeItem(KEY + termId);
    return true;
  } catch {
    // no storage: the lines stay behind, and the window they go to says nothing of them
    return false;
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
  // a start folder's cd keeps its line for bash and zsh, the only one where no line is for any shell
  const hooked = (j: { shell?: unknown; hooked?: unknown }) => (j.shell === true && typeof j.hooked === "string" && j.hooked !== "" ? j.hooked : undefined);
  // and the folder, named where the person is to change to it
  const dir = (j: { dir?: unknown }) => (typeof j.dir === "string" ? { dir: j.dir } : {});
  const jobs = raw.lines
    .filter((j) => typeof j?.text === "string" && (j.text !== "" || hooked(j) !== undefined))
    .map((j): Job => (j.shell !== true ? { text: j.text } : hooked(j) === undefined ? { text: j.text, shell: true } : { text: j.text, shell: true, hooked: hooked(j), ...dir(j) }));
  const ended = raw.ended === true;
  return typeof raw.first === "string" ? { jobs, first: raw.first, ended } : { jobs, ended };
}
