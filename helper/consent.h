// Who may turn access at the login screen on while nobody has: root, or a user whom polkit
// authorises for our action (an administrator's password by default). The daemon installs the
// action's description where polkit reads it.
#pragma once
#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "helper/caller.h"
#include "helper/paths.h"

namespace zd::helper {

inline constexpr std::string_view LOGIN_SCREEN_ACTION = "io.zavikworks.zavikterm.login-screen";
// The person at the caller's desktop has this long to answer polkit's prompt; the application
// waits 30 seconds for the reply.
constexpr auto CONSENT_TIMEOUT = std::chrono::seconds{25};

std::string polkit_action_text();
// Writes the action's description when its text changed. Fails with the system's text.
std::expected<void, std::string> install_polkit_action(const Paths& p);

// The one consent check a user may have under way at a time; given back when dropped.
class ConsentTurn {
 public:
  // None while another check of that user is under way.
  static std::optional<ConsentTurn> take(uid_t uid);
  ConsentTurn(ConsentTurn&& o) noexcept : uid_(std::exchange(o.uid_, std::nullopt)) {}
  ConsentTurn& operator=(ConsentTurn&&) = delete;
  ~ConsentTurn();

 private:
  explicit ConsentTurn(uid_t uid) : uid_(uid) {}
  std::optional<uid_t> uid_;
};

// polkit's answer for the calling process (its id and the start time read when it connected, so that
// a process that took over the id since is not asked for); false when polkit cannot be asked.
bool polkit_allows(const Paths& p, const Caller& c);

}  // namespace zd::helper
