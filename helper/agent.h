// The login-screen agent: hosts unattended sessions for the owner's other computers before anybody
// has logged in, with the owner's identity, unattended settings and access log (read and written as
// the owner), on the login screen's X display.
#pragma once
#include <atomic>
#include <chrono>
#include <memory>

#include "helper/owner_files.h"
#include "helper/paths.h"
#include "helper/record.h"
#include "remote/host.h"
#include "rt/runtime.h"

namespace zd::helper {

struct AgentTimings {
  std::chrono::steady_clock::duration identity_retry = std::chrono::seconds{30};
  std::chrono::steady_clock::duration register_retry = std::chrono::seconds{10};
  std::chrono::steady_clock::duration poll_pause = std::chrono::seconds{5};  // after a failed inbox poll
  std::chrono::steady_clock::duration presence = std::chrono::seconds{60};
  std::chrono::milliseconds bye_delivery{300};  // the last message's time to leave before closing
  remote::Timings host;
  remote::PeerOptions peer = remote::PeerOptions::defaults();
};

inline constexpr std::string_view AT_LOGIN_SCREEN_REASON =
    "that computer is at the login screen: nobody is there to accept, connect to it as one of your computers";

// Runs forever; answers 1 only when the meeting-point client cannot be built from the record.
rt::Task<int> run_agent(Paths paths, std::shared_ptr<const PreLogin> record, AgentTimings timings = {});

}  // namespace zd::helper
