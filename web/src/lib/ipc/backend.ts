// The typed command table: every command and event the interface uses, with
// its arguments and answer. Views never call the bridge directly.

import type { DeviceView, RemoteHostInfo, RequestEvent, WaitingRequest } from "../remote/types";
import { invoke as rawInvoke, listen as rawListen, hasBackEnd, Channel, IpcError, type Unlisten } from "../bridge";
import type {
  AppInfo,
  Group,
  GroupRec,
  HostKeyEntry,
  HostKeyPrompt,
  OtpPrompt,
  QuickUnlockStatus,
  Session,
  SessionRec,
  SettingsRecord,
  TermExit,
  UpdateFound,
  UpdateProgress,
  ImportProgress,
  VaultStatus,
  DetachSpec,
  ServerStats,
  Listing,
  JobView,
  EditEvent,
  FileDrop,
  ImportCandidate,
  ImportResult,
  SshKey,
  ScanResult,
  Reach,
  HostInfo,
  SyncStatus,
  SyncDevices,
  SyncRevoked,
  JoinState,
  UnattendedStatus,
  Enrolment,
  TelegramStatus,
  PreloginStatus,
  RemotePermissions,
  SessionEvent,
  HostedSession,
  RemoteChat,
  RemoteFile,
  PickedFile,
} from "./types";
import type { Tunnel, TunnelRow } from "../tools/tunnels";

export { Channel, IpcError, type Unlisten };

type None = Record<string, never>;

export interface Commands {
  app_info: { args: None; reply: AppInfo };
  vault_status: { args: None; reply: VaultStatus };
  vault_create: { args: { passphrase: string }; reply: string };
  vault_unlock: { args: { passphrase: string }; reply: null };
  vault_unlock_recovery: { args: { recoveryKey: string }; reply: null };
  vault_new_recovery_key: { args: { passphrase: string }; reply: string };
  vault_lock: { args: { closeSessions: boolean }; reply: null };
  quick_unlock_status: { args: None; reply: QuickUnlockStatus };
  vault_unlock_quick: { args: None; reply: null };
  quick_unlock_enable: { args: { passphrase: string }; reply: null };
  quick_unlock_disable: { args: None; reply: null };

  session_list: { args: None; reply: Session[] };
  session_save: { args: { session: SessionRec }; reply: string };
  session_delete: { args: { id: string }; reply: null };
  session_set_favorite: { args: { id: string; fav: boolean }; reply: null };
  session_test: { args: { session: SessionRec }; reply: unknown };
  sessions_status: { args: { ids: string[] }; reply: Reach[] };
  session_identify: { args: { termId: number }; reply: HostInfo };

  group_list: { args: None; reply: Group[] };
  group_save: { args: { group: GroupRec }; reply: string };
  group_ensure: { args: { name: string }; reply: string };
  group_delete: { args: { id: string }; reply: null };

  settings_get: { args: None; reply: SettingsRecord | null };
  settings_put: { args: { settings: SettingsRecord }; reply: unknown };

  hostkey_decide: { args: { requestId: string; accept: boolean }; reply: null };
  otp_answer: { args: { requestId: string; answers: string[] | null }; reply: null };
  hostkeys_list: { args: None; reply: HostKeyEntry[] };
  hostkey_forget: { args: { id: string }; reply: null };

  term_open_local: { args: { cols: number; rows: number; onData: Channel }; reply: number };
  term_open_ssh: { args: { sessionId: string; cols: number; rows: number; onData: Channel; dir?: string; mark?: string }; reply: number };
  term_open_telnet: { args: { sessionId: string; cols: number; rows: number; onData: Channel }; reply: number };
  term_open_mosh: { args: { sessionId: string; cols: number; rows: number; onData: Channel }; reply: number };
  term_open_serial: { args: { sessionId: string; onData: Channel }; reply: number };
  term_attach: { args: { id: number; onData: Channel }; reply: null };
  term_write: { args: { id: number; data: string }; reply: null };
  term_resize: { args: { id: number; cols: number; rows: number }; reply: null };
  term_close: { args: { id: number }; reply: null };
  term_log_start: { args: { id: number; name: string }; reply: string };
  term_log_stop: { args: { id: number }; reply: null };
  serial_ports: { args: None; reply: { path: string; description: string }[] };
  detach_open: { args: { spec: DetachSpec }; reply: null };
  detach_release: { args: { id: number }; reply: null };
  detach_keys_elsewhere: { args: { id: number; elsewhere: boolean }; reply: null };
  detach_keyboard_came: { args: { id: number }; reply: boolean };
  server_stats: { args: { termId: number }; reply: ServerStats };
  open_url: { args: { url: string }; reply: null };
  copy_text: { args: { text: string; primary?: boolean }; reply: null };
  paste_text: { args: { primary: boolean }; reply: string };
  menu_texts: { args: { texts: Record<string, string> }; reply: null };
  save_text: { args: { name: string; text: string }; reply: string };

  layout_list: { args: None; reply: unknown[] };
  layout_save: { args: { name: string; layout: unknown; id: string | null }; reply: string };
  layout_delete: { args: { id: string }; reply: null };
  layout_last_get: { args: None; reply: unknown };
  layout_last_set: { args: { layout: unknown }; reply: null };
  macro_list: { args: None; reply: unknown[] };
  macro_save: { args: { macro: Record<string, unknown> }; reply: string };
  macro_delete: { args: { id: string }; reply: null };

  sftp_list: { args: { termId: number; path: string | null }; reply: Listing };
  sftp_mkdir: { args: { termId: number; path: string }; reply: null };
  sftp_rename: { args: { termId: number; from: string; to: string }; reply: null };
  sftp_remove: { args: { termId: number; path: string; recursive: boolean }; reply: null };
  sftp_chmod: { args: { termId: number; path: string; mode: number }; reply: null };
  sftp_download: { args: { termId: number; remote: string; isDir: boolean }; reply: unknown };
  sftp_upload: { args: { termId: number; localPaths: string[]; remoteDir: string }; reply: unknown };
  sftp_edit: { args: { termId: number; remote: string }; reply: unknown };
  sftp_edit_stop: { args: { editId: number }; reply: null };
  sftp_edit_force: { args: { editId: number }; reply: null };
  sftp_cancel: { args: { transferId: number }; reply: null };
  transfer_pause: { args: { transferId: number }; reply: null };
  transfer_resume: { args: { transferId: number }; reply: null };
  transfers_list: { args: None; reply: JobView[] };
  transfers_clear: { args: None; reply: null };
  transfers_set_limit: { args: { limit: number }; reply: number };
  ftp_open: { args: { sessionId: string }; reply: number };
  tunnel_list: { args: None; reply: TunnelRow[] };
  tunnel_save: { args: { tunnel: Tunnel }; reply: string };
  tunnel_start: { args: { id: string }; reply: number };
  tunnel_stop: { args: { id: string }; reply: null };
  tunnel_delete: { args: { id: string }; reply: null };
  import_preview: { args: { path: string | null }; reply: ImportCandidate[] };
  import_commit: { args: { candidates: ImportCandidate[] }; reply: ImportResult };
  ssh_keys_list: { args: None; reply: SshKey[] };
  ssh_key_public: { args: { name: string }; reply: string };
  ssh_key_generate: { args: { name: string; passphrase: string | null; comment: string }; reply: SshKey };
  ssh_key_install: { args: { sessionId: string; keyName: string }; reply: string };
  net_ping: { args: { host: string }; reply: string };
  net_traceroute: { args: { host: string }; reply: string };
  net_scan: { args: { host: string; ports: string }; reply: ScanResult };
  net_wol: { args: { mac: string; broadcast: string | null }; reply: null };
  update_check: { args: None; reply: UpdateFound | null };

  sync_default_name: { args: None; reply: string };

  // Remote desktop: viewer windows, their peer in the back end, clipboard, files and system keys
  remote_view_open: { args: { id: string; code: string; relayOnly: boolean }; reply: null };
  remote_view_params: { args: None; reply: { shown: string; unattended: boolean; relay_only: boolean } };
  remote_connect: { args: { offer: string }; reply: string };
  remote_peer_open: {
    args: { iceServers: { urls: string | string[]; username?: string; credential?: string }[]; onPeer: Channel; onVideo: Channel };
    reply: string;
  };
  remote_peer_answer: { args: { answer: string }; reply: null };
  remote_peer_send: { args: { text: string }; reply: null };
  remote_peer_buffered: { args: None; reply: number };
  remote_peer_path: { args: None; reply: "" | "relay" | "lan" | "internet" };
  remote_peer_close: { args: None; reply: null };
  remote_viewer_keys: { args: { capture: boolean }; reply: boolean };
  remote_clipboard_read: { args: None; reply: string };
  // The picture in parts; no parts when this window's computer holds it already; null without one.
  remote_clipboard_image: { args: None; reply: string[] | null };
  remote_clipboard_write: { args: { text: string }; reply: null };
  remote_clipboard_write_image: { args: { parts: string[]; text: string }; reply: null };
  remote_file_read: { args: { path: string; offset: number }; reply: string };
  remote_file_begin: { args: { id: number; name: string; size: number }; reply: null };
  remote_file_chunk: { args: { id: number; data: string }; reply: number };
  remote_file_done: { args: { id: number }; reply: string };
  remote_file_cancel: { args: { id: number }; reply: null };
  sync_status: { args: None; reply: SyncStatus };
  sync_setup_first: { args: { server: string; setupToken: string; deviceName: string }; reply: null };
  sync_now: { args: None; reply: null };
  sync_devices: { args: None; reply: SyncDevices };
  sync_approve: { args: { requestId: string; code: string }; reply: null };
  sync_reject: { args: { requestId: string }; reply: null };
  sync_revoke: { args: { deviceId: string; key: string; passphrase: string; along: string[] }; reply: SyncRevoked };
  sync_confirm_device: { args: { deviceId: string; code: string; name: string }; reply: null };
  sync_keep_device: { args: { deviceId: string }; reply: null };
  sync_apply_rotation: { args: { passphrase: string }; reply: string };
  sync_recovery_show: { args: { passphrase: string }; reply: string };
  sync_recovery_new: { args: { passphrase: string }; reply: string };
  sync_disconnect: { args: None; reply: null };
  join_start: { args: { server: string; deviceName: string }; reply: { code: string } };
  join_recovery: { args: { server: string; deviceName: string; recoveryKey: string }; reply: null };
  join_poll: { args: None; reply: JoinState };
  join_finish: { args: { passphrase: string }; reply: string };
  update_install: { args: { version: string }; reply: null };
  open_desktop: { args: { kind: string; port: number; host: string | null; user: string | null }; reply: string };

  // remote desktop: hosting, requests and the account's computers
  remote_devices: { args: None; reply: DeviceView[] };
  remote_host_start: { args: None; reply: RemoteHostInfo };
  remote_host_stop: { args: None; reply: null };
  remote_host_answer: { args: { requestId: string; decision: string }; reply: null };
  remote_host_requests: { args: None; reply: WaitingRequest[] };
  remote_view_open_mine: {
    args: { signPk: string; password: string; totp: string; remember: boolean; relayOnly: boolean };
    reply: null;
  };

  remote_session_info: { args: None; reply: HostedSession | null };
  remote_session_chat: { args: { text: string }; reply: null };
  remote_session_send_files: { args: None; reply: number };
  remote_pick_files: { args: { paths?: string[] | null }; reply: PickedFile[] };
  remote_session_end: { args: None; reply: null };
  remote_session_bar_size: { args: { open: boolean }; reply: null };
  remote_file_reveal: { args: { path: string }; reply: null };

  remote_unattended_status: { args: None; reply: UnattendedStatus };
  remote_unattended_begin: { args: None; reply: Enrolment };
  remote_unattended_enable: { args: { passphrase: string; password: string; code: string }; reply: null };
  remote_unattended_password: { args: { passphrase: string; password: string }; reply: null };
  remote_unattended_disable: { args: None; reply: null };
  remote_telegram_status: { args: None; reply: TelegramStatus };
  remote_telegram_link: { args: None; reply: string };
  remote_telegram_set: { args: { on: boolean }; reply: null };
  remote_telegram_unlink: { args: None; reply: null };
  remote_permissions: { args: None; reply: RemotePermissions };
  remote_request_permission: { args: { kind: string }; reply: boolean };
  remote_background_open_settings: { args: None; reply: null };
  remote_prelogin_status: { args: None; reply: PreloginStatus };
  remote_prelogin_enable: { args: None; reply: PreloginStatus };
  remote_prelogin_disable: { args: None; reply: PreloginStatus };
  remote_prelogin_request_permissions: { args: { kind: "screen" | "input" }; reply: null };

  // the shell's own: an interface event to every window
  event_emit: { args: { event: PageEvent; payload: unknown }; reply: null };
  menu_popup: { args: { items: MenuItemSpec[] }; reply: string | null };
}

export type MenuItemSpec = { id: string; text: string; enabled: boolean } | { separator: true };

export type CommandName = keyof Commands;
export type Args<C extends CommandName> = Commands[C]["args"];
export type Reply<C extends CommandName> = Commands[C]["reply"];

// The events windows send each other; the back end relays only these.
export type PageEvent = "reattach" | "user-activity" | "open-here";

export interface Events {
  "term-exit": TermExit;
  reattach: DetachSpec;
  "user-activity": null;
  // "Open terminal here" in a detached window whose terminal could not take the cd.
  "open-here": { spec: DetachSpec; path: string };
  "hostkey-prompt": HostKeyPrompt;
  "otp-prompt": OtpPrompt;
  "system-lock": "screen" | "sleep";
  "vault-locked": null;
  "vault-unlocked": null;
  "show-settings": string;
  "show-help": string;
  "menu-action": string;
  "sync-status": unknown;
  "sftp-progress": JobView;
  "sftp-edit": EditEvent;
  "file-drop": FileDrop;
  "update-progress": UpdateProgress;
  "remote-request": RequestEvent;
  "viewer-syskey": { down: boolean; shift: boolean };
  "viewer-disconnect": null;
  "remote-session": SessionEvent;
  "remote-close-held": { name: string };
  "remote-chat": RemoteChat;
  "remote-file": RemoteFile;
  "import-progress": ImportProgress;
}

export type EventName = keyof Events;

export interface Backend {
  invoke<C extends CommandName>(cmd: C, args: Args<C>): Promise<Reply<C>>;
  listen<E extends EventName>(event: E, fn: (payload: Events[E]) => void): Unlisten;
}

const bridgeBackend: Backend = {
  invoke: (cmd, args) => rawInvoke(cmd, args as Record<string, unknown>),
  listen: (event, fn) => rawListen(event, fn as (p: unknown) => void),
};

let current: Backend = bridgeBackend;
const known = new Map<CommandName, Promise<boolean>>();

// Component tests put a fake in place of the bridge.
export function setBackend(b: Backend | null): void {
  current = b ?? bridgeBackend;
  known.clear();
}

// True in the application's own web view; false under a component test's fake.
export function nativeShell(): boolean {
  return current === bridgeBackend && hasBackEnd();
}

export function invoke<C extends CommandName>(cmd: C, ...rest: Args<C> extends None ? [] : [Args<C>]): Promise<Reply<C>> {
  return current.invoke(cmd, (rest[0] ?? {}) as Args<C>);
}

export function listen<E extends EventName>(event: E, fn: (payload: Events[E]) => void): Unlisten {
  return current.listen(event, fn);
}

// Sends an interface event to every window of the application, this one included.
export function emit<E extends PageEvent>(event: E, payload: Events[E]): Promise<null> {
  return current.invoke("event_emit", { event, payload });
}

// The text of a failure, to show as it is.
export function errorText(e: unknown): string {
  if (e instanceof Error) return e.message;
  return String(e);
}

export function isCommandMissing(e: unknown): boolean {
  return e instanceof IpcError && /^command \S+ not found$/.test(e.message);
}

// Whether the back end has a command that takes arguments. Asked with none, it
// refuses them before doing anything, so the probe runs nothing.
type WithArgs = { [C in CommandName]: Args<C> extends None ? never : C }[CommandName];
export function hasCommand(cmd: WithArgs): Promise<boolean> {
  let p = known.get(cmd);
  if (!p) {
    p = current.invoke(cmd, {} as never).then(
      () => true,
      (e) => !isCommandMissing(e),
    );
    known.set(cmd, p);
  }
  return p;
}
