#include "app/commands.h"

#include <cstdio>
#include <limits>
#include <unordered_map>

#include "app/commands_app.h"
#include "app/commands_records.h"
#include "app/commands_terms.h"
#include "app/commands_vault.h"
#include "app/files/edit.h"
#include "app/files/file_commands.h"
#include "app/files/transfers.h"
#include "app/hostkeys.h"
#include "app/keys/key_commands.h"
#include "app/prompts.h"
#include "app/quickunlock/quickunlock.h"
#include "app/ssh_tabs.h"
#include "app/sync/join_commands.h"
#include "app/sync/sync_commands.h"
#include "app/terms/detach.h"
#include "app/terms/ftp_tabs.h"
#include "app/tools/commands_tools.h"
#include "app/tools/conntest.h"
#include "app/tools/hostinfo.h"
#include "app/tools/reach.h"
#include "app/tools/server_stats.h"
#include "app/tunnels/tunnel_commands.h"
#include "app/updates/commands.h"

namespace zd::commands {
namespace {

const char* type_name(Arg t) {
  switch (t) {
    case Arg::Text: return "a string";
    case Arg::U16: return "an integer from 0 to 65535";
    case Arg::U32: return "an integer from 0 to 4294967295";
    case Arg::U64:
    case Arg::Unsigned: return "a non-negative integer";
    case Arg::Bool: return "a boolean";
    case Arg::Value: return "a value";
    case Arg::TextList: return "a list of strings";
    case Arg::OptText: return "a string or null";
    case Arg::OptBool: return "a boolean or null";
    case Arg::OptTextList: return "a list of strings or null";
    case Arg::Record: return "an object";
    case Arg::List: return "a list";
    case Arg::Channel: return "a channel";
  }
  return "a value";
}

bool is_text_list(const Json& v) {
  if (!v.is_array()) return false;
  for (const auto& e : v)
    if (!e.is_string()) return false;
  return true;
}

// Whether `v` (never absent here) has the JSON shape of `t`.
bool shape_ok(Arg t, const Json& v) {
  switch (t) {
    case Arg::Text: return v.is_string();
    case Arg::U16: return json::as_unsigned(v, std::numeric_limits<std::uint16_t>::max()).has_value();
    case Arg::U32: return json::as_unsigned(v, std::numeric_limits<std::uint32_t>::max()).has_value();
    case Arg::U64:
    case Arg::Unsigned: return json::as_unsigned(v, std::numeric_limits<std::uint64_t>::max()).has_value();
    case Arg::Bool: return v.is_boolean();
    case Arg::Value: return true;
    case Arg::TextList: return is_text_list(v);
    case Arg::OptText: return v.is_null() || v.is_string();
    case Arg::OptBool: return v.is_null() || v.is_boolean();
    case Arg::OptTextList: return v.is_null() || is_text_list(v);
    case Arg::Record: return v.is_object();
    case Arg::List: return v.is_array();
    case Arg::Channel: return v.is_object() && json::get_u64(v, "__channel__").has_value();
  }
  return false;
}

bool optional_type(Arg t) { return t == Arg::OptText || t == Arg::OptBool || t == Arg::OptTextList; }

const Json& null_json() {
  static const Json n;
  return n;
}

}  // namespace

std::optional<std::string> check_args(std::span<const ArgSpec> specs, const shell::Call& call, Args& out) {
  const Json& args = out.json_.is_object() ? out.json_ : null_json();
  for (const ArgSpec& spec : specs) {
    const Json* v = json::member(args, spec.key);
    if (!v) {
      if (optional_type(spec.type)) continue;
      return shell::invalid_args_text(call.name, spec.key, "missing required key " + std::string(spec.key));
    }
    if (!shape_ok(spec.type, *v))
      return shell::invalid_args_text(call.name, spec.key,
                                      "invalid type: expected " + std::string(type_name(spec.type)));
    if (spec.type == Arg::Channel) {
      auto ch = call.channel ? call.channel(*json::get_u64(*v, "__channel__")) : nullptr;
      if (!ch) return shell::invalid_args_text(call.name, spec.key, "unknown channel");
      out.channels_.emplace(std::string(spec.key), std::move(ch));
    }
  }
  return std::nullopt;
}

std::string Args::text(std::string_view key) const { return json_.at(key).get<std::string>(); }
std::uint16_t Args::u16(std::string_view key) const { return static_cast<std::uint16_t>(*json::get_u64(json_, key)); }
std::uint32_t Args::u32(std::string_view key) const { return static_cast<std::uint32_t>(*json::get_u64(json_, key)); }
std::uint64_t Args::u64(std::string_view key) const { return *json::get_u64(json_, key); }
bool Args::boolean(std::string_view key) const { return json_.at(key).get<bool>(); }
const Json& Args::value(std::string_view key) const {
  const Json* v = json::member(json_, key);
  return v ? *v : null_json();
}
std::vector<std::string> Args::texts(std::string_view key) const {
  return json_.at(key).get<std::vector<std::string>>();
}
std::optional<std::string> Args::opt_text(std::string_view key) const {
  const Json& v = value(key);
  if (v.is_null()) return std::nullopt;
  return v.get<std::string>();
}
std::optional<bool> Args::opt_bool(std::string_view key) const {
  const Json& v = value(key);
  if (v.is_null()) return std::nullopt;
  return v.get<bool>();
}
std::optional<std::vector<std::string>> Args::opt_texts(std::string_view key) const {
  const Json& v = value(key);
  if (v.is_null()) return std::nullopt;
  return v.get<std::vector<std::string>>();
}
shell::ChannelPtr Args::channel(std::string_view key) const {
  auto it = channels_.find(key);
  return it == channels_.end() ? nullptr : it->second;
}
std::string Args::invalid(std::string_view key, std::string_view reason) const {
  return shell::invalid_args_text(command_, key, reason);
}

// The catalogue. A command joins the table when it is built; there are no placeholders.
const std::vector<Command>& catalogue() {
  using A = Arg;
  static const std::vector<Command> table = {
      // Application
      {"app_info", app_info, nullptr, {}},
      {"copy_text", copy_text, nullptr, {{"text", A::Text}}},
      {"open_url", open_url, nullptr, {{"url", A::Text}}},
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
      {"term_open_local", term_open_local, nullptr, {{"cols", A::U16}, {"rows", A::U16}, {"onData", A::Channel}}},
      {"term_open_mosh", term_open_mosh, nullptr,
       {{"sessionId", A::Text}, {"cols", A::U16}, {"rows", A::U16}, {"onData", A::Channel}}},
      {"term_open_serial", nullptr, term_open_serial, {{"sessionId", A::Text}, {"onData", A::Channel}}},
      {"term_open_ssh", nullptr, term_open_ssh,
       {{"sessionId", A::Text}, {"cols", A::U16}, {"rows", A::U16}, {"onData", A::Channel}}},
      {"term_open_telnet", nullptr, term_open_telnet,
       {{"sessionId", A::Text}, {"cols", A::U16}, {"rows", A::U16}, {"onData", A::Channel}}},
      {"detach_open", detach_open, nullptr, {{"spec", A::Record}}},
      {"detach_release", detach_release, nullptr, {{"id", A::U32}}},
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
      {"open_desktop", open_desktop, nullptr,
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
      {"sync_default_name", sync_default_name, nullptr, {}},
      {"sync_devices", nullptr, sync_devices, {}},
      {"sync_disconnect", sync_disconnect, nullptr, {}},
      {"sync_now", nullptr, sync_now, {}},
      {"sync_recovery_new", nullptr, sync_recovery_new, {{"passphrase", A::Text}}},
      {"sync_recovery_show", nullptr, sync_recovery_show, {{"passphrase", A::Text}}},
      {"sync_reject", nullptr, sync_reject, {{"requestId", A::Text}}},
      {"sync_revoke", nullptr, sync_revoke, {{"deviceId", A::Text}, {"passphrase", A::Text}}},
      {"sync_setup_first", nullptr, sync_setup_first,
       {{"server", A::Text}, {"setupToken", A::Text}, {"deviceName", A::Text}}},
      {"sync_status", sync_status, nullptr, {}},

  };
  return table;
}

const Command* find(std::string_view name) {
  static const std::unordered_map<std::string_view, const Command*> index = [] {
    std::unordered_map<std::string_view, const Command*> m;
    for (const auto& c : catalogue()) m.emplace(c.name, &c);
    return m;
  }();
  auto it = index.find(name);
  return it == index.end() ? nullptr : it->second;
}

namespace {

void answer(const std::shared_ptr<shell::Resolver>& r, std::string_view name, Result result) {
  if (result) {
    r->resolve_ordered(std::move(*result));
  } else {
    // The command's name only: arguments may hold secrets.
    std::fprintf(stderr, "command %.*s failed\n", static_cast<int>(name.size()), name.data());
    r->reject(std::move(result.error()));
  }
}

rt::Task<void> run_async(const Command* cmd, Ctx ctx, Args args, std::shared_ptr<shell::Resolver> resolver) {
  Result result;
  try {
    result = co_await cmd->async(std::move(ctx), std::move(args));
  } catch (const std::exception& e) {
    result = std::unexpected(std::string(e.what()));
  }
  answer(resolver, cmd->name, std::move(result));
}

}  // namespace

bool command_dispatcher(shell::App& app, shell::Call&& call) {
  const Command* cmd = find(call.name);
  if (!cmd) return false;
  dispatch(*cmd, app, std::move(call));
  return true;
}

void dispatch(const Command& command, shell::App& app, shell::Call&& call) {
  const Command* cmd = &command;
  Args args(cmd->name, std::move(call.args));
  if (auto err = check_args(cmd->args, call, args)) {
    call.resolver->reject(std::move(*err));
    return;
  }
  Ctx ctx{&app, app.state().get<AppState>(), call.window};
  if (cmd->sync) {
    Result result;
    try {
      result = cmd->sync(ctx, args);
    } catch (const std::exception& e) {
      result = std::unexpected(std::string(e.what()));
    }
    answer(call.resolver, cmd->name, std::move(result));
    return;
  }
  // The resolver also travels in the task so that a task that dies unanswered still fails the call.
  rt::spawn(run_async(cmd, std::move(ctx), std::move(args), call.resolver), std::string(cmd->name));
}

}  // namespace zd::commands
