// A name from the sync server shown as text: control and bidi characters made visible, so that it
// can neither reorder nor hide what is shown around it, and a long one cut.
export function plain(name: string): string {
  const chars = [...name];
  const shown = chars
    .slice(0, 128)
    .map((c) =>
      /[\p{Cc}\u200E\u200F\u061C\u202A-\u202E\u2066-\u2069]/u.test(c)
        ? `\\u${c.codePointAt(0)!.toString(16).toUpperCase().padStart(4, "0")}`
        : c,
    )
    .join("");
  return chars.length > 128 ? `${shown}…` : shown;
}
