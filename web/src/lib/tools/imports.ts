// The sentence an import ends with.

import type { ImportResult } from "../ipc/types";

type Tr = (text: string, params?: Record<string, unknown>) => string;

export function importSentence(r: ImportResult, tr: Tr): string {
  let s = tr(r.imported === 1 ? "Imported {n} session" : "Imported {n} sessions", { n: r.imported });
  if (r.skipped > 0) s += tr(", skipped {n} already present", { n: r.skipped });
  if (r.jump_hosts_created > 0) s += tr(r.jump_hosts_created === 1 ? ", created {n} jump host" : ", created {n} jump hosts", { n: r.jump_hosts_created });
  return s + ".";
}
