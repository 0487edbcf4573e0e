// The failure of every remote-desktop operation above the wire formats: meeting point, host side,
// viewer exchange and peer. text() is the sentence the user sees, word for word.
#pragma once
#include <cstdint>
#include <expected>
#include <string>

#include "remote-proto/error.h"

namespace zd::remote {

using remote_proto::RemoteError;

class Error {
 public:
  enum class Kind { Remote, Network, Server, Invalid, Channel, Timeout, Offline, Refused, Denied };

  static Error remote(RemoteError e) { return Error(Kind::Remote, std::string(e.text()), 0, e); }
  static Error network(std::string text) { return Error(Kind::Network, std::move(text)); }
  static Error server(std::uint16_t status, std::string text) {
    return Error(Kind::Server, std::move(text), status);
  }
  static Error invalid(std::string sentence) { return Error(Kind::Invalid, std::move(sentence)); }
  static Error channel(std::string text) { return Error(Kind::Channel, std::move(text)); }
  static Error timeout() { return Error(Kind::Timeout, {}); }
  static Error offline() { return Error(Kind::Offline, {}); }
  static Error refused(std::string reason) { return Error(Kind::Refused, std::move(reason)); }
  static Error denied(std::string code, std::string reason) {
    Error e(Kind::Denied, std::move(reason));
    e.code_ = std::move(code);
    return e;
  }

  Kind kind() const { return kind_; }
  // The carried text: the detail, the server's text, the sentence or the host's reason.
  const std::string& detail() const { return detail_; }
  std::uint16_t status() const { return status_; }
  // The host's refusal code (Denied only).
  const std::string& code() const { return code_; }
  std::string text() const;
  RemoteError remote_error() const { return remote_; }

 private:
  Error(Kind k, std::string detail, std::uint16_t status = 0, RemoteError remote = remote_proto::RemoteErrc::Malformed)
      : kind_(k), detail_(std::move(detail)), status_(status), remote_(remote) {}
  Kind kind_;
  std::string detail_;
  std::uint16_t status_ = 0;
  std::string code_;
  RemoteError remote_;
};

template <class T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(Error e) { return std::unexpected(std::move(e)); }

// Seconds since the Unix epoch as signed requests and message stamps carry them; 0 before the epoch.
std::int64_t now();

}  // namespace zd::remote
