#include "remote-host/daemon.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <utility>

#include "base/fsutil.h"
#include "base/json.h"
#include "base/unicode.h"

namespace zd::daemon {
namespace {

constexpr std::string_view UNEXPECTED = "the Zavik Deck helper answered something unexpected";

using Clock = std::chrono::steady_clock;

int remaining_ms(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  if (left <= 0) return 0;
  return static_cast<int>(std::min<long long>(left, std::numeric_limits<int>::max()));
}

// Waits for `events` on `fd` until the deadline: 0 when ready, else errno.
int wait_for(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    int ms = remaining_ms(deadline);
    if (ms == 0) return ETIMEDOUT;
    pollfd p{fd, events, 0};
    int n = ::poll(&p, 1, ms);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n > 0) return 0;
  }
}

void append_json_text(Secret& out, std::string_view text) {
  std::string quoted = dump_exact(Json(std::string(text)));
  out.append(as_bytes(quoted));
  wipe(quoted);
}

void append(Secret& out, std::string_view plain) { out.append(as_bytes(plain)); }

// A member that must be text; its copy in the document is wiped by the caller.
std::expected<std::string, std::string> text_of(const Json& obj, std::string_view key) {
  const Json* v = json::member(obj, key);
  if (!v) return std::unexpected("missing field `" + std::string(key) + "`");
  if (!v->is_string()) return std::unexpected("invalid type for field `" + std::string(key) + "`");
  return v->get<std::string>();
}

std::expected<Secret, std::string> secret_of(Json& obj, std::string_view key) {
  auto it = obj.find(std::string(key));
  if (it == obj.end()) return std::unexpected("missing field `" + std::string(key) + "`");
  if (!it->is_string()) return std::unexpected("invalid type for field `" + std::string(key) + "`");
  return Secret::take(std::move(it->get_ref<std::string&>()));
}

std::expected<Request, std::string> request_of(Json& doc) {
  if (!doc.is_object()) return std::unexpected(std::string("not an object"));
  auto op = text_of(doc, "op");
  if (!op) return std::unexpected(op.error());
  if (*op == "status") return Status{};
  if (*op == "disable") return Disable{};
  if (*op == "restart") {
    auto pw = secret_of(doc, "password");
    if (!pw) return std::unexpected(pw.error());
    return Restart{std::move(*pw)};
  }
  if (*op == "enable") {
    Enable e;
    for (auto [key, out] : {std::pair<std::string_view, std::string*>{"user_dir", &e.user_dir},
                            {"name", &e.name},
                            {"server", &e.server}}) {
      auto t = text_of(doc, key);
      if (!t) return std::unexpected(t.error());
      *out = std::move(*t);
    }
    auto totp = secret_of(doc, "totp");
    if (!totp) return std::unexpected(totp.error());
    e.totp = std::move(*totp);
    return e;
  }
  return std::unexpected("unknown op `" + *op + "`");
}

std::expected<bool, std::string> optional_bool(const Json& obj, std::string_view key) {
  const Json* v = json::member(obj, key);
  if (!v) return false;
  if (!v->is_boolean()) return std::unexpected(std::string(UNEXPECTED));
  return v->get<bool>();
}

}  // namespace

Reply failure(std::string error) {
  Reply r;
  r.error = std::move(error);
  return r;
}

Secret request_line(const Request& r) {
  Secret out;
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, Status>) {
          append(out, R"({"op":"status"})");
        } else if constexpr (std::is_same_v<T, Disable>) {
          append(out, R"({"op":"disable"})");
        } else if constexpr (std::is_same_v<T, Restart>) {
          append(out, R"({"op":"restart","password":)");
          append_json_text(out, v.password.reveal_text());
          append(out, "}");
        } else {
          append(out, R"({"op":"enable","user_dir":)");
          append_json_text(out, v.user_dir);
          append(out, R"(,"name":)");
          append_json_text(out, v.name);
          append(out, R"(,"server":)");
          append_json_text(out, v.server);
          append(out, R"(,"totp":)");
          append_json_text(out, v.totp.reveal_text());
          append(out, "}");
        }
      },
      r);
  append(out, "\n");
  return out;
}

std::expected<Request, std::string> read_request(std::string_view line) {
  if (!unicode::valid_utf8(line)) return std::unexpected(std::string("not UTF-8"));
  auto doc = parse_strict_secret(line);
  if (!doc) return std::unexpected(doc.error().message);
  auto r = request_of(*doc);
  wipe_strings(*doc);
  return r;
}

std::string reply_line(const Reply& r) {
  OJson j;
  j["ok"] = r.ok;
  j["error"] = r.error;
  j["enabled"] = r.enabled;
  j["owner"] = r.owner ? OJson(*r.owner) : OJson(nullptr);
  j["filevault"] = r.filevault;
  j["authrestart"] = r.authrestart;
  return j.dump() + "\n";
}

std::expected<Reply, std::string> read_reply(std::string_view line) {
  auto bad = std::unexpected(std::string(UNEXPECTED));
  if (!unicode::valid_utf8(line)) return bad;
  auto doc = parse_strict(line);
  if (!doc || !doc->is_object()) return bad;
  Reply r;
  auto ok = json::get_bool(*doc, "ok");
  if (!ok) return bad;
  r.ok = *ok;
  if (const Json* e = json::member(*doc, "error")) {
    if (!e->is_string()) return bad;
    r.error = e->get<std::string>();
  }
  for (auto [key, out] : {std::pair<std::string_view, bool*>{"enabled", &r.enabled},
                          {"filevault", &r.filevault},
                          {"authrestart", &r.authrestart}}) {
    auto b = optional_bool(*doc, key);
    if (!b) return bad;
    *out = *b;
  }
  if (const Json* o = json::member(*doc, "owner"); o && !o->is_null()) {
    auto uid = json::as_unsigned(*o, std::numeric_limits<std::uint32_t>::max());
    if (!uid) return bad;
    r.owner = static_cast<std::uint32_t>(*uid);
  }
  return r;
}

std::expected<std::string, LineError> read_line(int fd, Clock::time_point deadline, std::size_t limit,
                                                const std::function<bool()>& at_end) {
  std::string line;
  char buf[8192];
  bool told = false;
  for (;;) {
    if (int e = wait_for(fd, POLLIN, deadline); e != 0) {
      wipe(line);
      return std::unexpected(LineError{e});
    }
    // Peek first so that nothing past the line feed is taken from the stream.
    ssize_t n = ::recv(fd, buf, sizeof buf, MSG_PEEK | MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      int e = errno;
      wipe(line);
      return std::unexpected(LineError{e});
    }
    if (n == 0) return line;
    auto* nl = static_cast<char*>(std::memchr(buf, '\n', static_cast<std::size_t>(n)));
    std::size_t take = nl ? static_cast<std::size_t>(nl - buf) + 1 : static_cast<std::size_t>(n);
    if (nl && at_end && !std::exchange(told, true) && !at_end()) {
      std::memset(buf, 0, sizeof buf);
      wipe(line);
      return std::unexpected(LineError{ECANCELED});
    }
    ssize_t got = ::recv(fd, buf, take, MSG_DONTWAIT);
    if (got < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      int e = errno;
      wipe(line);
      return std::unexpected(LineError{e});
    }
    std::size_t keep = static_cast<std::size_t>(got);
    bool done = nl && keep == take;
    if (done) --keep;
    if (line.size() + keep > limit) {
      std::memset(buf, 0, sizeof buf);
      wipe(line);
      return std::unexpected(LineError{EMSGSIZE});
    }
    if (line.capacity() < line.size() + keep) {
      // Grow by hand so that no shorter copy of a secret stays behind in freed memory.
      std::string bigger;
      bigger.reserve(std::max(line.capacity() * 2, line.size() + keep));
      bigger = line;
      wipe(line);
      line = std::move(bigger);
    }
    line.append(buf, keep);
    std::memset(buf, 0, static_cast<std::size_t>(got));
    if (done) return line;
  }
}

int write_all(int fd, std::string_view bytes, Clock::time_point deadline) {
  std::size_t off = 0;
  while (off < bytes.size()) {
    if (int e = wait_for(fd, POLLOUT, deadline); e != 0) return e;
    ssize_t n = ::send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return errno;
    }
    off += static_cast<std::size_t>(n);
  }
  return 0;
}

std::expected<Reply, std::string> ask(const Request& r, const AskOptions& opts) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (opts.socket_path.size() >= sizeof addr.sun_path)
    return std::unexpected(std::string(NOT_RUNNING) + os_error_text(ENAMETOOLONG) + ")");
  std::memcpy(addr.sun_path, opts.socket_path.data(), opts.socket_path.size());

  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(std::string(NOT_RUNNING) + os_error_text(errno) + ")");
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
    return std::unexpected(std::string(NOT_RUNNING) + os_error_text(errno) + ")");

  Secret line = request_line(r);
  if (int e = write_all(fd, line.reveal_text(), Clock::now() + opts.write_timeout); e != 0) {
    // A daemon with no place left answers at once and closes before reading: its answer is already
    // here, and says more than the broken pipe.
    if (e == EPIPE || e == ECONNRESET)
      if (auto early = read_line(fd, Clock::now() + std::chrono::milliseconds(200)))
        if (auto reply = read_reply(*early); reply && !reply->ok) return std::unexpected(reply->error);
    return std::unexpected(os_error_text(e));
  }
  line.clear();

  auto got = read_line(fd, Clock::now() + opts.read_timeout);
  if (!got) {
    if (got.error().err == EMSGSIZE) return std::unexpected(std::string(UNEXPECTED));
    return std::unexpected(os_error_text(got.error().err));
  }
  auto reply = read_reply(*got);
  if (!reply) return std::unexpected(reply.error());
  if (!reply->ok) return std::unexpected(reply->error);
  return reply;
}

}  // namespace zd::daemon
