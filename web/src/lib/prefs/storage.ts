// Local preferences in the web view's storage. Every access is guarded: a
// missing or failing storage leaves the defaults in force and never throws.

function store(): Storage | null {
  try {
    return typeof localStorage === "undefined" ? null : localStorage;
  } catch {
    return null;
  }
}

export function readText(key: string): string | null {
  try {
    return store()?.getItem(key) ?? null;
  } catch {
    return null;
  }
}

export function writeText(key: string, value: string): void {
  try {
    store()?.setItem(key, value);
  } catch {
    // storage full or refused: the preference lives for this page only
  }
}

export function removeKey(key: string): void {
  try {
    store()?.removeItem(key);
  } catch {
    // nothing to undo
  }
}

// The parsed JSON value under `key`, or undefined when absent or not JSON.
export function readJson(key: string): unknown {
  const text = readText(key);
  if (text === null) return undefined;
  try {
    return JSON.parse(text);
  } catch {
    return undefined;
  }
}

export function writeJson(key: string, value: unknown): void {
  writeText(key, JSON.stringify(value));
}

export function readFlag(key: string, fallback: boolean): boolean {
  const v = readText(key);
  if (v === null) return fallback;
  return fallback ? v !== "0" : v === "1";
}

export function writeFlag(key: string, on: boolean): void {
  writeText(key, on ? "1" : "0");
}

export function isObject(v: unknown): v is Record<string, unknown> {
  return typeof v === "object" && v !== null && !Array.isArray(v);
}
