#include "helper/daemon.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <thread>

#include "base/fsutil.h"
#include "helper/agent_unit.h"
#include "helper/record.h"
#include "helper/service.h"

namespace zd::helper {

int run_daemon(const Paths& p) {
  if (load_prelogin(p.record())) {
    if (auto a = install_agent(p); !a) std::fprintf(stderr, "daemon: agent unit: %s\n", a.error().c_str());
  }
  ::unlink(p.socket.c_str());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  auto fail = [&](int err) {
    if (fd >= 0) ::close(fd);
    std::fprintf(stderr, "daemon: cannot listen on %s: %s\n", p.socket.c_str(), os_error_text(err).c_str());
    return 1;
  };
  if (fd < 0) return fail(errno);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (p.socket.size() >= sizeof addr.sun_path) return fail(ENAMETOOLONG);
  std::memcpy(addr.sun_path, p.socket.data(), p.socket.size());
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return fail(errno);
  // Who is served is decided per connection by the caller check, not by the socket's mode.
  (void)::chmod(p.socket.c_str(), 0666);
  if (::listen(fd, SOMAXCONN) != 0) return fail(errno);

  static std::atomic<int> open_connections{0};
  for (;;) {
    int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) continue;
    if (open_connections.fetch_add(1) >= MAX_CONNECTIONS) {
      open_connections.fetch_sub(1);
      ::close(c);
      continue;
    }
    try {
      // Detached: each connection ends within its own read and write deadlines.
      std::thread([&p, c] {
        serve_client(p, c);
        open_connections.fetch_sub(1);
      }).detach();
    } catch (const std::system_error&) {
      open_connections.fetch_sub(1);
      ::close(c);
    }
  }
}

}  // namespace zd::helper
