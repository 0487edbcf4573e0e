// Who may turn access at the login screen on while nobody has: root, or a user whom polkit
// authorises for our action (an administrator's password by default). The daemon installs the
// action's description where polkit reads it.
#pragma once
#include <chrono>
#include <expected>
#include <string>
#include <string_view>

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

// polkit's answer for the calling process (its id and start time, so that a process that took over
// the id is not asked for); false when polkit cannot be asked.
bool polkit_allows(const Paths& p, const Caller& c);

}  // namespace zd::helper
