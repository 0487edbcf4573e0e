// Who is at the login screen's seat: the display manager's greeter, or someone's session. The
// login-screen agent serves only while the greeter is the seat's active session.
#pragma once
#include <memory>
#include <string>

namespace zd::helper {

enum class SeatState {
  Greeter,   // the seat's active session is a greeter
  LoggedIn,  // someone's session is the active one
  Unknown,   // no active session, or logind could not be asked or answered with an error
};

class Seat {
 public:
  virtual ~Seat() = default;
  // Blocks: call it on the blocking pool.
  virtual SeatState active() = 0;
};

// logind on the system bus (DBUS_SYSTEM_BUS_ADDRESS when set): the seat's ActiveSession and that
// session's Class.
std::shared_ptr<Seat> logind_seat(std::string seat = "seat0");

}  // namespace zd::helper
