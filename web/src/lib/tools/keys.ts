// Texts of the SSH keys dialog.

import type { SshKey } from "../ipc/types";

type Tr = (text: string, params?: Record<string, unknown>) => string;

export function keyState(k: Pick<SshKey, "encrypted" | "has_private">, tr: Tr): string {
  if (k.encrypted) return " · " + tr("passphrase");
  if (k.has_private) return " · " + tr("no passphrase");
  return " · " + tr("public key only");
}

// `ssh_key_install` answers "added" when it appended the key; anything else means it was there.
export function installSentence(answer: string, key: string, host: string, tr: Tr): string {
  return answer === "added" ? tr("Installed {key} on {host}.", { key, host }) : tr("{key} was already on {host}.", { key, host });
}
