#include "ssh/error.h"

#include "ssh/banner.h"

namespace zd::ssh {

std::string SshError::text() const {
  if (!jump_host_.empty())
    return "could not connect through jump host " + jump_host_ + ": " + (kind_ == Kind::Connect ? detail_ : own_text());
  return own_text();
}

std::string SshError::own_text() const {
  switch (kind_) {
    case Kind::Connect:
      return "could not connect: " + detail_;
    case Kind::HostKey:
      return "host key rejected";
    case Kind::Auth:
      return "authentication failed (" + detail_ + ")";
    case Kind::Key:
      return "could not read private key: " + detail_;
    case Kind::Agent:
      return "ssh-agent unavailable: " + detail_;
    case Kind::Channel:
      return "channel error: " + detail_;
    case Kind::Said:
      return detail_;
    case Kind::Cancelled:
      return "cancelled";
  }
  return detail_;
}

std::string SshError::one_session_text(std::string_view so) const {
  std::string out = "the server takes one session per connection and the terminal holds it, so ";
  out += so;
  out += " beside it";
  out += it_said(said_);
  return out;
}

std::string SshError::refusal_text(std::string_view so) const {
  if (one_session_) return one_session_text(so);
  std::string out = "the server refused to open another session beside the ";
  out += refused_beside_ == 1 ? std::string("one") : std::to_string(refused_beside_);
  out += " this connection has open, so ";
  out += so;
  out += it_said(said_);
  if (left_running_) out += ": the server may still be running the program of a session closed here, which keeps its place until it ends";
  return out;
}

}  // namespace zd::ssh
