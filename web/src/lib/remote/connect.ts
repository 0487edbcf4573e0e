// Connecting to another computer by its ID and session code: only the digits count, the ID is
// checked first, and the back end opens the viewer window.

import { invoke } from "../ipc/backend";

export const ID_TEXT = "The ID has 9 digits.";
export const CODE_TEXT = "The session code has 8 digits.";

export const digits = (s: string): string => s.replace(/[^0-9]/g, "");

// The digits to connect with, or the sentence that says what is wrong.
export function checkConnect(id: string, code: string): { id: string; code: string } | string {
  const i = digits(id);
  const c = digits(code);
  if (i.length !== 9) return ID_TEXT;
  if (c.length !== 8) return CODE_TEXT;
  return { id: i, code: c };
}

export async function connectById(id: string, code: string, relayOnly: boolean): Promise<string | null> {
  const ok = checkConnect(id, code);
  if (typeof ok === "string") return ok;
  await invoke("remote_view_open", { id: ok.id, code: ok.code, relayOnly });
  return null;
}
