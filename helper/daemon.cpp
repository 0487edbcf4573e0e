#include "helper/daemon.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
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
#include "remote-host/daemon.h"
#include "remote-host/helper_install.h"

namespace zd::helper {

namespace {

// Connections being served, each with its own thread until that thread ends. Root and the record's
// owner have places of their own (MAX_CONNECTIONS_PER_USER each), which nothing the others do can
// take; the other users share MAX_CONNECTIONS_OF_OTHERS. Before anyone owns the feature the would-be
// owner is one of those others, so a full share does not turn away a newcomer who holds none: it
// takes the place of a connection whose request has not come (no line feed in sight), never of one
// that has been heard, which may be in its consent check or being carried out (the would-be owner
// asks for the status during its own turning-on, and an administrator's yes must not be thrown
// away). That is the newest such connection of whoever holds most when someone holds two or more,
// else the oldest such one, however young (one user may hold many ids and keep every place young).
// A newcomer whose user holds one already, or for whom nothing can be cut, is refused at once with a
// sentence. A cut connection keeps its thread until that thread ends, which a caller check stuck on a
// file system the caller serves can delay for good: it still counts for its user, and the others'
// connections, cut or not, are never more than MAX_HELD_BY_OTHERS, so that fresh ids cannot make the
// daemon hold ever more threads.
class Slots {
 public:
  static constexpr std::size_t PEEK_BYTES = 8192;
  static constexpr long MAX_HELD_BY_OTHERS = MAX_CONNECTIONS_OF_OTHERS + MAX_CUT_RUNNING;
  // Every connection's thread, whoever holds it. Root and the current owner cannot reach it while
  // the others are within their bound; only a former owner's stuck connections could fill it.
  static constexpr long MAX_HELD = MAX_CONNECTIONS + MAX_CUT_RUNNING;
  enum class Taken { Yes, Full, Busy };
  // A place for a connection of `uid` on `fd`: Full past the user's own bound (closed unanswered, as
  // the user is flooding itself), Busy when the shared places are held by requests being served.
  static std::pair<Taken, std::uint64_t> take(uid_t uid, bool reserved, int fd) {
    std::lock_guard l(m_);
    long mine = std::count_if(conns_.begin(), conns_.end(), [uid](const Conn& c) { return c.uid == uid; });
    if (mine >= MAX_CONNECTIONS_PER_USER) return {Taken::Full, 0};
    if (std::ssize(conns_) >= MAX_HELD) return {Taken::Busy, 0};
    if (!reserved) {
      long others = std::count_if(conns_.begin(), conns_.end(), [](const Conn& c) { return !c.reserved; });
      if (others >= MAX_HELD_BY_OTHERS) return {Taken::Busy, 0};
      long shared = std::count_if(conns_.begin(), conns_.end(), [](const Conn& c) { return sharing(c); });
      if (shared >= MAX_CONNECTIONS_OF_OTHERS && (mine > 0 || !cut_off_one())) return {Taken::Busy, 0};
    }
    conns_.push_back(Conn{next_, uid, reserved, fd, false, false});
    return {Taken::Yes, next_++};
  }
  // The request has been heard (its line feed is in sight), or the consent check begins or ends.
  // False once the connection was cut off: the request is then not carried out.
  static bool now_in(std::uint64_t id) {
    std::lock_guard l(m_);
    auto it = find(id);
    if (it == conns_.end() || it->cut) return false;
    it->heard = true;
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
    bool heard;
    bool cut;
  };
  static bool sharing(const Conn& c) { return !c.reserved && !c.cut; }
  static std::vector<Conn>::iterator find(std::uint64_t id) {
    return std::find_if(conns_.begin(), conns_.end(), [id](const Conn& c) { return c.id == id; });
  }
  // No request yet: its thread has not seen a line feed, and none is among the bytes waiting to be
  // read (the application writes its whole request as soon as it connects, before its thread may
  // have looked). Only the
  // first PEEK_BYTES are looked at, so that a newcomer costs a bounded copy of each: the
  // application's requests are far shorter.
  static bool unheard(const Conn& c) {
    if (c.heard) return false;
    static char buf[PEEK_BYTES];  // only ever used under the lock
    ssize_t n = ::recv(c.fd, buf, sizeof buf, MSG_PEEK | MSG_DONTWAIT);
    return n <= 0 || std::memchr(buf, '\n', static_cast<std::size_t>(n)) == nullptr;
  }
  // Under the lock. The descriptor stays open until its thread gives the place back, which it
  // cannot do while this holds the lock: shutting it down ends that thread's read or write at once.
  static bool cut_off_one() {
    std::map<uid_t, long> held;
    for (const Conn& c : conns_)
      if (sharing(c)) ++held[c.uid];
    Conn* victim = nullptr;
    // Oldest first: a later one of the same count is newer.
    for (Conn& c : conns_) {
      if (!sharing(c) || held[c.uid] < 2 || !unheard(c)) continue;
      if (!victim || held[c.uid] >= held[victim->uid]) victim = &c;
    }
    for (Conn& c : conns_)
      if (!victim && sharing(c) && unheard(c)) victim = &c;
    if (!victim) return false;
    victim->cut = true;
    ::shutdown(victim->fd, SHUT_RDWR);
    return true;
  }

  static inline std::mutex m_;
  static inline std::uint64_t next_ = 0;
  static inline std::vector<Conn> conns_;  // oldest first
};

// How long the accept loop waits when the daemon is out of descriptors or memory: the connection
// stays queued, and retrying at once would only spin until a connection ends.
constexpr auto ACCEPT_BACKOFF = std::chrono::milliseconds(100);

// Said at once, without waiting on the client: a refusal the accept loop writes must never hold it.
void refuse_now(int fd, std::string_view text) {
  std::string line = daemon::reply_line(daemon::failure(std::string(text)));
  (void)::send(fd, line.data(), line.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
}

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
    if (c < 0) {
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM)
        std::this_thread::sleep_for(ACCEPT_BACKOFF);
      continue;
    }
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
    auto [taken, id] = Slots::take(uid, reserved, c);
    if (taken != Slots::Taken::Yes) {
      if (taken == Slots::Taken::Busy) refuse_now(c, HELPER_BUSY);
      ::close(c);
      continue;
    }
    try {
      // Detached: each connection ends within its own read and write deadlines. Its place is free
      // again once it is answered, refused or not, while what its client still sends is drained.
      std::thread([&p, c, id] {
        bool given = false;
        auto give_back = [&] {
          if (!std::exchange(given, true)) Slots::give_back(id);
        };
        serve_client(p, c, Watch{give_back, [id] { return Slots::now_in(id); }, [id](bool) { return Slots::now_in(id); }});
        give_back();
      }).detach();
    } catch (const std::system_error&) {
      Slots::give_back(id);
      ::close(c);
    }
  }
}

}  // namespace zd::helper
