// `api`: one function per back-end command, named after it in camelCase.
// Every failure rejects with IpcError whose message is the user's sentence.

import { invoke, type Channel } from "./ipc/backend";
import type { DetachSpec, GroupRec, ImportCandidate, SessionRec, SettingsRecord } from "./ipc/types";
import type { Tunnel } from "./tools/tunnels";

export const api = {
  appInfo: () => invoke("app_info"),
  openUrl: (url: string) => invoke("open_url", { url }),
  copyText: (text: string, primary = false) => invoke("copy_text", primary ? { text, primary } : { text }),
  pasteText: (primary = false) => invoke("paste_text", { primary }),
  menuTexts: (texts: Record<string, string>) => invoke("menu_texts", { texts }),
  saveText: (name: string, text: string) => invoke("save_text", { name, text }),

  vaultStatus: () => invoke("vault_status"),
  vaultCreate: (passphrase: string) => invoke("vault_create", { passphrase }),
  vaultUnlock: (passphrase: string) => invoke("vault_unlock", { passphrase }),
  vaultUnlockRecovery: (recoveryKey: string) => invoke("vault_unlock_recovery", { recoveryKey }),
  vaultNewRecoveryKey: (passphrase: string) => invoke("vault_new_recovery_key", { passphrase }),
  vaultLock: (closeSessions: boolean) => invoke("vault_lock", { closeSessions }),
  quickUnlockStatus: () => invoke("quick_unlock_status"),
  vaultUnlockQuick: () => invoke("vault_unlock_quick"),
  quickUnlockEnable: (passphrase: string) => invoke("quick_unlock_enable", { passphrase }),
  quickUnlockDisable: () => invoke("quick_unlock_disable"),

  sessionList: () => invoke("session_list"),
  sessionSave: (session: SessionRec) => invoke("session_save", { session }),
  sessionDelete: (id: string) => invoke("session_delete", { id }),
  sessionSetFavorite: (id: string, fav: boolean) => invoke("session_set_favorite", { id, fav }),
  sessionTest: (session: SessionRec) => invoke("session_test", { session }),

  groupList: () => invoke("group_list"),
  groupSave: (group: GroupRec) => invoke("group_save", { group }),
  groupEnsure: (name: string) => invoke("group_ensure", { name }),
  groupDelete: (id: string) => invoke("group_delete", { id }),

  settingsGet: () => invoke("settings_get"),
  settingsPut: (settings: SettingsRecord) => invoke("settings_put", { settings }),

  hostkeyDecide: (requestId: string, accept: boolean) => invoke("hostkey_decide", { requestId, accept }),
  otpAnswer: (requestId: string, answers: string[] | null) => invoke("otp_answer", { requestId, answers }),
  hostkeysList: () => invoke("hostkeys_list"),
  hostkeyForget: (id: string) => invoke("hostkey_forget", { id }),

  // `dir`: the folder the shell starts in, when not the login folder
  termOpenLocal: (cols: number, rows: number, onData: Channel, dir?: string) => invoke("term_open_local", { cols, rows, onData, ...(dir ? { dir } : {}) }),
  termOpenSsh: (sessionId: string, cols: number, rows: number, onData: Channel, dir?: string, mark?: string) =>
    invoke("term_open_ssh", { sessionId, cols, rows, onData, ...(dir ? { dir, mark } : {}) }),
  termOpenTelnet: (sessionId: string, cols: number, rows: number, onData: Channel) =>
    invoke("term_open_telnet", { sessionId, cols, rows, onData }),
  termOpenMosh: (sessionId: string, cols: number, rows: number, onData: Channel) =>
    invoke("term_open_mosh", { sessionId, cols, rows, onData }),
  termOpenSerial: (sessionId: string, onData: Channel) => invoke("term_open_serial", { sessionId, onData }),
  termAttach: (id: number, onData: Channel) => invoke("term_attach", { id, onData }),
  termWrite: (id: number, data: string) => invoke("term_write", { id, data }),
  termResize: (id: number, cols: number, rows: number) => invoke("term_resize", { id, cols, rows }),
  termClose: (id: number) => invoke("term_close", { id }),
  termLogStart: (id: number, name: string) => invoke("term_log_start", { id, name }),
  termLogStop: (id: number) => invoke("term_log_stop", { id }),
  serialPorts: () => invoke("serial_ports"),
  detachOpen: (spec: DetachSpec) => invoke("detach_open", { spec }),
  detachRelease: (id: number) => invoke("detach_release", { id }),
  detachKeysElsewhere: (id: number, elsewhere: boolean) => invoke("detach_keys_elsewhere", { id, elsewhere }),
  detachKeyboardCame: (id: number) => invoke("detach_keyboard_came", { id }),
  serverStats: (termId: number) => invoke("server_stats", { termId }),

  layoutList: () => invoke("layout_list"),
  layoutSave: (name: string, layout: unknown, id?: string | null) => invoke("layout_save", { name, layout, id: id ?? null }),
  layoutDelete: (id: string) => invoke("layout_delete", { id }),
  layoutLastGet: () => invoke("layout_last_get"),
  layoutLastSet: (layout: unknown) => invoke("layout_last_set", { layout }),
  macroList: () => invoke("macro_list"),
  macroSave: (macro: Record<string, unknown>) => invoke("macro_save", { macro }),
  macroDelete: (id: string) => invoke("macro_delete", { id }),

  openDesktop: (kind: string, port: number, host: string | null, user: string | null) =>
    invoke("open_desktop", { kind, port, host, user }),

  remoteDevices: () => invoke("remote_devices"),
  remoteHostStart: () => invoke("remote_host_start"),
  remoteHostStop: () => invoke("remote_host_stop"),
  remoteHostAnswer: (requestId: string, decision: string) => invoke("remote_host_answer", { requestId, decision }),
  remoteHostRequests: () => invoke("remote_host_requests"),
  remoteSessionInfo: () => invoke("remote_session_info"),
  remoteSessionEnd: () => invoke("remote_session_end"),
  remoteViewOpen: (id: string, code: string, relayOnly: boolean) => invoke("remote_view_open", { id, code, relayOnly }),
  remoteViewOpenMine: (a: { signPk: string; password: string; totp: string; remember: boolean; relayOnly: boolean }) =>
    invoke("remote_view_open_mine", a),

  tunnelList: () => invoke("tunnel_list"),
  tunnelSave: (tunnel: Tunnel) => invoke("tunnel_save", { tunnel }),
  tunnelStart: (id: string) => invoke("tunnel_start", { id }),
  tunnelStop: (id: string) => invoke("tunnel_stop", { id }),
  tunnelDelete: (id: string) => invoke("tunnel_delete", { id }),
  importPreview: (path: string | null) => invoke("import_preview", { path }),
  importCommit: (candidates: ImportCandidate[]) => invoke("import_commit", { candidates }),
  sshKeysList: () => invoke("ssh_keys_list"),
  sshKeyPublic: (name: string) => invoke("ssh_key_public", { name }),
  sshKeyGenerate: (name: string, passphrase: string | null, comment: string) => invoke("ssh_key_generate", { name, passphrase, comment }),
  sshKeyInstall: (sessionId: string, keyName: string) => invoke("ssh_key_install", { sessionId, keyName }),
  netPing: (host: string) => invoke("net_ping", { host }),
  netTraceroute: (host: string) => invoke("net_traceroute", { host }),
  netScan: (host: string, ports: string) => invoke("net_scan", { host, ports }),
  netWol: (mac: string, broadcast: string | null) => invoke("net_wol", { mac, broadcast }),
  updateCheck: () => invoke("update_check"),
  updateInstall: (version: string) => invoke("update_install", { version }),

  remoteUnattendedStatus: () => invoke("remote_unattended_status"),
  remoteUnattendedBegin: () => invoke("remote_unattended_begin"),
  remoteUnattendedEnable: (passphrase: string, password: string, code: string) =>
    invoke("remote_unattended_enable", { passphrase, password, code }),
  remoteUnattendedPassword: (passphrase: string, password: string) => invoke("remote_unattended_password", { passphrase, password }),
  remoteUnattendedDisable: () => invoke("remote_unattended_disable"),
  remoteTelegramStatus: () => invoke("remote_telegram_status"),
  remoteTelegramLink: () => invoke("remote_telegram_link"),
  remoteTelegramSet: (on: boolean) => invoke("remote_telegram_set", { on }),
  remoteTelegramUnlink: () => invoke("remote_telegram_unlink"),
  remotePermissions: () => invoke("remote_permissions"),
  remoteRequestPermission: (kind: "screen" | "input") => invoke("remote_request_permission", { kind }),
  remoteBackgroundOpenSettings: () => invoke("remote_background_open_settings"),
  remotePreloginStatus: () => invoke("remote_prelogin_status"),
  remotePreloginEnable: () => invoke("remote_prelogin_enable"),
  remotePreloginDisable: () => invoke("remote_prelogin_disable"),
  remotePreloginPermissions: (kind: "screen" | "input") => invoke("remote_prelogin_request_permissions", { kind }),

  syncDefaultName: () => invoke("sync_default_name"),
  syncStatus: () => invoke("sync_status"),
  syncSetupFirst: (server: string, setupToken: string, deviceName: string) => invoke("sync_setup_first", { server, setupToken, deviceName }),
  syncNow: () => invoke("sync_now"),
  syncDevices: () => invoke("sync_devices"),
  syncApprove: (requestId: string, code: string) => invoke("sync_approve", { requestId, code }),
  syncReject: (requestId: string) => invoke("sync_reject", { requestId }),
  // `key`: the signing key the row showed; `along`: the signing keys of the devices the dialog named
  // as going with it. The removal takes no other.
  syncRevoke: (deviceId: string, key: string, passphrase: string, along: string[]) =>
    invoke("sync_revoke", { deviceId, key, passphrase, along }),
  syncConfirmDevice: (deviceId: string, code: string, name: string) => invoke("sync_confirm_device", { deviceId, code, name }),
  syncKeepDevice: (deviceId: string) => invoke("sync_keep_device", { deviceId }),
  syncApplyRotation: (passphrase: string) => invoke("sync_apply_rotation", { passphrase }),
  syncRecoveryShow: (passphrase: string) => invoke("sync_recovery_show", { passphrase }),
  syncRecoveryNew: (passphrase: string) => invoke("sync_recovery_new", { passphrase }),
  syncDisconnect: () => invoke("sync_disconnect"),
  joinStart: (server: string, deviceName: string) => invoke("join_start", { server, deviceName }),
  joinRecovery: (server: string, deviceName: string, recoveryKey: string) => invoke("join_recovery", { server, deviceName, recoveryKey }),
  joinPoll: () => invoke("join_poll"),
  joinFinish: (passphrase: string) => invoke("join_finish", { passphrase }),
};

export type Api = typeof api;
