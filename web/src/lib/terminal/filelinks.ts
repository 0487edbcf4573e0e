// Names of files of the current remote folder, found in a terminal line.
import type { ILinkProvider, Terminal } from "@xterm/xterm";

export const MAX_LINE = 4000;
export const MAX_LINKS = 80;

export type FileLink = { name: string; start: number; end: number }; // columns, end exclusive

const TRAILING = /[/*@|=,:;)\]]+$/;

export function findFileLinks(line: string, files: Set<string>): FileLink[] {
  const text = line.replace(/\s+$/, "");
  if (text.length > MAX_LINE || /[\u0000-\u001f]|[^\u0000-\u10ff]/.test(text)) return [];
  const out: FileLink[] = [];
  const token = /'([^']+)'|"([^"]+)"|(\S+)/g;
  for (let m = token.exec(text); m && out.length < MAX_LINKS; m = token.exec(text)) {
    const quoted = m[1] ?? m[2];
    if (quoted !== undefined) {
      if (files.has(quoted)) out.push({ name: quoted, start: m.index + 1, end: m.index + 1 + quoted.length });
      continue;
    }
    let word = m[3];
    let start = m.index;
    if (word.startsWith("./")) {
      word = word.slice(2);
      start += 2;
    }
    if (word.length < 2 || word === "..") continue;
    if (files.has(word)) {
      out.push({ name: word, start, end: start + word.length });
      continue;
    }
    const cut = word.replace(TRAILING, "");
    if (cut !== word && cut.length >= 2 && files.has(cut)) out.push({ name: cut, start, end: start + cut.length });
  }
  return out;
}

// The names found in a line as links that a Control-click opens.
export function fileLinkProvider(t: Terminal, files: () => Set<string> | null, open: (name: string) => void): ILinkProvider {
  return {
    provideLinks(y, cb) {
      const set = files();
      const line = t.buffer.active.getLine(y - 1)?.translateToString(true) ?? "";
      if (!set || !set.size) return cb(undefined);
      const links = findFileLinks(line, set).map((l) => ({
        range: { start: { x: l.start + 1, y }, end: { x: l.end, y } },
        text: l.name,
        decorations: { underline: true, pointerCursor: true },
        activate: (ev: MouseEvent) => {
          if (ev.metaKey || ev.ctrlKey) open(l.name);
        },
      }));
      cb(links.length ? links : undefined);
    },
  };
}
