#include "helper/daemon.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

#include "base/fsutil.h"
#include "helper/agent_unit.h"
#include "helper/caller.h"
#include "helper/consent.h"
#include "helper/record.h"
#include "helper/service.h"
#include "remote-host/helper_install.h"

namespace zd::helper {

namespace {

// Connections being served, by user and of the others (neither root nor the record's owner).
class Slots {
 public:
  static bool take(uid_t uid, bool reserved) {
    std::lock_guard l(m_);
    int& mine = by_user_[uid];
    if (mine >= MAX_CONNECTIONS_PER_USER || (!reserved && others_ >= MAX_CONNECTIONS_OF_OTHERS)) {
      if (mine == 0) by_user_.erase(uid);
      return false;
    }
    ++mine;
    others_ += !reserved;
    return true;
  }
  static void give_back(uid_t uid, bool reserved) {
    std::lock_guard l(m_);
    if (--by_user_[uid] <= 0) by_user_.erase(uid);
    others_ -= !reserved;
  }

 private:
  static inline std::mutex m_;
  static inline int others_ = 0;
  static inline std::map<uid_t, int> by_user_;
};

}  // namespace

int run_daemon(const Paths& p) {
  // Checked before anything is done as root: the agent's unit written now would name this program.
  if (auto safe = daemon::unit_installed_safely(p.daemon_unit, daemon::daemon_unit_text(p.self), {p.self}); !safe) {
    std::fprintf(stderr, "daemon: %s\n", safe.error().c_str());
    return NOT_INSTALLED_SAFELY_EXIT;
  }
  if (load_prelogin(p.record())) {
    if (auto a = install_agent(p); !a) std::fprintf(stderr, "daemon: agent unit: %s\n", a.error().c_str());
  }
  if (auto a = install_polkit_action(p); !a) std::fprintf(stderr, "daemon: polkit action: %s\n", a.error().c_str());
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

  for (;;) {
    int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) continue;
    auto caller = peer_of(c);
    if (!caller) {
      ::close(c);
      continue;
    }
    uid_t uid = caller->uid;
    bool reserved = uid == 0;
    if (!reserved) {
      auto record = load_prelogin(p.record());
      reserved = record && record->owner_uid == uid;
    }
    if (!Slots::take(uid, reserved)) {
      ::close(c);
      continue;
    }
    try {
      // Detached: each connection ends within its own read and write deadlines. Its place is free
      // again once it is answered, refused or not, while what its client still sends is drained.
      std::thread([&p, c, uid, reserved] {
        bool given = false;
        auto give_back = [&] {
          if (!std::exchange(given, true)) Slots::give_back(uid, reserved);
        };
        serve_client(p, c, give_back);
        give_back();
      }).detach();
    } catch (const std::system_error&) {
      Slots::give_back(uid, reserved);
      ::close(c);
    }
  }
}

}  // namespace zd::helper
