// Saved tunnels as the tunnels dialog shows them: the route text, the port in
// use, and which listen addresses reach beyond this computer.

export type TunnelKind = "local" | "dynamic" | "remote";

export type Tunnel = {
  id: string;
  name: string;
  session_id: string;
  kind: TunnelKind;
  bind_host: string;
  bind_port: number;
  dest_host: string;
  dest_port: number;
};

export type TunnelRow = Tunnel & {
  running: boolean;
  state: string;
  active_port: number | null;
  attempt: number;
  reconnects: number;
  last_error: string | null;
};

export function newTunnel(sessionId: string): Tunnel {
  return { id: "", name: "", session_id: sessionId, kind: "local", bind_host: "127.0.0.1", bind_port: 0, dest_host: "localhost", dest_port: 80 };
}

// The port in use when known, else the saved one, else "auto" for 0.
export function portText(t: { bind_port: number; active_port?: number | null }): string {
  if (t.active_port) return String(t.active_port);
  if (t.bind_port) return String(t.bind_port);
  return "auto";
}

export function routeText(t: Tunnel & { active_port?: number | null }, onThisComputer: string): string {
  const port = portText(t);
  const dest = `${t.dest_host}:${t.dest_port}`;
  if (t.kind === "dynamic") return `SOCKS5 proxy on ${t.bind_host}:${port}`;
  if (t.kind === "remote") return `server:${port} → ${dest} ${onThisComputer}`;
  return `${t.bind_host}:${port} → ${dest}`;
}

const LOOPBACK = new Set(["127.0.0.1", "localhost", "::1"]);

// True when the listen address lets other machines reach the tunnel.
export function exposes(bindHost: string): boolean {
  return !LOOPBACK.has(bindHost.trim());
}

// A form field as a port number: 0 when empty or not a number.
export function portOf(v: unknown): number {
  const n = typeof v === "number" ? v : Number(String(v ?? "").trim());
  return String(v ?? "").trim() !== "" && Number.isFinite(n) ? n : 0;
}

// What `tunnel_save` keeps: the saved fields, without the live status of a list row.
export function savedForm(t: Tunnel): Tunnel {
  return {
    id: t.id,
    name: t.name,
    session_id: t.session_id,
    kind: t.kind,
    bind_host: t.bind_host,
    bind_port: portOf(t.bind_port),
    dest_host: t.dest_host,
    dest_port: portOf(t.dest_port),
  };
}
