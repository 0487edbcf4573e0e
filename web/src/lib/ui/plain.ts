// A name from the sync server shown as text: control and bidi characters and quote marks made
// visible, so that it can neither reorder, hide nor end the quote of what is shown around it, and a
// long one cut.
import { QUOTE_MARKS } from "../peerwords";

export function plain(name: string): string {
  const chars = [...name];
  const shown = chars
    .slice(0, 128)
    .map((c) =>
      /[\p{Cc}\u200E\u200F\u061C\u202A-\u202E\u2066-\u2069]/u.test(c) || QUOTE_MARKS.test(c)
        ? `\\u${c.codePointAt(0)!.toString(16).toUpperCase().padStart(4, "0")}`
        : c,
    )
    .join("");
  return chars.length > 128 ? `${shown}…` : shown;
}
