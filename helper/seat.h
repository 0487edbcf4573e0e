// Who is at the login screen's seat: the display manager's greeter, or someone's session. The
// login-screen agent serves only while the greeter is the seat's active session.
#pragma once
#include <memory>
#include <string>

namespace zd::helper {

class Seat {
 public:
  virtual ~Seat() = default;
  // True only when the seat's active session is a greeter; false for a user's session, for no
  // active session and whenever it cannot be told. Blocks: call it on the blocking pool.
  virtual bool greeter_active() = 0;
};

// logind on the system bus (DBUS_SYSTEM_BUS_ADDRESS when set): the seat's ActiveSession and that
// session's Class.
std::shared_ptr<Seat> logind_seat(std::string seat = "seat0");

}  // namespace zd::helper
