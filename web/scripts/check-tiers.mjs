// Component tiers: components/shared imports nothing of a domain, lib/
// never imports components, and no two modules of lib/ import each other,
// however indirectly. Exits 1 listing each offending import or circle.
import { existsSync, readdirSync, readFileSync, statSync } from "node:fs";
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
const imports = new Map();
const resolveModule = (p) => ["", ".ts", ".svelte.ts", ".svelte"].map((e) => p + e).find((q) => existsSync(q) && statSync(q).isFile());
for (const file of files) {
  const from = relative(root, file);
  const text = readFileSync(file, "utf8");
  for (const m of text.matchAll(/from\s+["'](\.[^"']+)["']/g)) {
    const target = relative(root, resolve(dirname(file), m[1]));
    const module = resolveModule(resolve(dirname(file), m[1]));
    if (module && from.startsWith("lib/") && target.startsWith("lib/"))
      imports.set(from, [...(imports.get(from) ?? []), relative(root, module)]);
    if (from.startsWith("components/shared/") && !allowedFromShared.some((re) => re.test(target)))
      bad.push(`${from}: shared component imports ${target}`);
    if (from.startsWith("lib/") && target.startsWith("components/"))
      bad.push(`${from}: library code imports component ${target}`);
  }
}
// A depth-first walk over lib/'s imports; a module met again on the current path closes a circle.
const state = new Map();
const path = [];
(function visitAll() {
  const visit = (m) => {
    state.set(m, "open");
    path.push(m);
    for (const next of imports.get(m) ?? []) {
      if (next === m) continue;
      if (state.get(next) === "open") bad.push(`import circle: ${[...path.slice(path.indexOf(next)), next].join(" -> ")}`);
      else if (!state.has(next)) visit(next);
    }
    path.pop();
    state.set(m, "done");
  };
  for (const m of imports.keys()) if (!state.has(m)) visit(m);
})();
for (const line of bad) console.error(line);
process.exit(bad.length ? 1 : 0);
