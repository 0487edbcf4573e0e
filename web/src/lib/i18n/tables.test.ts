import { describe, expect, test } from "vitest";
import { sq } from "./sq";
import { it as itTable } from "./it";
import { ro } from "./ro";

const TABLES: [string, Record<string, string>][] = [
  ["sq", sq],
  ["it", itTable],
  ["ro", ro],
];

const placeholders = (s: string) => [...new Set(s.match(/\{\w+\}/g) ?? [])].sort();
const edges = (s: string) => [s.match(/^\s*/)![0], s.match(/\s*$/)![0]];

describe("translation tables", () => {
  test("every language has the same English keys", () => {
    const keys = Object.keys(itTable).sort();
    for (const [, table] of TABLES) expect(Object.keys(table).sort()).toEqual(keys);
  });

  // A lost or renamed placeholder shows "{n}" to the user or drops the value;
  // a lost edge space glues a text fragment to its neighbour.
  test.each(TABLES)("%s: each entry is a non-empty text with its key's placeholders and edge spaces", (_, table) => {
    const bad: string[] = [];
    for (const [key, value] of Object.entries(table)) {
      if (typeof value !== "string" || value.trim() === "") bad.push(`empty: ${key}`);
      else if (placeholders(value).join() !== placeholders(key).join()) bad.push(`placeholders: ${key} -> ${value}`);
      else if (edges(value).join("|") !== edges(key).join("|")) bad.push(`edge spaces: ${JSON.stringify(key)} -> ${JSON.stringify(value)}`);
    }
    expect(bad).toEqual([]);
  });

  // A text shown through `tr` with no entry shows in English to every reader of the other languages.
  const sources = import.meta.glob(["../../**/*.ts", "../../**/*.svelte", "!../../**/*.test.ts"], { query: "?raw", import: "default", eager: true }) as Record<string, string>;
  const shown = new Set<string>();
  for (const text of Object.values(sources)) for (const m of text.matchAll(/\btr\(\s*"((?:[^"\\\n]|\\.)*)"/g)) shown.add(JSON.parse(`"${m[1]}"`) as string);

  test("the sources are read", () => {
    expect(shown.has("Reattach")).toBe(true);
  });

  test.each(TABLES)("%s: every text the interface shows through tr has an entry", (_, table) => {
    expect([...shown].filter((k) => !(k in table))).toEqual([]);
  });
});
