// Saved VNC and RDP screens: opened directly, or through a local tunnel of one of the saved SSH
// connections that is found by its name or saved and started the first time.

import { api } from "../api";
import { isDesktop, kindOf } from "../connections/vocab";
import type { Session } from "../ipc/types";
import type { Tunnel, TunnelRow } from "../tools/tunnels";
import { tr } from "../i18n/tr.svelte";

export type DesktopKind = "vnc" | "rdp";
export const USUAL_PORT: Record<DesktopKind, number> = { vnc: 5900, rdp: 3389 };

export function savedScreens(sessions: Session[]): Session[] {
  return sessions.filter((s) => isDesktop(kindOf(s))).sort((a, b) => a.name.localeCompare(b.name));
}

// "user@host" with ":port" only when the port is not the kind's usual one.
export function screenAddress(s: Session): string {
  const kind = kindOf(s) as DesktopKind;
  const at = s.user ? `${s.user}@${s.host}` : s.host;
  return s.port && s.port !== USUAL_PORT[kind] ? `${at}:${s.port}` : at;
}

export function tunnelName(via: Session, kind: DesktopKind, host: string, port: number): string {
  return `Remote desktop · ${via.name} · ${kind.toUpperCase()} ${host}:${port}`;
}

// The local port of a tunnel to host:port through `via`: the running tunnel's, else that of the
// named tunnel once started, saving it first when there is none.
export async function tunnelPort(via: Session, kind: DesktopKind, host: string, port: number): Promise<number> {
  const name = tunnelName(via, kind, host, port);
  const rows: TunnelRow[] = await api.tunnelList();
  const found = rows.find((t) => t.name === name && t.session_id === via.id);
  if (found?.running && found.active_port) return found.active_port;
  let id = found?.id;
  if (!id) {
    const t: Tunnel = {
      id: "",
      name,
      session_id: via.id,
      kind: "local",
      bind_host: "127.0.0.1",
      bind_port: 0,
      dest_host: host,
      dest_port: port,
    };
    id = await api.tunnelSave(t);
  }
  return await api.tunnelStart(id);
}

// Opens a saved screen and answers the notice to show.
export async function openScreen(s: Session, sessions: Session[]): Promise<string> {
  const kind = kindOf(s) as DesktopKind;
  const user = s.user ? s.user : null;
  const jump = s.jump?.[0];
  if (!jump) {
    await api.openDesktop(kind, s.port || USUAL_PORT[kind], s.host, user);
    return tr("Opening {name} in your viewer.", { name: s.name });
  }
  const via = sessions.find((x) => x.id === jump);
  if (!via) throw new Error(tr("The SSH connection this remote desktop goes through no longer exists. Edit it to choose another."));
  const port = await tunnelPort(via, kind, s.host, s.port || USUAL_PORT[kind]);
  await api.openDesktop(kind, port, null, user);
  return tr("Opening {name} through {via}. Stop the tunnel in Tunnels when you are done.", { name: s.name, via: via.name });
}
