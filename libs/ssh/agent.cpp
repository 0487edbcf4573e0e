#include "ssh/agent.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/fsutil.h"

namespace zd::ssh::agent {
namespace {

constexpr std::string_view CERT_SUFFIX = "-cert-v01@openssh.com";

void put_u32(Bytes& out, std::uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<std::uint8_t>(v >> s));
}

std::uint32_t get_u32(const std::uint8_t* p) {
  return std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 8 | p[3];
}

// Reads a length-prefixed string at `pos`; nullopt when the buffer is short.
std::optional<ByteView> get_string(ByteView b, std::size_t& pos) {
  if (b.size() - pos < 4) return std::nullopt;
  std::uint32_t n = get_u32(b.data() + pos);
  pos += 4;
  if (b.size() - pos < n) return std::nullopt;
  ByteView s = b.subspan(pos, n);
  pos += n;
  return s;
}

void put_string(Bytes& out, ByteView s) {
  put_u32(out, static_cast<std::uint32_t>(s.size()));
  out.insert(out.end(), s.begin(), s.end());
}

bool write_all(int fd, ByteView b) {
  std::size_t off = 0;
  while (off < b.size()) {
    ssize_t n = ::send(fd, b.data() + off, b.size() - off, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    off += static_cast<std::size_t>(n);
  }
  return true;
}

// 0 on success, else an errno value (or -1 for end of stream).
int read_all(int fd, std::uint8_t* p, std::size_t len) {
  std::size_t off = 0;
  while (off < len) {
    ssize_t n = ::recv(fd, p + off, len - off, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) return -1;
    off += static_cast<std::size_t>(n);
  }
  return 0;
}

std::string read_error_text(int rc) {
  if (rc == -1) return "the agent closed the connection";
  if (rc == EAGAIN || rc == EWOULDBLOCK) return "the agent did not answer";
  return os_error_text(rc);
}

// One framed message (type byte first), or an error text.
std::expected<Bytes, std::string> read_message(int fd) {
  std::uint8_t len[4];
  if (int rc = read_all(fd, len, 4)) return std::unexpected(read_error_text(rc));
  std::uint32_t n = get_u32(len);
  if (n == 0 || n > MAX_MESSAGE_BYTES) return std::unexpected("the agent sent a malformed message");
  Bytes msg(n);
  if (int rc = read_all(fd, msg.data(), n)) return std::unexpected(read_error_text(rc));
  return msg;
}

bool write_message(int fd, ByteView msg) {
  Bytes framed;
  framed.reserve(msg.size() + 4);
  put_string(framed, msg);
  return write_all(fd, framed);
}

}  // namespace

std::string Identity::type() const {
  std::size_t pos = 0;
  auto t = get_string(blob, pos);
  return t ? std::string(as_chars(*t)) : std::string();
}

bool Identity::is_certificate() const { return type().ends_with(CERT_SUFFIX); }

namespace {

std::expected<const char*, std::string> env_socket_path() {
  const char* path = std::getenv("SSH_AUTH_SOCK");
  if (!path || !*path) return std::unexpected("SSH_AUTH_SOCK is not set");
  return path;
}

std::expected<detail::Fd, std::string> connect_socket(const std::string& path, int flags) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return std::unexpected("agent socket path too long: " + path);
  std::memcpy(addr.sun_path, path.data(), path.size());
  detail::Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | flags, 0));
  if (!fd) return std::unexpected(os_error_text(errno));
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
    return std::unexpected("cannot connect to " + path + ": " + os_error_text(errno));
  return fd;
}

}  // namespace

std::expected<Client, std::string> Client::connect_env() {
  auto path = env_socket_path();
  if (!path) return std::unexpected(path.error());
  return connect(*path);
}

std::expected<Client, std::string> Client::connect(const std::string& path) {
  auto fd = connect_socket(path, 0);
  if (!fd) return std::unexpected(fd.error());
  return adopt(std::move(*fd));
}

std::expected<detail::Fd, std::string> Client::open_env_nonblocking() {
  auto path = env_socket_path();
  if (!path) return std::unexpected(path.error());
  return connect_socket(*path, SOCK_NONBLOCK);
}

Client Client::adopt(detail::Fd fd) {
  int fl = ::fcntl(fd.get(), F_GETFL);
  if (fl >= 0) ::fcntl(fd.get(), F_SETFL, fl & ~O_NONBLOCK);
  timeval tv{std::chrono::duration_cast<std::chrono::seconds>(AGENT_REPLY_TIMEOUT).count(), 0};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return Client(std::move(fd));
}

void Client::shutdown() {
  if (fd_) ::shutdown(fd_.get(), SHUT_RDWR);
}

std::expected<Bytes, std::string> Client::call(ByteView request) {
  if (!write_message(fd_.get(), request))
    return std::unexpected("cannot write to the agent: " + os_error_text(errno));
  return read_message(fd_.get());
}

Bytes identities_request() {
  Bytes framed;
  const std::uint8_t req[] = {REQUEST_IDENTITIES};
  put_string(framed, ByteView(req, 1));
  return framed;
}

std::expected<std::vector<Identity>, std::string> parse_identities(ByteView b) {
  if (b.empty() || b[0] != IDENTITIES_ANSWER) return std::unexpected("the agent refused to list its identities");
  std::size_t pos = 1;
  if (b.size() - pos < 4) return std::unexpected("the agent sent a malformed identity list");
  std::uint32_t n = get_u32(b.data() + pos);
  pos += 4;
  std::vector<Identity> out;
  for (std::uint32_t i = 0; i < n; ++i) {
    auto blob = get_string(b, pos);
    auto comment = blob ? get_string(b, pos) : std::nullopt;
    if (!comment) return std::unexpected("the agent sent a malformed identity list");
    out.push_back(Identity{Bytes(blob->begin(), blob->end()), std::string(as_chars(*comment))});
  }
  return out;
}

std::expected<std::vector<Identity>, std::string> Client::identities() {
  const std::uint8_t req[] = {REQUEST_IDENTITIES};
  auto reply = call(req);
  if (!reply) return std::unexpected(reply.error());
  return parse_identities(*reply);
}

FilteredAgent::FilteredAgent(Client real) : real_(std::move(real)) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0) {
    ours_ = detail::Fd(fds[0]);
    peer_ = detail::Fd(fds[1]);
    thread_ = std::thread([this] { serve(); });
  }
}

FilteredAgent::~FilteredAgent() {
  interrupt();  // a signature the real agent still owes is not waited for
  if (thread_.joinable()) thread_.join();
}

void FilteredAgent::offer(std::vector<Identity> ids) {
  std::lock_guard l(m_);
  offered_ = std::move(ids);
}

void FilteredAgent::interrupt() {
  if (ours_) ::shutdown(ours_.get(), SHUT_RDWR);
  real_.shutdown();
}

std::optional<std::string> FilteredAgent::last_error() {
  std::lock_guard l(m_);
  return error_;
}

void FilteredAgent::serve() {
  for (;;) {
    auto msg = read_message(ours_.get());
    if (!msg) return;
    std::vector<Identity> ids;
    {
      std::lock_guard l(m_);
      ids = offered_;
    }
    Bytes reply;
    if ((*msg)[0] == REQUEST_IDENTITIES) {
      reply.push_back(IDENTITIES_ANSWER);
      put_u32(reply, static_cast<std::uint32_t>(ids.size()));
      for (const auto& id : ids) {
        put_string(reply, id.blob);
        put_string(reply, as_bytes(id.comment));
      }
    } else if ((*msg)[0] == SIGN_REQUEST) {
      std::size_t pos = 1;
      auto blob = get_string(*msg, pos);
      auto offered = [&](const Identity& id) { return std::ranges::equal(*blob, id.blob); };
      if (blob && std::ranges::any_of(ids, offered)) {
        auto answer = real_.call(*msg);
        if (answer && (*answer)[0] != AGENT_FAILURE) {
          reply = std::move(*answer);
        } else {
          std::lock_guard l(m_);
          error_ = answer ? "the agent refused to sign with the key" : answer.error();
        }
      }
    }
    if (reply.empty()) reply.push_back(AGENT_FAILURE);
    if (!write_message(ours_.get(), reply)) return;
  }
}

}  // namespace zd::ssh::agent
