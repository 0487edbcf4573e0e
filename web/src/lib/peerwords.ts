// A peer's words (a server's text, a host or folder a program reported) inside the quote marks of a
// sentence of ours: whatever they hold, they cannot move, hide or end the words around them.
// Controls, bidi controls and the other characters drawn as nothing are dropped; a mark drawn as a
// double quote in any language's form is written as its escape, so that the quote ends only where
// the sentence ends it; at most `max` characters are kept, the cut shown as "…".
import { shownName } from "./files/browse";

const HIDDEN = /[\p{Cc}\p{Default_Ignorable_Code_Point}\p{Zl}\p{Zp}\uFFF9-\uFFFB]/u;
// Marks drawn as a double quote, in any language's form.
export const QUOTE_MARKS = /["\u02BA\u02DD\u02EE\u05F4\u201C-\u201F\u2033\u2036\u275D\u275E\u2E42\u3003\u301D-\u301F\uFF02\u{1F676}-\u{1F678}]/u;
// a byte that was not UTF-8, carried through the page as a character of its own
const RAW_BYTE = 0x10ff00;

export function quotedWords(words: string, max = 120, keep: "head" | "tail" = "head"): string {
  let chars = [...words]
    .filter((ch) => !HIDDEN.test(ch))
    .map((ch) => {
      const c = ch.codePointAt(0)!;
      return c >= RAW_BYTE || (c >= 0xd800 && c <= 0xdfff) ? "\uFFFD" : ch;
    });
  if (chars.length > max) chars = keep === "head" ? [...chars.slice(0, max), "…"] : ["…", ...chars.slice(-max)];
  return chars.map((ch) => (QUOTE_MARKS.test(ch) ? (ch === '"' ? "\\x22" : "\\u" + ch.codePointAt(0)!.toString(16).toUpperCase().padStart(4, "0")) : ch)).join("");
}

// A name a peer reported (a host, a folder), quoted: its unseen characters are written out as
// shownName writes them, so that two names never read alike.
export function quotedName(name: string): string {
  return quotedWords(shownName(name), 300);
}
