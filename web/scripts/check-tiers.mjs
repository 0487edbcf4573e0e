// Component tiers: components/shared imports nothing of a domain, and
// lib/ never imports components. Exits 1 listing each offending import.
import { readdirSync, readFileSync, statSync } from "node:fs";
import { join, relative, resolve, dirname } from "node:path";

const root = resolve(dirname(new URL(import.meta.url).pathname), "..", "src");
const files = [];
(function walk(dir) {
  for (const name of readdirSync(dir)) {
    const p = join(dir, name);
    if (statSync(p).isDirectory()) walk(p);
    else if (/\.(ts|svelte)$/.test(name) && !name.endsWith(".test.ts")) files.push(p);
  }
})(root);

const allowedFromShared = [/^lib\/i18n\//, /^lib\/prefs\//, /^lib\/ui\//, /^components\/shared\//, /^lib\/testid(\.ts)?$/];
const bad = [];
for (const file of files) {
  const from = relative(root, file);
  const text = readFileSync(file, "utf8");
  for (const m of text.matchAll(/from\s+["'](\.[^"']+)["']/g)) {
    const target = relative(root, resolve(dirname(file), m[1]));
    if (from.startsWith("components/shared/") && !allowedFromShared.some((re) => re.test(target)))
      bad.push(`${from}: shared component imports ${target}`);
    if (from.startsWith("lib/") && target.startsWith("components/"))
      bad.push(`${from}: library code imports component ${target}`);
  }
}
for (const line of bad) console.error(line);
process.exit(bad.length ? 1 : 0);
