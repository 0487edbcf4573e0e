// The digits of an ID and session code typed with blanks or dashes, the ID checked first.
import { expect, test } from "vitest";
import { checkConnect } from "../lib/remote/connect";

test.each([
  ["123-456-789", "1234 5678", { id: "123456789", code: "12345678" }],
  ["123 456 78", "1234 5678", "The ID has 9 digits."],
  ["12345678", "1", "The ID has 9 digits."],
  ["123456789", "1234567", "The session code has 8 digits."],
  ["123456789x", "a12345678", { id: "123456789", code: "12345678" }],
])("%s and %s", (id, code, want) => {
  expect(checkConnect(id, code)).toEqual(want);
});
