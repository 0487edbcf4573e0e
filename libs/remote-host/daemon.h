// The helper socket: one compact JSON request line from the application, one reply line from the
// root daemon, then the connection closes. Both programs share these types and the framing.
#pragma once
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/secret.h"

namespace zd::daemon {

// Created by the daemon as root; who is served is decided by the caller check, not the mode.
inline constexpr std::string_view SOCKET_PATH = "/run/io.zavikworks.zavikterm.helper.sock";

// Every valid line is far shorter (a path, a name, an address, a secret); a peer that sends more is
// cut off here instead of filling memory.
constexpr std::size_t LINE_LIMIT_BYTES = 65'536;
constexpr auto CLIENT_READ_TIMEOUT = std::chrono::seconds{30};
constexpr auto CLIENT_WRITE_TIMEOUT = std::chrono::seconds{10};

struct Status {};
struct Enable {
  std::string user_dir;
  std::string name;
  std::string server;
  Secret totp;  // Base64 of the authenticator secret
};
struct Disable {};
struct Restart {
  Secret password;  // empty: none given
};
using Request = std::variant<Status, Enable, Disable, Restart>;

struct Reply {
  bool ok = false;
  std::string error;
  bool enabled = false;
  std::optional<std::uint32_t> owner;
  bool filevault = false;
  bool authrestart = false;
};

// The failure reply: every flag false, no owner.
Reply failure(std::string error);

// The compact line, "op" first, ending with a line feed. It holds the request's secrets: a Secret
// so that it is wiped when dropped.
Secret request_line(const Request& r);
// Reads one request (the line without its line feed; white space may follow the object). Refuses
// text that is not UTF-8, a missing or unknown "op", a missing or mistyped key of the variant and
// a repeated key; unknown keys are ignored.
std::expected<Request, std::string> read_request(std::string_view line);

std::string reply_line(const Reply& r);
// Requires "ok"; every other key may be missing.
std::expected<Reply, std::string> read_reply(std::string_view line);

enum class LineEnd { Newline, Closed };
struct LineError {
  int err = 0;  // errno; ETIMEDOUT when the deadline passed, EMSGSIZE past the limit
};
// Reads up to the first line feed (not kept) or the end of the stream, within one deadline for the
// whole line, however slowly the peer drips its bytes. Bytes after the line feed are left unread.
// `at_end`, when given, is called once, when the line feed is in sight and before the line's last
// bytes are taken from the stream; when it answers false the read fails with ECANCELED.
std::expected<std::string, LineError> read_line(int fd, std::chrono::steady_clock::time_point deadline,
                                                std::size_t limit = LINE_LIMIT_BYTES,
                                                const std::function<bool()>& at_end = {});
// Writes everything before the deadline; answers 0 or errno.
int write_all(int fd, std::string_view bytes, std::chrono::steady_clock::time_point deadline);

// Registration, the daemon and the login-screen agent refuse with this when a user could replace what
// root runs: the programs, the helper's systemd units or a folder above them.
inline constexpr std::string_view NOT_INSTALLED_SAFELY =
    "Zavik Deck is not installed safely: its helper runs as root, so Zavik Deck's programs, the helper's "
    "systemd units and every folder above them must belong to root and be writable by nobody else";

// How every failure to reach the daemon at all begins.
inline constexpr std::string_view NOT_RUNNING = "the Zavik Deck helper is not running (";

struct AskOptions {
  std::string socket_path = std::string(SOCKET_PATH);
  std::chrono::milliseconds read_timeout = CLIENT_READ_TIMEOUT;
  std::chrono::milliseconds write_timeout = CLIENT_WRITE_TIMEOUT;
};
// One blocking exchange. Fails with a sentence: the helper not running, the system's text for I/O,
// an unexpected answer, or the daemon's own refusal text when it answers "ok" false.
std::expected<Reply, std::string> ask(const Request& r, const AskOptions& opts = {});

}  // namespace zd::daemon
