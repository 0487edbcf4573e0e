#include "remote/error.h"

#include <chrono>

namespace zd::remote {

std::string Error::text() const {
  switch (kind_) {
    case Kind::Remote:
    case Kind::Invalid:
    case Kind::Denied:
      return detail_;
    case Kind::Network:
      return "network: " + detail_;
    case Kind::Server:
      return "meeting point (" + std::to_string(status_) + "): " + detail_;
    case Kind::Channel:
      return "channel: " + detail_;
    case Kind::Timeout:
      return "the other computer did not answer in time";
    case Kind::Offline:
      return "the computer is not online";
    case Kind::Refused:
      return "the person at the other computer declined: " + detail_;
  }
  return detail_;
}

std::int64_t now() {
  auto d = std::chrono::system_clock::now().time_since_epoch();
  auto s = std::chrono::duration_cast<std::chrono::seconds>(d).count();
  return s < 0 ? 0 : static_cast<std::int64_t>(s);
}

}  // namespace zd::remote
