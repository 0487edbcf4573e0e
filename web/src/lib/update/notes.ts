// Release notes as the update dialog shows them: headings, list items,
// paragraphs and gaps, with bold and code markers taken out.

export type NoteLine = { kind: "heading" | "item" | "para" | "gap"; text: string };

const plain = (s: string) => s.replace(/\*\*(.*?)\*\*/g, "$1").replace(/`([^`]*)`/g, "$1");

export function noteLines(notes: string): NoteLine[] {
  return notes
    .trim()
    .split(/\r?\n/)
    .map((raw): NoteLine => {
      const line = plain(raw);
      const h = /^#{1,6} (.*)$/.exec(line);
      if (h) return { kind: "heading", text: h[1] };
      const item = /^[-*] (.*)$/.exec(line);
      if (item) return { kind: "item", text: item[1] };
      if (line.trim() === "") return { kind: "gap", text: "" };
      return { kind: "para", text: line };
    });
}
