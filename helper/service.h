// The helper daemon's answer to one connection: who is asking, what they ask, and what it changes
// on disk (the login-screen record and the agent's unit). Nothing is kept between requests.
#pragma once
#include <sys/types.h>

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "helper/caller.h"
#include "helper/paths.h"
#include "helper/record.h"
#include "remote-host/daemon.h"

namespace zd::helper {

// A request line must arrive within this time of the connection, however it is sent.
constexpr auto REQUEST_TIMEOUT = std::chrono::seconds{10};
constexpr auto REPLY_TIMEOUT = std::chrono::seconds{10};

// Answered connections whose client may still be sending, drained at once in all; past this, an
// answered connection is closed at once.
constexpr int MAX_DRAINING = 32;

// What the daemon's keeping of places (daemon.cpp) learns of one connection; each may be empty.
struct Watch {
  // The reply is written (or could not be); what the client still sends is drained after this.
  std::function<void()> answered;
  // The request is read; later the consent check begins (true) and ends (false). Each answers false
  // once the connection was cut off for someone else: the request is then not carried out.
  std::function<bool()> heard;
  std::function<bool(bool under_way)> consent;
};

// Answers one request on the connection and closes it.
void serve_client(const Paths& p, int fd, const Watch& watch = {});

// The steps after the caller check, for one parsed request.
daemon::Reply handle(const Paths& p, const Caller& caller, daemon::Request& request, const Watch& watch = {});
daemon::Reply status_reply(const Paths& p, const PreLogin* record);

// The data folder the caller named, resolved with the caller's own rights (so that a link in their
// home cannot lead root into someone else's folder), inside the caller's home and holding the
// identity file. Answers the resolved path or the refusal sentence.
std::expected<std::string, std::string> caller_data_dir(uid_t uid, std::string_view user_dir);

// There is no disk unlock to pass on this system: the restart is an ordinary one a minute from now.
std::expected<void, std::string> restart(const Paths& p);

// One line on standard error: the Unix time in seconds, " loginwindow: ", the message.
void log_line(std::string_view message);

}  // namespace zd::helper
