import { describe, expect, test } from "vitest";
import { chooseRoute, decodeDetach } from "./route";

const hex = (s: string) =>
  [...new TextEncoder().encode(s)].map((b) => b.toString(16).padStart(2, "0")).join("");

const spec = { term_id: 3, title: "prod — web", kind: "ssh", session_id: null, sftp: true, follow: false, env: "", scheme: "" };

describe("root view from the query", () => {
  test.each([
    ["", "main"],
    ["?sessionbar=1", "sessionbar"],
    ["?sessionbar=", "main"],
    ["?viewer=1", "viewer"],
    ["?viewer=1&sessionbar=1", "sessionbar"],
    [`?detach=${hex(JSON.stringify(spec))}`, "detached"],
    [`?detach=${hex(JSON.stringify(spec))}a`, "detached"],
    ["?detach=zz", "main"],
    [`?detach=${hex("not json")}`, "main"],
    [`?detach=${hex("[1,2]")}`, "main"],
    ["?detach=c328", "main"],
    ["?detach=7b7d", "main"],
    [`?detach=${hex(JSON.stringify({ ...spec, term_id: "3" }))}`, "main"],
    [`?detach=${hex(JSON.stringify({ term_id: 3, title: "t" }))}`, "main"],
  ])("%s -> %s", (search, view) => {
    expect(chooseRoute(search).view).toBe(view);
  });

  test("the detach parameter decodes to its fields, UTF-8 kept", () => {
    expect(decodeDetach(hex(JSON.stringify(spec)) + "7")).toEqual(spec);
  });
});
