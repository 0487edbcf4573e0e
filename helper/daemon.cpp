#include "helper/daemon.h"

#include <sys/ioctl.h>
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
// others, so a full share does not turn away a newcomer who holds none: it takes the place of the
// oldest connection beyond one of whoever holds most (one still waiting for its request first, then
// a consent check, then one being carried out, which may be stuck on a file system its user
// serves), or, while every user holds only one, of the oldest connection whose request has not come
// and that has nothing waiting to be read, however young (one user may hold many ids and keep every
// place young): the application writes its whole request as soon as it connects, so its bytes wait
// until its thread takes them. A cut connection's thread still counts for its user until it ends,
// so cutting never lets a user run more threads than its bound.
class Slots {
 public:
  // A place for a connection of `uid` on `fd`, or none.
  static std::optional<std::uint64_t> take(uid_t uid, bool reserved, int fd) {
    std::lock_guard l(m_);
    long mine = std::count_if(conns_.begin(), conns_.end(), [uid](const Conn& c) { return c.uid == uid; });
    if (mine >= MAX_CONNECTIONS_PER_USER) return std::nullopt;
    if (!reserved) {
      long shared = std::count_if(conns_.begin(), conns_.end(), [](const Conn& c) { return sharing(c); });
      if (shared >= MAX_CONNECTIONS_OF_OTHERS && (mine > 0 || !cut_off_one())) return std::nullopt;
    }
    conns_.push_back(Conn{next_, uid, reserved, fd, State::Waiting, false});
    return next_++;
  }
  // The request has been read, or the consent check begins or ends. False once the connection was
  // cut off: the request is then not carried out.
  static bool now_in(std::uint64_t id, bool consent) {
    std::lock_guard l(m_);
    auto it = find(id);
    if (it == conns_.end() || it->cut) return false;
    it->state = consent ? State::Consent : State::Acting;
    return true;
  }
  // Called before the connection's descriptor is closed.
  static void give_back(std::uint64_t id) {
    std::lock_guard l(m_);
    if (auto it = find(id); it != conns_.end()) conns_.erase(it);
  }

 private:
  // In the order in which they are cut off.
  enum class State { Waiting, Consent, Acting };
  struct Conn {
    std::uint64_t id;
    uid_t uid;
    bool reserved;
    int fd;
    State state;
    bool cut;
  };
  static bool sharing(const Conn& c) { return !c.reserved && !c.cut; }
  static std::vector<Conn>::iterator find(std::uint64_t id) {
    return std::find_if(conns_.begin(), conns_.end(), [id](const Conn& c) { return c.id == id; });
  }
  // No request yet and nothing waiting to be read.
  static bool idle(const Conn& c) {
    int pending = 0;
    return c.state == State::Waiting && ::ioctl(c.fd, FIONREAD, &pending) == 0 && pending == 0;
  }
  // Under the lock. The descriptor stays open until its thread gives the place back, which it
  // cannot do while this holds the lock: shutting it down ends that thread's read or write at once.
  static bool cut_off_one() {
    std::map<uid_t, long> held;
    for (const Conn& c : conns_)
      if (sharing(c)) ++held[c.uid];
    Conn* victim = nullptr;
    auto before = [&](const Conn& c) {
      return held[c.uid] > held[victim->uid] || (held[c.uid] == held[victim->uid] && c.state < victim->state);
    };
    for (Conn& c : conns_)
      if (sharing(c) && held[c.uid] >= 2 && (!victim || before(c))) victim = &c;
    for (Conn& c : conns_)
      if (!victim && sharing(c) && idle(c)) victim = &c;
    if (!victim) return false;
    victim->cut = true;
    ::shutdown(victim->fd, SHUT_RDWR);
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
        serve_client(p, c,
                     Watch{give_back, [id] { return Slots::now_in(id, false); },
                           [id](bool under_way) { return Slots::now_in(id, under_way); }});
        give_back();
      }).detach();
    } catch (const std::system_error&) {
      Slots::give_back(id);
      ::close(c);
    }
  }
}

}  // namespace zd::helper
