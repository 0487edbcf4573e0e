// Shapes of the values that cross the bridge, as the back end writes them.

export type AuthMethod =
  | { type: "password"; password: string }
  | { type: "key_file"; path: string; passphrase: string | null }
  | { type: "agent" };

// The copy the interface receives: secrets replaced by `has_secret`.
export type AuthView =
  | { type: "password"; has_secret?: boolean }
  | { type: "key_file"; path: string; has_secret?: boolean }
  | { type: "agent"; has_secret?: boolean };

export type Kind = "ssh" | "telnet" | "serial" | "mosh" | "ftp" | "vnc" | "rdp";

export type SerialSettings = {
  baud: number;
  data_bits: number;
  parity: "none" | "odd" | "even";
  stop_bits: number;
  flow: "none" | "software" | "hardware";
};

export type HostInfo = {
  os?: string;
  name?: string;
  kernel?: string;
  arch?: string;
  hostname?: string;
  cpus?: number;
  mem_mb?: number;
  virt?: string;
  [k: string]: unknown;
};

// Reachability of one saved connection (`sessions_status`).
export type Reach = { id: string; state: "up" | "down" | "na"; ms: number | null; via: string | null };

// A row of `session_list`.
export type Session = {
  id: string;
  name: string;
  kind?: Kind;
  host: string;
  port: number;
  user: string;
  folder?: string;
  group?: string;
  env?: string;
  fav?: boolean;
  jump?: string[];
  auth?: AuthView;
  inherit?: string[];
  created?: number;
  last_used?: number;
  uses?: number;
  scheme?: string;
  sftp?: boolean;
  follow?: boolean;
  ftp_tls?: string;
  ftp_verify?: boolean;
  startup?: string;
  start_dir?: string;
  otp?: boolean;
  keepalive?: number;
  compress?: boolean;
  serial?: SerialSettings | null;
  info?: HostInfo;
  [k: string]: unknown;
};

// What `session_save` takes: a stored connection with its secrets.
export type SessionRec = Omit<Session, "auth" | "last_used" | "uses"> & { auth: AuthMethod };

export type Group = {
  id: string;
  name: string;
  host?: string;
  port?: number;
  user?: string;
  jump?: string[];
  auth?: AuthView;
  follow?: boolean;
  color?: string;
  created?: number;
  [k: string]: unknown;
};

export type GroupRec = Omit<Group, "auth"> & { auth?: AuthMethod };

export type VaultStatus = { exists: boolean; unlocked: boolean };
// `keyring`: whether the desktop keyring answers (quick unlock also needs the owner's question).
export type QuickUnlockStatus = { available: boolean; biometrics: boolean; enabled: boolean; keyring?: boolean };

export type AppInfo = {
  name: string;
  version: string;
  platform: string;
  user: string;
  sync_server: string | null;
};

export type HostKeyEntry = {
  id: string;
  host: string | null;
  port: number | null;
  algorithm: string | null;
  fingerprint: string | null;
};

export type SettingsRecord = { v: number; updated: number; prefs: Record<string, unknown> };

export type HostKeyPrompt = {
  request_id: string;
  host: string;
  port: number;
  algorithm: string;
  fingerprint: string;
  changed_from: string | null;
};

export type OtpPrompt = {
  request_id: string;
  host: string;
  port: number;
  user: string;
  name: string;
  instructions: string;
  prompts: { text: string; echo: boolean }[];
};

export type TermExit = { id: number; code: number | null };

// A terminal that moves between windows (`detach_open`, "reattach"): snake_case, as the back end keeps it.
export type DetachSpec = {
  term_id: number;
  title: string;
  kind: string;
  session_id: string | null;
  sftp: boolean;
  follow: boolean;
  env: string;
  scheme: string;
};

// `server_stats`: what one remote command found out about an SSH tab's server; null where it could not.
export type ServerStats = {
  load: [number, number, number] | null;
  mem_total_mb: number | null;
  mem_used_mb: number | null;
  disk_total_kb: number | null;
  disk_used_kb: number | null;
  uptime: string | null;
  cpus: number | null;
  cpu_pct: number | null;
  swap_total_mb: number | null;
  swap_used_mb: number | null;
  booted: string | null;
};

// A row of a remote listing (`sftp_list`).
export type Entry = {
  name: string;
  kind: "file" | "dir" | "symlink" | "other";
  size?: number | null;
  mtime?: number | null;
  mode?: number | null;
  perms?: string | null;
  user?: string | null;
  group?: string | null;
  is_link?: boolean;
};

// `sftp_list`: the folder listed and its entries.
export type Listing = { path: string; entries: Entry[] };

// One transfer of the back end's queue, as "sftp-progress" and `transfers_list` give it.
export type JobView = {
  transfer_id: number;
  term_id: number;
  name: string;
  direction: "up" | "down";
  done: number;
  total: number | null;
  state: "queued" | "running" | "paused" | "done" | "error" | "cancelled";
  error: string | null;
  local: string | null;
  is_dir: boolean;
};

// "sftp-edit": a change of one edit-in-place session.
export type EditEvent = { edit_id: number; name: string; state: string; message: string | null };

// "file-drop": files dragged from the desktop over a window; the position in device pixels.
export type FileDrop = { type: "enter" | "over" | "leave" | "drop"; x: number; y: number; paths: string[] };
// A host read from an OpenSSH client configuration (`import_preview`).
export type ImportCandidate = {
  name: string;
  host: string;
  port: number;
  user: string | null;
  folder: string | null;
  identity_file: string | null;
  proxy_jump: string[];
  jump_targets?: string[];
  warnings: string[];
  // Preview only, for a host without identity_file: the default key files its agent login goes on to.
  default_keys?: string[];
};

// "import-progress": hosts of the file being previewed that are matched so far.
export type ImportProgress = { done: number; total: number };

export type ImportResult = { imported: number; skipped: number; jump_hosts_created: number };

// A key of ~/.ssh (`ssh_keys_list`).
export type SshKey = {
  name: string;
  algorithm: string;
  fingerprint: string;
  comment: string | null;
  has_private: boolean;
  encrypted: boolean;
};

export type ScanResult = { host: string; scanned: number; open: { port: number; service: string }[] };

// update_check's answer.
export type UpdateFound = { version: string; current: string; notes: string; date: string | null };
// "update-progress" while downloading, then once installing; the interface adds
// `restarting` once the back end has taken over.
export type UpdateProgress = { done?: number; total?: number | null; installing?: boolean; restarting?: boolean };

// The sync pass as the back end last reported it.
export type SyncUi = {
  running: boolean;
  last_pulled?: number;
  last_pushed?: number;
  last_conflicts?: number;
  last_invalid?: number;
  last_skipped?: number;
  last_error?: string | null;
  rotation_pending?: boolean;
  pending_joins?: string[];
};

export type SyncStatus = {
  configured: boolean;
  server: string;
  device_id: string;
  last_sync: number;
  recovery?: "none" | "set" | "stale";
  ui?: SyncUi;
};

export type SyncDevice = {
  id: string;
  name: string;
  sign_pk?: string;
  seal_pk?: string;
  created?: number;
  last_seen: number;
  revoked: boolean;
  via_recovery: boolean;
};

export type SyncPendingJoin = { request_id: string; name: string; created?: number; has_proof: boolean };

// `code`: this device's own code, which another device types to confirm it; `untraced`: listed
// devices no device of the account let in as far as this one can trace; `pending_removals`: devices
// whose removal was sent without an answer; `along`: for each device, the others a removal of it
// takes along; `problem`: why no removal can be made now.
export type SyncDevices = {
  devices: SyncDevice[];
  pending: SyncPendingJoin[];
  this_device: string;
  code: string;
  untraced: string[];
  pending_removals: string[];
  along: Record<string, string[]>;
  problem: string | null;
  // Per device this one checked: the name it had then (the list's names are the server's word).
  names: Record<string, string>;
  // Per listed device: its code, made from the keys the server lists for it.
  codes: Record<string, string>;
};

// A removal answers the new vault recovery key and, when the account had one, the new sync recovery key;
// `also_removed` names the devices removed with it (let in only through it, or removed before and
// listed again by the server); `error` tells a switch that happened but could not be finished.
export type SyncRevoked = { recovery: string; sync_recovery: string | null; also_removed: string[]; error?: string };

export type JoinState = "pending" | "approved" | "rejected";

// Unattended access: its state, the enrolment under way, the access log and Telegram approval.
export type AccessLogEntry = { ts: number; event: string; who: string };
export type UnattendedStatus = {
  enabled: boolean;
  sync_ready: boolean;
  locked_until?: number;
  trusted?: number;
  background: number;
  log: AccessLogEntry[];
};
export type Enrolment = { qr: string; secret: string };
export type TelegramStatus = { available: boolean; enabled: boolean; linked: boolean };
export type RemotePermissions = { screen: boolean; input: boolean };
// Access at the login screen through the helper program (remote_prelogin_*).
export type PreloginStatus = {
  authrestart: boolean;
  daemon: number; // -1 not available, 0 not registered, 1 enabled, 3 cannot be registered: not installed safely
  enabled: boolean;
  filevault: boolean;
  input: boolean;
  mine: boolean;
  running: boolean;
  screen: boolean;
  supported: boolean;
};
// Hosting a remote session: "remote-session" when it begins (active) or ends (with the reason).
export interface SessionEvent {
  active: boolean;
  name: string;
  control: boolean;
  reason: string;
  unattended: boolean;
}
// `remote_session_info`: the hosted session, or null when none runs.
export interface HostedSession {
  name: string;
  unattended: boolean;
  control: boolean;
}
// "remote-chat": a line from the viewer.
export interface RemoteChat {
  from: string;
  text: string;
}
// "remote-file": a file from the viewer (dir "in": saved at path, or failed with error) or one
// going to it (dir "out": progress by id, done, error empty unless it stopped).
export interface RemoteFile {
  dir: "in" | "out";
  id?: number;
  name: string;
  size?: number;
  sent?: number;
  done: boolean;
  path?: string;
  error?: string;
}
// `remote_pick_files`: a chosen file.
export interface PickedFile {
  path: string;
  name: string;
  size: number;
}
