// Remote desktop as the main window sees it: hosting, attended requests waiting for an answer,
// the hosted session and the account's computers.

import { api } from "../api";
import { errorText, listen } from "../ipc/backend";
import type { DeviceView, RemoteHostInfo, RequestEvent } from "../remote/types";

// The viewer stops waiting after 120 s; a request that nobody answers in 110 s is dropped here.
export const REQUEST_TTL_MS = 110_000;

export type PendingRequest = RequestEvent & { at: number };
export type HostedSession = { name: string; control: boolean; unattended: boolean };

export const RemoteStore = $state({
  host: null as RemoteHostInfo | null,
  starting: false,
  error: "",
  requests: [] as PendingRequest[],
  session: null as HostedSession | null,
  ended: "",
  devices: [] as DeviceView[],
  devicesError: "",
  mine: null as DeviceView | null,
});

function dropStale(now: number): void {
  const keep = RemoteStore.requests.filter((r) => now - r.at < REQUEST_TTL_MS);
  if (keep.length !== RemoteStore.requests.length) RemoteStore.requests = keep;
}

// A new request waits in arrival order, except that the account's computers go ahead of strangers,
// who may be many: never ahead of the one showing, which must not change under the person's hand.
function queued(list: PendingRequest[], req: PendingRequest): PendingRequest[] {
  if (!req.account) return [...list, req];
  const at = list.findIndex((q, i) => i > 0 && !q.account);
  return at < 0 ? [...list, req] : [...list.slice(0, at), req, ...list.slice(at)];
}

// A session the page took from the back end before its "remote-session" event came: that event then
// speaks of the same session, which stays as it is (a question about it stays open).
let adoptedUnheard = false;
export function adoptSession(info: HostedSession): void {
  if (RemoteStore.session) return;
  RemoteStore.session = { name: info.name, control: info.control, unattended: info.unattended };
  adoptedUnheard = true;
}

// "remote-request" and "remote-session" into the store; the answer removes every listener.
// What the back end holds already (a page loaded again while a request waits or a session runs) is
// asked for once the listeners are in place, so that nothing falls between the two.
export function subscribeRequests(): () => void {
  const timers = new Set<ReturnType<typeof setTimeout>>();
  let live = true;
  let sessionHeard = false;
  const add = (r: RequestEvent, at: number) => {
    dropStale(Date.now());
    if (Date.now() - at >= REQUEST_TTL_MS) return;
    // A sender's newer offer keeps the place of its older one under the same id: the person sees the
    // name of the request they would answer, once.
    const req = { request_id: String(r.request_id), name: String(r.name ?? ""), account: r.account === true, at };
    const i = RemoteStore.requests.findIndex((q) => q.request_id === req.request_id);
    RemoteStore.requests = i < 0 ? queued(RemoteStore.requests, req) : RemoteStore.requests.map((q, n) => (n === i ? req : q));
    const t = setTimeout(
      () => {
        timers.delete(t);
        dropStale(Date.now());
      },
      at + REQUEST_TTL_MS + 1000 - Date.now(),
    );
    timers.add(t);
  };
  const offRequest = listen("remote-request", (r) => add(r, Date.now()));
  const offSession = listen("remote-session", (s) => {
    sessionHeard = true;
    const was = RemoteStore.session;
    const adopted = adoptedUnheard;
    adoptedUnheard = false;
    if (s.active) {
      const same = adopted && was && was.name === s.name && was.control === s.control && was.unattended === s.unattended;
      if (!same) RemoteStore.session = { name: s.name, control: s.control, unattended: s.unattended };
      RemoteStore.ended = "";
    } else {
      if (RemoteStore.session) RemoteStore.ended = s.reason ?? "";
      RemoteStore.session = null;
    }
  });
  api.remoteHostRequests().then(
    (waiting) => {
      if (!live) return;
      const now = Date.now();
      // Oldest first, as they came; one the event brought meanwhile is not added twice.
      for (const w of waiting)
        if (!RemoteStore.requests.some((q) => q.request_id === w.request_id)) add(w, now - Math.max(0, w.age_ms));
    },
    () => {},
  );
  api.remoteSessionInfo().then(
    (info) => {
      if (live && info && !sessionHeard) RemoteStore.session = { name: info.name, control: info.control, unattended: info.unattended };
    },
    () => {},
  );
  return () => {
    live = false;
    offRequest();
    offSession();
    for (const t of timers) clearTimeout(t);
    timers.clear();
  };
}

export async function loadDevices(): Promise<void> {
  try {
    RemoteStore.devices = await api.remoteDevices();
    RemoteStore.devicesError = "";
  } catch (e) {
    RemoteStore.devicesError = errorText(e);
  }
}

// The meeting point is the sync server once sync is set up, so a new server (or none) makes the
// failures met at the old address stale.
let meetingPoint: string | null = null;
export function meetingPointIs(syncServer: string): void {
  if (meetingPoint !== null && meetingPoint !== syncServer) {
    RemoteStore.error = "";
    RemoteStore.devicesError = "";
  }
  meetingPoint = syncServer;
}

// The account's other computers that can be reached unattended (the sidebar lists them).
export const unattendedComputers = (devices: DeviceView[]) => devices.filter((d) => d.unattended && !d.me);

export async function startHosting(): Promise<void> {
  RemoteStore.error = "";
  RemoteStore.starting = true;
  try {
    RemoteStore.host = await api.remoteHostStart();
  } catch (e) {
    RemoteStore.error = errorText(e);
  }
  RemoteStore.starting = false;
}

// A stop or an end that failed changed nothing: what is shown stays, with why. Events that came
// meanwhile already told the page what runs; only the session that was asked about goes.
export async function stopHosting(): Promise<void> {
  const was = RemoteStore.session;
  try {
    await api.remoteHostStop();
  } catch (e) {
    RemoteStore.error = errorText(e);
    return;
  }
  RemoteStore.host = null;
  RemoteStore.requests = [];
  if (RemoteStore.session === was) RemoteStore.session = null;
}

export async function refreshPermissions(): Promise<void> {
  if (!RemoteStore.host) return;
  try {
    const p = await api.remotePermissions();
    if (RemoteStore.host) {
      RemoteStore.host.screen_allowed = p.screen;
      RemoteStore.host.input_allowed = p.input;
    }
  } catch {
    // the next focus asks again
  }
}

export async function askPermission(kind: "screen" | "input"): Promise<void> {
  await api.remoteRequestPermission(kind).catch(() => false);
  await refreshPermissions();
}

// Whether the back end took the answer; its failure goes to `error`.
export async function answerRequest(requestId: string, decision: "control" | "view" | "decline"): Promise<boolean> {
  RemoteStore.requests = RemoteStore.requests.filter((r) => r.request_id !== requestId);
  try {
    await api.remoteHostAnswer(requestId, decision);
    return true;
  } catch (e) {
    RemoteStore.error = errorText(e);
    return false;
  }
}

export async function endSession(): Promise<void> {
  const was = RemoteStore.session;
  try {
    await api.remoteSessionEnd();
  } catch (e) {
    RemoteStore.error = errorText(e);
    return;
  }
  if (RemoteStore.session === was) RemoteStore.session = null;
}

// "just now", "{n} min ago", "{n} h ago", "{n} days ago" or "never", for seconds since 1970.
// The back end sends 0 for a computer the meeting point has no time for: never, not 1970.
export function lastSeenParts(lastSeen: number | null | undefined, nowMs: number): { key: string; n?: number } {
  if (lastSeen === null || lastSeen === undefined || !Number.isFinite(lastSeen) || lastSeen <= 0) return { key: "never" };
  const a = Math.max(0, nowMs / 1000 - lastSeen);
  if (a < 90) return { key: "just now" };
  if (a < 3600) return { key: "{n} min ago", n: Math.round(a / 60) };
  if (a < 172_800) return { key: "{n} h ago", n: Math.round(a / 3600) };
  return { key: "{n} days ago", n: Math.round(a / 86_400) };
}

// A two-letter country code as its flag and the region's name in the interface language.
export function countryText(code: string, lang: string): string {
  if (!/^[A-Za-z]{2}$/.test(code)) return "";
  const up = code.toUpperCase();
  const flag = String.fromCodePoint(127_397 + up.charCodeAt(0), 127_397 + up.charCodeAt(1));
  let name = up;
  try {
    name = new Intl.DisplayNames([lang], { type: "region" }).of(up) ?? up;
  } catch {
    // no names for this language: the code stands
  }
  return `${flag} ${name}`;
}
