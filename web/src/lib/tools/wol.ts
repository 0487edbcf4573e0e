// The remembered Wake-on-LAN machines, kept in local storage under "wolList".

import { readJson, writeText } from "../prefs/storage";

export type WolEntry = { name: string; mac: string; bcast: string };

export const WOL_KEY = "wolList";

// Entries that are not objects with a text `mac` are dropped; unreadable JSON is an empty list.
export function parseWolList(v: unknown): WolEntry[] {
  if (!Array.isArray(v)) return [];
  return v
    .filter((e): e is Record<string, unknown> => typeof e === "object" && e !== null && !Array.isArray(e) && typeof (e as { mac?: unknown }).mac === "string")
    .map((e) => ({
      name: typeof e.name === "string" ? e.name : "",
      mac: e.mac as string,
      bcast: typeof e.bcast === "string" ? e.bcast : "",
    }));
}

export function loadWolList(): WolEntry[] {
  return parseWolList(readJson(WOL_KEY));
}

export function storeWolList(list: WolEntry[]): void {
  writeText(WOL_KEY, JSON.stringify(list));
}

// Adds a machine (only with a MAC): the trimmed name, or the MAC when blank; an entry with
// the same MAC is replaced and the new one goes to the end.
export function addWol(list: WolEntry[], name: string, mac: string, bcast: string): WolEntry[] {
  const m = mac.trim();
  if (!m) return list;
  const entry = { name: name.trim() || m, mac: m, bcast: bcast.trim() };
  return [...list.filter((e) => e.mac !== m), entry];
}

export function removeWol(list: WolEntry[], mac: string): WolEntry[] {
  return list.filter((e) => e.mac !== mac);
}
