// The one error type of the SSH client: what went wrong, and the sentence the user reads.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zd::ssh {

class SshError {
 public:
  enum class Kind { Connect, HostKey, Auth, Key, Agent, Channel, Said, Cancelled };

  static SshError connect(std::string detail) { return {Kind::Connect, std::move(detail)}; }
  static SshError host_key() { return {Kind::HostKey, {}}; }
  static SshError auth(std::string detail) { return {Kind::Auth, std::move(detail)}; }
  static SshError key(std::string detail) { return {Kind::Key, std::move(detail)}; }
  static SshError agent(std::string detail) { return {Kind::Agent, std::move(detail)}; }
  static SshError channel(std::string detail) { return {Kind::Channel, std::move(detail)}; }
  // A whole sentence of this program's own (what a transfer found), shown as it is.
  static SshError said(std::string sentence) { return {Kind::Said, std::move(sentence)}; }
  static SshError cancelled() { return {Kind::Cancelled, {}}; }
  // A channel error that says the server has no SFTP at all (it refused the subsystem), as against
  // one that could not start it.
  static SshError no_sftp(std::string detail) {
    SshError e{Kind::Channel, std::move(detail)};
    e.no_sftp_ = true;
    return e;
  }

  // A session channel refused beside another by a server that takes one per connection
  // (tinysshd) while a terminal holds it; `said` is the server's own words, `so` what cannot
  // happen beside it ("files cannot open").
  static SshError one_session(std::string_view so, std::string said) {
    SshError e{Kind::Channel, {}};
    e.said_ = std::move(said);
    e.one_session_ = true;
    e.detail_ = e.one_session_text(so);
    return e;
  }

  // A session channel refused beside `open` others of this connection by a server not shown to take
  // only one (OpenSSH with MaxSessions above 1 once they are all in use); `said` is its own words.
  // `left_running`: a session was closed here before its program ended, which the server may
  // still count.
  static SshError session_refused(std::size_t open, std::string_view so, std::string said, bool left_running = false) {
    SshError e{Kind::Channel, {}};
    e.said_ = std::move(said);
    e.refused_beside_ = open;
    e.left_running_ = left_running;
    e.detail_ = e.refusal_text(so);
    return e;
  }

  // The server's SFTP status answer to a request (other than OK): it acted on the request and
  // said this. A failure without one (no answer in time, a closed channel) says nothing of what
  // the request did.
  static SshError sftp_status(std::uint32_t code, std::string detail) {
    SshError e{Kind::Channel, std::move(detail)};
    e.status_ = code;
    return e;
  }

  // The same failure, met on a jump host on the way to the target; `hop` names it, e.g.
  // "`gw` (admin@gw.example:22)".
  SshError through_jump_host(std::string hop) const {
    SshError e = *this;
    e.jump_host_ = std::move(hop);
    return e;
  }

  Kind kind() const { return kind_; }
  // The jump host the failure was met on; empty when it was not met on one.
  const std::string& jump_host() const { return jump_host_; }
  const std::optional<std::uint32_t>& status() const { return status_; }
  const std::string& detail() const { return detail_; }
  bool is_no_sftp() const { return no_sftp_; }
  bool is_one_session() const { return one_session_; }
  // The one-session refusal said for another act (`so`: "the statistics cannot be read").
  std::string one_session_text(std::string_view so) const;
  // A session the server would not open beside others (one session per connection or not).
  bool is_session_refused() const { return one_session_ || refused_beside_ > 0; }
  // That refusal said for another act, as `one_session_text`.
  std::string refusal_text(std::string_view so) const;
  // The display text, e.g. "authentication failed (password rejected)".
  std::string text() const;
  // The reason alone, where the sentence around it already says what failed: a channel's detail
  // without the kind's label, which says nothing to the person.
  std::string reason() const { return kind_ == Kind::Channel ? detail_ : text(); }

  bool operator==(const SshError&) const = default;

 private:
  SshError(Kind k, std::string d) : kind_(k), detail_(std::move(d)) {}
  std::string own_text() const;
  Kind kind_;
  std::string detail_;
  bool no_sftp_ = false;
  bool one_session_ = false;
  std::size_t refused_beside_ = 0;
  bool left_running_ = false;
  std::string said_;
  std::string jump_host_;
  std::optional<std::uint32_t> status_;
};

// A failed channel operation, carrying the library's own text.
inline SshError ch(std::string_view library_text) { return SshError::channel(std::string(library_text)); }

}  // namespace zd::ssh
