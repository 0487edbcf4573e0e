import { describe, expect, test } from "vitest";
import { quotedName, quotedWords } from "./peerwords";
import { plain } from "./ui/plain";

// Whatever a peer sends, the quote of a sentence ends where the sentence ends it.
describe("a peer's words between the quote marks of a sentence", () => {
  test.each([
    ["a mark of every form drawn as a double quote", 'a"b“c”d„e‟f＂g〝h〞i〟jʺk״l″m', "a\\x22b\\u201Cc\\u201Dd\\u201Ee\\u201Ff\\uFF02g\\u301Dh\\u301Ei\\u301Fj\\u02BAk\\u05F4l\\u2033m"],
    ["controls, bidi controls and invisible characters", "a\x1b[2J\u0085b\u202ec\u2066d\u200be\u2028f\u00adg", "a[2Jbcdefg"],
    ["a byte that is not UTF-8", "a\u{10FF80}b", "a\uFFFDb"],
  ])("%s", (_what, words, shown) => {
    expect(quotedWords(words)).toBe(shown);
  });

  test("bounded, at the end it keeps", () => {
    expect(quotedWords("x".repeat(500), 60)).toBe("x".repeat(60) + "…");
    expect(quotedWords("a" + "y".repeat(500) + "$ ", 60, "tail")).toBe("…" + "y".repeat(58) + "$ ");
  });

  test("a name keeps its unseen characters written out, so two names never read alike", () => {
    expect(quotedName("/srv/a\u200b”b")).toBe("/srv/a\\u200B\\u201Db");
  });

  test("a sync device's name shows its quote marks as escapes", () => {
    expect(plain("laptop” is a member. “x")).toBe("laptop\\u201D is a member. \\u201Cx");
  });
});
