// The release notes (Markdown kept with the interface) read into blocks.

export type Inline = { t: "text" | "bold" | "code"; s: string };
export type NoteBlock =
  | { t: "version"; text: string }
  | { t: "sub"; parts: Inline[] }
  | { t: "item"; parts: Inline[] }
  | { t: "para"; parts: Inline[] };

// **bold** and `code`; anything unmatched stays text.
export function inline(text: string): Inline[] {
  const out: Inline[] = [];
  const re = /\*\*(.+?)\*\*|`([^`]+)`/g;
  let last = 0;
  for (let m = re.exec(text); m; m = re.exec(text)) {
    if (m.index > last) out.push({ t: "text", s: text.slice(last, m.index) });
    out.push(m[1] !== undefined ? { t: "bold", s: m[1] } : { t: "code", s: m[2] });
    last = m.index + m[0].length;
  }
  if (last < text.length) out.push({ t: "text", s: text.slice(last) });
  return out;
}

const flat = (parts: Inline[]) => parts.map((p) => (p.t === "bold" ? `**${p.s}**` : p.t === "code" ? `\`${p.s}\`` : p.s)).join("");

export function parseReleaseNotes(md: string): NoteBlock[] {
  const blocks: NoteBlock[] = [];
  let started = false;
  for (const raw of md.split(/\r\n|\n|\r/)) {
    const line = raw.replace(/\s+$/, "");
    if (/^\[[^\]]*\]: /.test(line)) continue;
    if (line.startsWith("## ")) {
      started = true;
      blocks.push({ t: "version", text: line.slice(3).replace(/[[\]]/g, "").trim() });
      continue;
    }
    if (!started || !line.trim()) continue;
    const prev = blocks[blocks.length - 1];
    if (line.startsWith("### ")) blocks.push({ t: "sub", parts: inline(line.slice(4).trim()) });
    else if (line.startsWith("- ")) blocks.push({ t: "item", parts: inline(line.slice(2).trim()) });
    else if (/^ {2,}\S/.test(line) && prev?.t === "item") prev.parts = inline(flat(prev.parts) + " " + line.trim());
    else blocks.push({ t: "para", parts: inline(line.trim()) });
  }
  // a version with nothing under it goes
  return blocks.filter((b, i) => b.t !== "version" || (blocks[i + 1] !== undefined && blocks[i + 1].t !== "version"));
}
