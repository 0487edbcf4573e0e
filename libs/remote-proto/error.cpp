#include "remote-proto/error.h"

namespace zd::remote_proto {

std::string_view RemoteError::text() const {
  switch (code_) {
    case RemoteErrc::Proto:
      return sync_proto::user_text(proto_);
    case RemoteErrc::NotForMe:
      return "this message is not for this device";
    case RemoteErrc::Clock:
      return "the message is too old or from the future (check the clock)";
    case RemoteErrc::Malformed:
      return "malformed message";
    case RemoteErrc::BadId:
      return "that is not an ID (9 digits)";
    case RemoteErrc::BadCode:
      return "that is not a session code (8 digits)";
    case RemoteErrc::CodeMismatch:
      return "the session code does not match this computer: check it with the person at it";
  }
  return "malformed message";
}

}  // namespace zd::remote_proto
