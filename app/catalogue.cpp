// The catalogue: every command the interface can call, with the types of its arguments. It is the
// one file that names every subsystem's handlers; the dispatcher in app/core reads it by name.
#include "app/core/commands.h"

#include "app/core/commands_app.h"
#include "app/core/own_reports.h"
#include "app/files/edit.h"
#include "app/files/file_commands.h"
#include "app/files/transfers.h"
#include "app/keys/key_commands.h"
#include "app/records/commands_records.h"
#include "app/remote/viewer.h"
#include "app/remote/viewer_local.h"
#include "app/remote/devices.h"
#include "app/remote/unattended_commands.h"
#include "app/remote/prelogin.h"
#include "app/remote/session_commands.h"
#include "app/remote/supervisor.h"
#include "app/sync/join_commands.h"
#include "app/sync/sync_commands.h"
#include "app/terms/commands_terms.h"
#include "app/terms/detach.h"
#include "app/terms/ftp_tabs.h"
#include "app/terms/hostkeys.h"
#include "app/terms/prompts.h"
#include "app/terms/ssh_tabs.h"
#include "app/tools/commands_tools.h"
#include "app/tools/conntest.h"
#include "app/tools/hostinfo.h"
#include "app/tools/reach.h"
#include "app/tools/server_stats.h"
#include "app/tunnels/tunnel_commands.h"
#include "app/updates/commands.h"
#include "app/vault/commands_vault.h"
#include "app/vault/quickunlock.h"

namespace zd::commands {

// The catalogue. A command joins the table when it is built; there are no placeholders.
const std::vector<Command>& catalogue() {
  using A = Arg;
  static const std::vector<Command> table = {
      // Application
      {"app_info", app_info, nullptr, {}},
      {"copy_text", copy_text, nullptr, {{"text", A::Text}, {"primary", A::OptBool}}},
      {"menu_texts", menu_texts, nullptr, {{"texts", A::Value}}},
      {"open_url", nullptr, open_url, {{"url", A::Text}}},
      {"paste_text", nullptr, paste_text, {{"primary", A::OptBool}}},
      {"save_text", save_text, nullptr, {{"name", A::Text}, {"text", A::Text}}},
      {"update_check", nullptr, update_check, {}},
      {"update_install", nullptr, update_install, {{"version", A::Text}}},
      // Vault
      {"vault_status", vault_status, nullptr, {}},
      {"vault_create", nullptr, vault_create, {{"passphrase", A::Text}}},
      {"vault_lock", nullptr, vault_lock, {{"closeSessions", A::Bool}}},
      {"vault_new_recovery_key", nullptr, vault_new_recovery_key, {{"passphrase", A::Text}}},
      {"vault_unlock", nullptr, vault_unlock, {{"passphrase", A::Text}}},
      {"vault_unlock_recovery", nullptr, vault_unlock_recovery, {{"recoveryKey", A::Text}}},
      {"vault_unlock_quick", nullptr, vault_unlock_quick, {}},
      {"quick_unlock_enable", nullptr, quick_unlock_enable, {{"passphrase", A::Text}}},
      {"quick_unlock_disable", nullptr, quick_unlock_disable, {}},
      {"quick_unlock_status", nullptr, quick_unlock_status, {}},

      // Saved connections and groups
      {"session_delete", session_delete, nullptr, {{"id", A::Text}}},
      {"session_list", session_list, nullptr, {}},
      {"session_save", session_save, nullptr, {{"session", A::Record}}},
      {"session_set_favorite", session_set_favorite, nullptr, {{"id", A::Text}, {"fav", A::Bool}}},
      {"session_identify", nullptr, session_identify, {{"termId", A::U32}}},
      {"session_test", nullptr, session_test, {{"session", A::Record}}},
      {"sessions_status", nullptr, sessions_status, {{"ids", A::TextList}}},
      {"group_delete", group_delete, nullptr, {{"id", A::Text}}},
      {"group_ensure", group_ensure, nullptr, {{"name", A::Text}}},
      {"group_list", group_list, nullptr, {}},
      {"group_save", group_save, nullptr, {{"group", A::Record}}},

      // Terminal tabs and prompts
      {"ftp_open", nullptr, ftp_open, {{"sessionId", A::Text}}},
      {"hostkey_decide", hostkey_decide, nullptr, {{"requestId", A::Text}, {"accept", A::Bool}}},
      {"hostkey_forget", hostkey_forget, nullptr, {{"id", A::Text}}},
      {"hostkeys_list", hostkeys_list, nullptr, {}},
      {"otp_answer", otp_answer, nullptr, {{"requestId", A::Text}, {"answers", A::OptTextList}}},
      {"serial_ports", serial_ports, nullptr, {}},
      {"term_open_local", term_open_local, nullptr,
       {{"cols", A::U16}, {"rows", A::U16}, {"onData", A::Channel}, {"dir", A::OptText}}},
      {"term_open_mosh", term_open_mosh, nullptr,
       {{"sessionId", A::Text}, {"cols", A::U16}, {"rows", A::U16}, {"onData", A::Channel}}},
      {"term_open_serial", nullptr, term_open_serial, {{"sessionId", A::Text}, {"onData", A::Channel}}},
      {"term_open_ssh", nullptr, term_open_ssh,
       {{"sessionId", A::Text}, {"cols", A::U16}, {"rows", A::U16}, {"onData", A::Channel}, {"dir", A::OptText}, {"mark", A::OptText}}},
      {"term_open_telnet", nullptr, term_open_telnet,
       {{"sessionId", A::Text}, {"cols", A::U16}, {"rows", A::U16}, {"onData", A::Channel}}},
      {"detach_open", nullptr, detach_open, {{"spec", A::Record}}},
      {"detach_release", detach_release, nullptr, {{"id", A::U32}}},
      {"detach_keys_elsewhere", detach_keys_elsewhere, nullptr, {{"id", A::U32}, {"elsewhere", A::Bool}}},
      {"detach_keyboard_came", detach_keyboard_came, nullptr, {{"id", A::U32}}},
      {"term_attach", term_attach, nullptr, {{"id", A::U32}, {"onData", A::Channel}}},
      {"term_close", nullptr, term_close, {{"id", A::U32}}},
      {"term_log_start", term_log_start, nullptr, {{"id", A::U32}, {"name", A::Text}}},
      {"term_log_stop", term_log_stop, nullptr, {{"id", A::U32}}},
      {"term_resize", nullptr, term_resize, {{"id", A::U32}, {"cols", A::U16}, {"rows", A::U16}}},
      {"term_write", nullptr, term_write, {{"id", A::U32}, {"data", A::Text}}},

      // SSH keys
      {"ssh_key_generate", ssh_key_generate, nullptr,
       {{"name", A::Text}, {"passphrase", A::OptText}, {"comment", A::Text}}},
      {"ssh_key_install", nullptr, ssh_key_install, {{"sessionId", A::Text}, {"keyName", A::Text}}},
      {"ssh_key_public", ssh_key_public, nullptr, {{"name", A::Text}}},
      {"ssh_keys_list", ssh_keys_list, nullptr, {}},

      // Layouts, macros and settings
      {"layout_delete", layout_delete, nullptr, {{"id", A::Text}}},
      {"layout_last_get", layout_last_get, nullptr, {}},
      {"layout_last_set", layout_last_set, nullptr, {{"layout", A::Value}}},
      {"layout_list", layout_list, nullptr, {}},
      {"layout_save", layout_save, nullptr, {{"name", A::Text}, {"layout", A::Value}, {"id", A::OptText}}},
      {"macro_delete", macro_delete, nullptr, {{"id", A::Text}}},
      {"macro_list", macro_list, nullptr, {}},
      {"macro_save", macro_save, nullptr, {{"macro", A::Record}}},
      {"settings_get", settings_get, nullptr, {}},
      {"settings_put", settings_put, nullptr, {{"settings", A::Value}}},

      // File browser, transfers and edit in place
      {"sftp_cancel", nullptr, sftp_cancel, {{"transferId", A::U32}}},
      {"sftp_chmod", nullptr, sftp_chmod, {{"termId", A::U32}, {"path", A::Text}, {"mode", A::U32}}},
      {"sftp_download", nullptr, sftp_download, {{"termId", A::U32}, {"remote", A::Text}, {"isDir", A::Bool}}},
      {"sftp_edit", nullptr, sftp_edit, {{"termId", A::U32}, {"remote", A::Text}}},
      {"sftp_edit_force", sftp_edit_force, nullptr, {{"editId", A::U32}}},
      {"sftp_edit_stop", sftp_edit_stop, nullptr, {{"editId", A::U32}}},
      {"sftp_list", nullptr, sftp_list, {{"termId", A::U32}, {"path", A::OptText}}},
      {"sftp_mkdir", nullptr, sftp_mkdir, {{"termId", A::U32}, {"path", A::Text}}},
      {"sftp_remove", nullptr, sftp_remove, {{"termId", A::U32}, {"path", A::Text}, {"recursive", A::Bool}}},
      {"sftp_rename", nullptr, sftp_rename, {{"termId", A::U32}, {"from", A::Text}, {"to", A::Text}}},
      {"sftp_upload", nullptr, sftp_upload,
       {{"termId", A::U32}, {"localPaths", A::TextList}, {"remoteDir", A::Text}}},
      {"transfer_pause", transfer_pause, nullptr, {{"transferId", A::U32}}},
      {"transfer_resume", transfer_resume, nullptr, {{"transferId", A::U32}}},
      {"transfers_clear", transfers_clear, nullptr, {}},
      {"transfers_list", transfers_list, nullptr, {}},
      {"transfers_set_limit", transfers_set_limit, nullptr, {{"limit", A::Unsigned}}},

      // Tools
      {"import_commit", import_commit, nullptr, {{"candidates", A::List}}},
      {"import_preview", nullptr, import_preview, {{"path", A::OptText}}},
      {"net_ping", nullptr, net_ping, {{"host", A::Text}}},
      {"net_scan", nullptr, net_scan, {{"host", A::Text}, {"ports", A::Text}}},
      {"net_traceroute", nullptr, net_traceroute, {{"host", A::Text}}},
      {"net_wol", nullptr, net_wol, {{"mac", A::Text}, {"broadcast", A::OptText}}},
      {"open_desktop", nullptr, open_desktop,
       {{"kind", A::Text}, {"port", A::U16}, {"host", A::OptText}, {"user", A::OptText}}},
      {"server_stats", nullptr, server_stats, {{"termId", A::U32}}},

      // Saved tunnels
      {"tunnel_delete", nullptr, tunnel_delete, {{"id", A::Text}}},
      {"tunnel_list", nullptr, tunnel_list, {}},
      {"tunnel_save", nullptr, tunnel_save, {{"tunnel", A::Record}}},
      {"tunnel_start", nullptr, tunnel_start, {{"id", A::Text}}},
      {"tunnel_stop", nullptr, tunnel_stop, {{"id", A::Text}}},

      // Device sync
      {"join_finish", nullptr, join_finish, {{"passphrase", A::Text}}},
      {"join_poll", nullptr, join_poll, {}},
      {"join_recovery", nullptr, join_recovery,
       {{"server", A::Text}, {"deviceName", A::Text}, {"recoveryKey", A::Text}}},
      {"join_start", nullptr, join_start, {{"server", A::Text}, {"deviceName", A::Text}}},
      {"sync_apply_rotation", nullptr, sync_apply_rotation, {{"passphrase", A::Text}}},
      {"sync_approve", nullptr, sync_approve, {{"requestId", A::Text}, {"code", A::Text}}},
      {"sync_confirm_device", nullptr, sync_confirm_device,
       {{"deviceId", A::Text}, {"code", A::Text}, {"name", A::OptText}}},
      {"sync_default_name", sync_default_name, nullptr, {}},
      {"sync_devices", nullptr, sync_devices, {}},
      {"sync_disconnect", sync_disconnect, nullptr, {}},
      {"sync_keep_device", nullptr, sync_keep_device, {{"deviceId", A::Text}}},
      {"sync_now", nullptr, sync_now, {}},
      {"sync_recovery_new", nullptr, sync_recovery_new, {{"passphrase", A::Text}}},
      {"sync_recovery_show", nullptr, sync_recovery_show, {{"passphrase", A::Text}}},
      {"sync_reject", nullptr, sync_reject, {{"requestId", A::Text}}},
      {"sync_revoke", nullptr, sync_revoke,
       {{"deviceId", A::Text}, {"key", A::Text}, {"passphrase", A::Text}, {"along", A::OptTextList}}},
      {"sync_setup_first", nullptr, sync_setup_first,
       {{"server", A::Text}, {"setupToken", A::Text}, {"deviceName", A::Text}}},
      {"sync_status", sync_status, nullptr, {}},

      // Remote access at the login screen
      {"remote_prelogin_disable", nullptr, remote_prelogin_disable, {}},
      {"remote_prelogin_enable", nullptr, remote_prelogin_enable, {}},
      {"remote_prelogin_request_permissions", remote_prelogin_request_permissions, nullptr, {{"kind", A::Text}}},
      {"remote_prelogin_status", nullptr, remote_prelogin_status, {}},

      // The hosted remote session
      {"remote_pick_files", nullptr, remote_pick_files, {{"paths", A::OptTextList}}},
      {"remote_session_bar_size", remote::remote_session_bar_size, nullptr, {{"open", A::Bool}}},
      {"remote_session_chat", nullptr, remote::remote_session_chat, {{"text", A::Text}}},
      {"remote_session_end", remote::remote_session_end, nullptr, {}},
      {"remote_session_info", remote::remote_session_info, nullptr, {}},
      {"remote_session_send_files", nullptr, remote::remote_session_send_files, {}},
      // Hosting: registration, attended requests, permissions
      {"remote_background_open_settings", remote_background_open_settings, nullptr, {}},
      {"remote_host_answer", nullptr, remote_host_answer, {{"requestId", A::Text}, {"decision", A::Text}}},
      {"remote_host_requests", remote_host_requests, nullptr, {}},
      {"remote_host_start", nullptr, remote_host_start, {}},
      {"remote_host_stop", remote_host_stop, nullptr, {}},
      {"remote_permissions", remote_permissions, nullptr, {}},
      {"remote_request_permission", remote_request_permission, nullptr, {{"kind", A::Text}}},
      // Remote desktop: viewer windows and their peers
      {"remote_clipboard_image", nullptr, remote_clipboard_image, {}},
      {"remote_clipboard_read", nullptr, remote_clipboard_read, {}},
      {"remote_clipboard_write", remote_clipboard_write, nullptr, {{"text", A::Text}}},
      {"remote_clipboard_write_image", nullptr, remote_clipboard_write_image, {{"parts", A::TextList}, {"text", A::Text}}},
      {"remote_connect", nullptr, remote_connect, {{"offer", A::Text}}},
      {"remote_file_begin", remote_file_begin, nullptr, {{"id", A::U32}, {"name", A::Text}, {"size", A::U64}}},
      {"remote_file_cancel", remote_file_cancel, nullptr, {{"id", A::U32}}},
      {"remote_file_chunk", remote_file_chunk, nullptr, {{"id", A::U32}, {"data", A::Text}}},
      {"remote_file_done", remote_file_done, nullptr, {{"id", A::U32}}},
      {"remote_file_read", remote_file_read, nullptr, {{"path", A::Text}, {"offset", A::U64}}},
      {"remote_file_reveal", nullptr, remote_file_reveal, {{"path", A::Text}}},
      {"remote_peer_answer", nullptr, remote_peer_answer, {{"answer", A::Text}}},
      {"remote_peer_buffered", remote_peer_buffered, nullptr, {}},
      {"remote_peer_close", nullptr, remote_peer_close, {}},
      {"remote_peer_open", nullptr, remote_peer_open,
       {{"iceServers", A::Value}, {"onPeer", A::Channel}, {"onVideo", A::Channel}}},
      {"remote_peer_path", nullptr, remote_peer_path, {}},
      {"remote_peer_send", remote_peer_send, nullptr, {{"text", A::Text}}},
      {"remote_view_open", remote_view_open, nullptr, {{"id", A::Text}, {"code", A::Text}, {"relayOnly", A::Bool}}},
      {"remote_view_open_mine", remote_view_open_mine, nullptr,
       {{"signPk", A::Text}, {"password", A::Text}, {"totp", A::Text}, {"remember", A::OptBool}, {"relayOnly", A::Bool}}},
      {"remote_view_params", remote_view_params, nullptr, {}},
      {"remote_viewer_keys", remote_viewer_keys, nullptr, {{"capture", A::Bool}}},

      // Remote desktop: the account's computers and unattended access
      {"remote_devices", nullptr, remote_devices, {}},
      {"remote_telegram_link", nullptr, remote_telegram_link, {}},
      {"remote_telegram_set", nullptr, remote_telegram_set, {{"on", A::Bool}}},
      {"remote_telegram_status", nullptr, remote_telegram_status, {}},
      {"remote_telegram_unlink", nullptr, remote_telegram_unlink, {}},
      {"remote_unattended_begin", remote_unattended_begin, nullptr, {}},
      {"remote_unattended_disable", nullptr, remote_unattended_disable, {}},
      {"remote_unattended_enable", nullptr, remote_unattended_enable,
       {{"passphrase", A::Text}, {"password", A::Text}, {"code", A::Text}}},
      {"remote_unattended_password", nullptr, remote_unattended_password,
       {{"passphrase", A::Text}, {"password", A::Text}}},
      {"remote_unattended_status", remote_unattended_status, nullptr, {}},

  };
  return table;
}

// The update check says why it failed itself, and says nothing where no feed is published yet.
bool reports_own_failures(std::string_view command) { return command == "update_check"; }

}  // namespace zd::commands
