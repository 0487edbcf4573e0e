#!/usr/bin/env node
// Compares the page's translated texts with the translation tables. Run by hand:
//
//   node scripts/i18n-report.mjs                 report missing and stale keys
//   node scripts/i18n-report.mjs --list          print every text the page translates
//   node scripts/i18n-report.mjs --missing-json  the missing texts as a JSON list
//   node scripts/i18n-report.mjs --dynamic       also list tr() calls without a literal
//   node scripts/i18n-report.mjs --write [--add LANG=file.json ...] [--prune]
//        rewrite the tables in page order, taking new entries from the JSON files
//        (objects keyed by the English text) and, with --prune, dropping stale keys
//
// The page's texts are the string literals in the first argument of tr( and mark(
// in src/ (.svelte and .ts, tests left out). Literals that are only compared
// (x === "a" ? tr("b") ...) are not texts. A template literal with ${...} cannot
// be a key and is reported.

import { readFileSync, readdirSync, writeFileSync, statSync } from "node:fs";
import { join, relative, dirname } from "node:path";
import { fileURLToPath } from "node:url";

const WEB = join(dirname(fileURLToPath(import.meta.url)), "..");
const SRC = join(WEB, "src");
const I18N = join(SRC, "lib", "i18n");
const LANGS = ["sq", "it", "ro"];

function walk(dir, out = []) {
  for (const name of readdirSync(dir).sort()) {
    const p = join(dir, name);
    if (statSync(p).isDirectory()) walk(p, out);
    else if (/\.(svelte|ts)$/.test(name) && !/\.test\.ts$/.test(name) && !/\.d\.ts$/.test(name)) out.push(p);
  }
  return out;
}

// Reads one quoted literal starting at s[i] (the quote); returns [value, end index after it, dynamic].
function readString(s, i) {
  const q = s[i];
  let j = i + 1;
  let raw = "";
  let dynamic = false;
  while (j < s.length && s[j] !== q) {
    if (s[j] === "\\") {
      raw += s[j] + s[j + 1];
      j += 2;
      continue;
    }
    if (q === "`" && s[j] === "$" && s[j + 1] === "{") dynamic = true;
    raw += s[j];
    j++;
  }
  let value;
  try {
    value = dynamic ? raw : Function(`return ${q}${raw}${q};`)();
  } catch {
    value = raw;
  }
  return [value, j + 1, dynamic];
}

// The literals of the first argument of a call whose "(" is at s[open].
function firstArgLiterals(s, open) {
  const found = [];
  let depth = 0;
  let i = open + 1;
  let prevTok = "";
  while (i < s.length) {
    const c = s[i];
    if (c === '"' || c === "'" || c === "`") {
      const [value, end, dynamic] = readString(s, i);
      const after = s.slice(end).match(/^\s*(===|!==|==|!=)/);
      const compared = /(===|!==|==|!=)$/.test(prevTok) || after;
      if (!compared) found.push({ value, dynamic });
      i = end;
      prevTok = "str";
      continue;
    }
    if (c === "(" || c === "[" || c === "{") depth++;
    else if (c === ")" || c === "]" || c === "}") {
      if (depth === 0) break;
      depth--;
    } else if (c === "," && depth === 0) break;
    if (!/\s/.test(c)) prevTok = (prevTok + c).slice(-3);
    i++;
  }
  return found;
}

function lineOf(s, i) {
  return s.slice(0, i).split("\n").length;
}

export function pageTexts() {
  const texts = new Map(); // text -> first "file:line"
  const problems = [];
  const dynamicCalls = [];
  for (const file of walk(SRC)) {
    if (dirname(file) === I18N && LANGS.some((l) => file.endsWith(`/${l}.ts`))) continue;
    const s = readFileSync(file, "utf8");
    const rel = relative(WEB, file);
    for (const m of s.matchAll(/(?<![\w$])(tr|mark)\(/g)) {
      // Skip the definitions ("function tr(") and member names that merely end in tr.
      if (/function\s+$/.test(s.slice(Math.max(0, m.index - 10), m.index))) continue;
      const open = m.index + m[0].length - 1;
      const lits = firstArgLiterals(s, open);
      const where = `${rel}:${lineOf(s, m.index)}`;
      if (lits.length === 0) dynamicCalls.push(where);
      for (const { value, dynamic } of lits) {
        if (dynamic) {
          problems.push(`${where}: template with \${...} cannot be a key: \`${value}\``);
          continue;
        }
        if (!texts.has(value)) texts.set(value, where);
      }
    }
  }
  return { texts, problems, dynamicCalls };
}

function tableFile(lang) {
  return join(I18N, `${lang}.ts`);
}

export function readTable(lang) {
  const src = readFileSync(tableFile(lang), "utf8");
  const start = src.indexOf("{", src.indexOf("="));
  const end = src.lastIndexOf("}");
  const obj = Function(`return (${src.slice(start, end + 1)});`)();
  const header = src.slice(0, src.indexOf("export const"));
  return { entries: obj, header };
}

function writeTable(lang, header, entries) {
  const body = entries.map(([k, v]) => `  ${JSON.stringify(k)}: ${JSON.stringify(v)},`).join("\n");
  writeFileSync(tableFile(lang), `${header}export const ${lang}: Record<string, string> = {\n${body}\n};\n`);
}

function main(argv) {
  const { texts, problems, dynamicCalls } = pageTexts();
  const tables = Object.fromEntries(LANGS.map((l) => [l, readTable(l)]));

  if (argv.includes("--list")) {
    for (const [t, where] of texts) console.log(`${JSON.stringify(t)}\t${where}`);
    return 0;
  }

  const missing = {};
  const stale = {};
  for (const l of LANGS) {
    const e = tables[l].entries;
    missing[l] = [...texts.keys()].filter((t) => !(t in e));
    stale[l] = Object.keys(e).filter((k) => !texts.has(k));
  }

  if (argv.includes("--missing-json")) {
    const all = [...new Set(LANGS.flatMap((l) => missing[l]))];
    console.log(JSON.stringify(all, null, 2));
    return 0;
  }

  if (argv.includes("--write")) {
    const adds = {};
    for (let i = 0; i < argv.length; i++) {
      if (argv[i] !== "--add") continue;
      const [lang, file] = argv[i + 1].split("=");
      adds[lang] = { ...(adds[lang] ?? {}), ...JSON.parse(readFileSync(file, "utf8")) };
    }
    const prune = argv.includes("--prune");
    for (const l of LANGS) {
      const merged = { ...tables[l].entries, ...(adds[l] ?? {}) };
      const out = [];
      for (const t of texts.keys()) if (t in merged) out.push([t, merged[t]]);
      if (!prune) for (const k of Object.keys(merged)) if (!texts.has(k)) out.push([k, merged[k]]);
      writeTable(l, tables[l].header, out);
      const unused = Object.keys(adds[l] ?? {}).filter((k) => !texts.has(k));
      if (unused.length) console.log(`${l}: ${unused.length} added entries are not page texts: ${unused.map((u) => JSON.stringify(u)).join(", ")}`);
    }
    return main(argv.filter((a) => a !== "--write" && a !== "--prune" && a !== "--add")) ;
  }

  console.log(`page texts: ${texts.size}`);
  for (const l of LANGS) {
    console.log(`${l}: ${Object.keys(tables[l].entries).length} entries, ${missing[l].length} missing, ${stale[l].length} stale`);
  }
  for (const l of LANGS) {
    if (missing[l].length) console.log(`\nmissing in ${l}:\n` + missing[l].map((t) => `  ${JSON.stringify(t)}  (${texts.get(t)})`).join("\n"));
    if (stale[l].length) console.log(`\nstale in ${l}:\n` + stale[l].map((t) => `  ${JSON.stringify(t)}`).join("\n"));
  }
  if (problems.length) console.log(`\nproblems:\n  ${problems.join("\n  ")}`);
  if (argv.includes("--dynamic")) console.log(`\ncalls without a literal (their texts must be marked where they are kept):\n  ${dynamicCalls.join("\n  ")}`);
  return 0;
}

if (import.meta.url === `file://${process.argv[1]}`) process.exit(main(process.argv.slice(2)));
