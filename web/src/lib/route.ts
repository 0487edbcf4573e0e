// Which root view a window shows, from the page's URL query.

import type { DetachSpec } from "./ipc/types";

export type { DetachSpec };

export type Route =
  | { view: "main" }
  | { view: "sessionbar" }
  | { view: "viewer" }
  | { view: "detached"; spec: DetachSpec };

// Two hex digits per byte (an odd last digit is ignored), UTF-8, then JSON.
export function decodeDetach(hex: string): DetachSpec | null {
  const n = hex.length - (hex.length % 2);
  const bytes = new Uint8Array(n / 2);
  for (let i = 0; i < n; i += 2) {
    const pair = hex.slice(i, i + 2);
    if (!/^[0-9a-fA-F]{2}$/.test(pair)) return null;
    bytes[i / 2] = parseInt(pair, 16);
  }
  try {
    const text = new TextDecoder("utf-8", { fatal: true }).decode(bytes);
    const spec = JSON.parse(text);
    if (typeof spec !== "object" || spec === null || Array.isArray(spec)) return null;
    // The three fields a detached window cannot do without.
    if (!Number.isInteger(spec.term_id) || spec.term_id < 0 || typeof spec.title !== "string" || typeof spec.kind !== "string") return null;
    return spec as DetachSpec;
  } catch {
    return null;
  }
}

export function chooseRoute(search: string): Route {
  const q = new URLSearchParams(search);
  if (q.get("sessionbar")) return { view: "sessionbar" };
  if (q.get("viewer")) return { view: "viewer" };
  const detach = q.get("detach");
  if (detach !== null) {
    const spec = decodeDetach(detach);
    if (spec) return { view: "detached", spec };
  }
  return { view: "main" };
}
