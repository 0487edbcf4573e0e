#include "helper/daemon.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "base/fsutil.h"
#include "helper/agent_unit.h"
#include "helper/caller.h"
#include "helper/consent.h"
#include "helper/record.h"
#include "helper/service.h"
#include "remote-host/helper_install.h"

namespace zd::helper {

namespace {

// Connections being served. Root and the record's owner have places of their own; the other users
// share MAX_CONNECTIONS_OF_OTHERS. Before anyone owns the feature the would-be owner is one of those
// others, so a full share does not turn a newcomer away while some user holds at least two more
// connections than the newcomer would: the oldest of that user's connections still waiting for its
// request is cut off and its place given to the newcomer. However many users fill the share, each
// can still get in, and nobody is cut off for someone who would then hold as many.
class Slots {
 public:
  // A place for a connection of `uid` on `fd`, or none.
  static std::optional<std::uint64_t> take(uid_t uid, bool reserved, int fd) {
    std::lock_guard l(m_);
    auto held_by = [](uid_t u) {
      return std::count_if(conns_.begin(), conns_.end(), [u](const Conn& c) { return c.uid == u; });
    };
    long mine = held_by(uid);
    if (mine >= MAX_CONNECTIONS_PER_USER) return std::nullopt;
    if (!reserved) {
      long others = std::count_if(conns_.begin(), conns_.end(), [](const Conn& c) { return !c.reserved; });
      if (others >= MAX_CONNECTIONS_OF_OTHERS && !cut_off_for(mine)) return std::nullopt;
    }
    conns_.push_back(Conn{next_, uid, reserved, fd, true});
    return next_++;
  }
  // The request has been read: from now on the connection is served to its end. False when it
  // was cut off first.
  static bool heard(std::uint64_t id) {
    std::lock_guard l(m_);
    auto it = find(id);
    if (it == conns_.end()) return false;
    it->waiting = false;
    return true;
  }
  // Called before the connection's descriptor is closed.
  static void give_back(std::uint64_t id) {
    std::lock_guard l(m_);
    if (auto it = find(id); it != conns_.end()) conns_.erase(it);
  }

 private:
  struct Conn {
    std::uint64_t id;
    uid_t uid;
    bool reserved;
    int fd;
    bool waiting;
  };
  static std::vector<Conn>::iterator find(std::uint64_t id) {
    return std::find_if(conns_.begin(), conns_.end(), [id](const Conn& c) { return c.id == id; });
  }
  // Under the lock. The descriptor stays open until its thread gives the place back, which it
  // cannot do while this holds the lock: shutting it down ends that thread's read at once.
  static bool cut_off_for(long newcomer_holds) {
    std::map<uid_t, long> held;
    for (const Conn& c : conns_)
      if (!c.reserved) ++held[c.uid];
    // The user holding most among those with a connection still waiting, so that the share evens out.
    std::optional<uid_t> most;
    for (const Conn& c : conns_)
      if (!c.reserved && c.waiting && (!most || held[c.uid] > held[*most])) most = c.uid;
    if (!most || held[*most] < newcomer_holds + 2) return false;
    auto it = std::find_if(conns_.begin(), conns_.end(),
                           [&](const Conn& c) { return c.uid == *most && !c.reserved && c.waiting; });
    ::shutdown(it->fd, SHUT_RDWR);
    conns_.erase(it);
    return true;
  }

  static inline std::mutex m_;
  static inline std::uint64_t next_ = 0;
  static inline std::vector<Conn> conns_;  // oldest first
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
    auto place = Slots::take(uid, reserved, c);
    if (!place) {
      ::close(c);
      continue;
    }
    std::uint64_t id = *place;
    try {
      // Detached: each connection ends within its own read and write deadlines. Its place is free
      // again once it is answered, refused or not, while what its client still sends is drained.
      std::thread([&p, c, id] {
        bool given = false;
        auto give_back = [&] {
          if (!std::exchange(given, true)) Slots::give_back(id);
        };
        serve_client(p, c, give_back, [id] { return Slots::heard(id); });
        give_back();
      }).detach();
    } catch (const std::system_error&) {
      Slots::give_back(id);
      ::close(c);
    }
  }
}

}  // namespace zd::helper
