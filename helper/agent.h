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
#include "helper/seat.h"
#include "remote/host.h"
#include "rt/runtime.h"

namespace zd::helper {

struct AgentTimings {
  std::chrono::steady_clock::duration identity_retry = std::chrono::seconds{30};
  std::chrono::steady_clock::duration register_retry = std::chrono::seconds{10};
  std::chrono::steady_clock::duration poll_pause = std::chrono::seconds{5};  // after a failed inbox poll
  std::chrono::steady_clock::duration presence = std::chrono::seconds{60};
  std::chrono::milliseconds bye_delivery{300};  // the last message's time to leave before closing
  std::chrono::steady_clock::duration seat_poll = std::chrono::seconds{1};  // who is at the seat, asked this often
  remote::Timings host;
  remote::PeerOptions peer = remote::PeerOptions::defaults();
};

inline constexpr std::string_view AT_LOGIN_SCREEN_REASON =
    "that computer is at the login screen: nobody is there to accept, connect to it as one of your computers";

// Said to a viewer whose session ends, or whose request arrives, after someone logged in.
inline constexpr std::string_view LOGGED_IN_REASON =
    "someone has logged in on that computer: it is no longer at the login screen";
// The same, when logind did not say who is at the seat (an error, or no active session).
inline constexpr std::string_view UNCONFIRMED_REASON =
    "the login screen of that computer could not be confirmed: it serves nothing until it can";

// Runs forever; answers 1 only when the meeting-point client cannot be built from the record. It
// registers, polls and serves only while the seat's active session is the greeter (logind unless
// `seat` is given): when someone's session becomes active it ends the session it serves and
// stops asking the meeting point until the login screen is back.
rt::Task<int> run_agent(Paths paths, std::shared_ptr<const PreLogin> record, AgentTimings timings = {},
                        std::shared_ptr<Seat> seat = nullptr);

}  // namespace zd::helper
