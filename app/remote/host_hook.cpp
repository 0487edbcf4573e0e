#include "app/remote/host_hook.h"

#include <atomic>
#include <cstdio>

#include "app/remote/hosting.h"
#include "app/remote/remote.h"
#include "app/remote/sessionbar.h"
#include "remote/peer.h"

namespace zd::remote {

namespace {
constexpr std::string_view HOOK = "automation_remote_host";
constexpr std::string_view BAR_HOOK = "automation_session_bar";
constexpr std::string_view TRAY_HOOK = "automation_tray";
constexpr std::string_view TRAY_ITEM_HOOK = "automation_tray_choose";

rt::Task<void> host_for(shell::App& app, std::string offer, std::string name, bool control, bool unattended,
                        std::shared_ptr<shell::Resolver> resolver) {
  StartingSession starting(app.state().get<RemoteState>(), &app);
  PeerOptions opts;
  opts.bind = {"127.0.0.1:0"};  // tests stay on loopback
  auto deliver = [resolver](std::string answer) -> rt::Task<Result<void>> {
    resolver->resolve(Json(std::move(answer)));
    co_return Result<void>{};
  };
  auto accepted = co_await answer_offer(std::move(offer), opts, deliver);
  if (!accepted) {
    resolver->reject(std::string(accepted.error().text()));
    std::fprintf(stderr, "automation: hosting failed: %s\n", std::string(accepted.error().text()).c_str());
    co_return;
  }
  auto begun =
      begin_session(app, media_of(std::move(*accepted), control), std::move(name), control, unattended);
  if (!begun) std::fprintf(stderr, "automation: %s\n", begun.error().c_str());
}
}  // namespace

std::atomic<bool> g_loopback_peers{false};

void set_loopback_peers(bool on) { g_loopback_peers = on; }

PeerOptions host_peer_options() {
  PeerOptions o = PeerOptions::defaults();
  if (g_loopback_peers) {
    o.ice_servers.clear();
    o.bind = {"127.0.0.1:0"};
  }
  return o;
}

bool automation_call(shell::App& app, shell::Call& call) {
  if (call.name == BAR_HOOK) {
    // The window app shows no session bar; the test of the bar's window asks for it.
    const Json* show = json::member(call.args, "show");
    if (!show || !show->is_boolean()) {
      call.resolver->reject(shell::invalid_args_text(call.name, "show", "expected a boolean"));
      return true;
    }
    background::session_bar(app, show->get<bool>());
    call.resolver->resolve(Json());
    return true;
  }
  if (call.name == TRAY_HOOK) {
    const Json* on = json::member(call.args, "on");
    if (!on || !on->is_boolean()) {
      call.resolver->reject(shell::invalid_args_text(call.name, "on", "expected a boolean"));
      return true;
    }
    background::tray(app, on->get<bool>());
    call.resolver->resolve(Json());
    return true;
  }
  if (call.name == TRAY_ITEM_HOOK) {
    // A click on the tray's menu, for desktops (and tests) without a status area to click in.
    auto item = json::get_string(call.args, "item");
    if (!item) {
      call.resolver->reject(shell::invalid_args_text(call.name, "item", "expected text"));
      return true;
    }
    rt::post_main([&app, item = *item] { background::on_tray_menu(app, item); });
    call.resolver->resolve(Json());
    return true;
  }
  if (call.name != HOOK) return false;
  auto offer = json::get_string(call.args, "offer");
  auto name = json::get_string(call.args, "name");
  const Json* control = json::member(call.args, "control");
  const Json* unattended = json::member(call.args, "unattended");
  if (!offer || !name || !control || !control->is_boolean() || !unattended || !unattended->is_boolean()) {
    call.resolver->reject(
        shell::invalid_args_text(call.name, "offer", "expected offer, name, control and unattended"));
    return true;
  }
  rt::spawn(host_for(app, *offer, *name, control->get<bool>(), unattended->get<bool>(), call.resolver),
            "a test's hosted session");
  return true;
}

}  // namespace zd::remote
