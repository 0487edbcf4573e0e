// Unattended requests on the application's side: the data folder and keyring item of this
// application's vault, and the handling of one offer that carries credentials, from the first check
// to the start of the hosted session.
#pragma once
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/remote/unattended_gate.h"
#include "base/secret.h"
#include "remote/host.h"
#include "shell/shell.h"

namespace zd {
struct AppState;
}

namespace zd::unattended {

std::optional<Secret> load_secret(const AppState& st);
std::expected<void, std::string> store_secret(const AppState& st, ByteView secret);

}  // namespace zd::unattended

namespace zd::remote {

// The sentences this computer sends besides the decision's own.
constexpr std::string_view TELEGRAM_DENIED = "not approved on Telegram";
constexpr std::string_view SCREEN_REFUSED = "Zavik Deck cannot capture the screen of that computer";
constexpr std::string_view RETRY_REASON = "try again";

// What the handling of one request reaches beyond the unattended store. The application fills it
// from its state; tests replace what they script.
struct UnattendedEnv {
  std::filesystem::path dir;  // the data folder
  std::shared_ptr<UnattendedGate> gate;
  // A hosted session is running.
  std::function<bool()> session_running;
  // This process can capture the screen.
  std::function<bool()> screen_allowed;
  // The authenticator secret (called on the blocking pool).
  std::function<std::optional<Secret>()> load_secret;
  // This computer's name in the Telegram question.
  std::function<std::string()> host_name;
  // Unix seconds of the decision (called on the blocking pool).
  std::function<std::int64_t()> now;
  // Answers the offer with a peer that sends the screen.
  std::function<rt::Task<Result<Session>>(std::shared_ptr<Host>, const Request&, std::int64_t trusted_until)>
      accept;
  // Hands the accepted session over with full control, marked unattended; the hosted session is
  // running when it answers success. `still` says, at the start, why the session may no longer begin
  // (empty while it may); a session it turns away answers that reason.
  std::function<std::expected<void, std::string>(Session, std::string who, std::function<std::string()> still)>
      begin_session;
  // Empty while `host` is still the registration hosting goes on with, else why hosting stopped.
  std::function<std::string(const std::shared_ptr<Host>&)> hosting_stopped;
  // Marks a session as starting from the claim until the request's handling ends; may be empty.
  std::function<std::shared_ptr<void>()> mark_starting;
  Timings timings;
};

using AcceptFn =
    std::function<rt::Task<Result<Session>>(std::shared_ptr<Host>, const Request&, std::int64_t)>;
// The accept of the application: a peer with these options that sends the screen.
AcceptFn accept_with(PeerOptions options);

// The application's: its data folder, keyring item, screen, computer name and hosted session.
UnattendedEnv unattended_env(shell::App& app);

// Answers one unattended request; every outcome is written to the access log. Never throws.
rt::Task<void> handle_unattended(UnattendedEnv env, std::shared_ptr<Host> host, Request req);
// The same with the application's environment; the request loop starts one per offer with credentials.
rt::Task<void> handle_unattended(shell::App& app, std::shared_ptr<Host> host, Request req);

}  // namespace zd::remote
