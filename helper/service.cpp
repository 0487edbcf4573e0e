#include "helper/service.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <mutex>

#include "base/fsutil.h"
#include "base/unicode.h"
#include "helper/address.h"
#include "helper/agent_unit.h"
#include "helper/as_user.h"
#include "helper/consent.h"
#include "helper/run.h"

namespace zd::helper {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view NOT_OWNER = "another user of this computer turned this on; only they can change it";
constexpr std::string_view NOT_YOUR_FOLDER = "that is not your Zavik Deck data folder";
constexpr std::string_view NOT_ALLOWED =
    "turning this on needs an administrator of this computer to agree, and none did";
constexpr std::string_view ASKER_GONE = "the program that asked has ended; nothing was changed";
constexpr std::string_view ASKING_ALREADY =
    "an administrator is already being asked to agree to your earlier request: answer that one first";
// Never heard: the connection is gone by then.
constexpr std::string_view CUT_OFF = "the helper gave this connection's place to another user";
// A valid request is far smaller; past this a client is only talking to fill the daemon's time.
constexpr std::size_t DRAIN_LIMIT_BYTES = 2 * daemon::LINE_LIMIT_BYTES;

bool fdesetup_flag() { return false; }  // no full-disk unlock at boot to pass: never on, never supported

daemon::Reply off_reply() {
  daemon::Reply r;
  r.ok = true;
  return r;
}

std::string first_chars(std::string_view s, std::size_t n) {
  std::u32string cs = unicode::decode(s);
  if (cs.size() > n) cs.resize(n);
  return unicode::encode(cs);
}

// The real path with the rights of whoever this thread acts as; none when it does not resolve.
std::optional<std::string> real_path(const std::string& path) {
  std::unique_ptr<char, decltype(&std::free)> r(::realpath(path.c_str(), nullptr), &std::free);
  if (!r) return std::nullopt;
  return std::string(r.get());
}

bool inside(const fs::path& dir, const fs::path& home) {
  auto d = dir.begin();
  for (const auto& part : home) {
    if (part.empty()) continue;
    if (d == dir.end() || *d != part) return false;
    ++d;
  }
  return true;
}

// Held while the record is checked and changed, so that no request acts on an owner another has
// just replaced or removed.
std::mutex changing;

// The first owner needs an administrator's word: the feature gives its owner's other computers
// control of the login screen, which is everybody's. One check at a time per user, so that nobody
// holds more than one of the daemon's places in polkit's wait.
std::optional<daemon::Reply> consent_refused(const Paths& p, const Caller& c, const Watch& watch) {
  auto turn = ConsentTurn::take(c.uid);
  if (!turn) return daemon::failure(std::string(ASKING_ALREADY));
  auto mark = [&](bool under_way) { return !watch.consent || watch.consent(under_way); };
  if (!mark(true)) return daemon::failure(std::string(CUT_OFF));
  bool allowed = polkit_allows(p, c);
  if (!mark(false)) return daemon::failure(std::string(CUT_OFF));
  // Whatever polkit said was said of the process that asked: it must still be the one that connected.
  if (!still_running(c)) return daemon::failure(std::string(ASKER_GONE));
  if (!allowed) return daemon::failure(std::string(NOT_ALLOWED));
  return std::nullopt;
}

daemon::Reply enable(const Paths& p, const Caller& c, const std::optional<PreLogin>& record, daemon::Enable& e,
                     const Watch& watch) {
  if (record && record->owner_uid != c.uid && c.uid != 0) return daemon::failure(std::string(NOT_OWNER));
  auto dir = caller_data_dir(c.uid, e.user_dir);
  if (!dir) return daemon::failure(dir.error());
  if (!meeting_point_allowed(e.server)) return daemon::failure("bad meeting point address");
  bool consented = false;
  if (!record && c.uid != 0) {
    if (auto refused = consent_refused(p, c, watch)) return *refused;
    consented = true;
  }
  // Read again where no other change can come between: someone may have become the owner since,
  // while polkit waited for an answer, or the record this owner turned on may be gone.
  std::lock_guard hold(changing);
  auto now = load_prelogin(p.record());
  if (now && now->owner_uid != c.uid && c.uid != 0) return daemon::failure(std::string(NOT_OWNER));
  if (!now && !consented && c.uid != 0) return daemon::failure(std::string(NOT_ALLOWED));
  PreLogin next{c.uid, std::move(*dir), first_chars(e.name, NAME_LIMIT_CHARS), e.server, std::move(e.totp)};
  if (auto w = write_prelogin(p.record(), next); !w) return daemon::failure(w.error());
  if (auto a = install_agent(p); !a) return daemon::failure(a.error());
  return status_reply(p, &next);
}

daemon::Reply disable(const Paths& p, const Caller& c) {
  std::lock_guard hold(changing);
  auto record = load_prelogin(p.record());
  if (record && record->owner_uid != c.uid && c.uid != 0) return daemon::failure(std::string(NOT_OWNER));
  // The agent stops first, then this daemon's unit is unregistered; while either fails the record
  // stays, so the state says "on" and the owner is still the only one who may change it.
  if (auto r = remove_agent(p); !r) return daemon::failure(r.error());
  if (record) {
    if (auto r = unregister_daemon(p); !r) return daemon::failure(r.error());
  }
  if (::unlink(p.record().c_str()) != 0 && errno != ENOENT) return daemon::failure(os_error_text(errno));
  return off_reply();
}

daemon::Reply restart_for(const Paths& p, const Caller& c, const std::optional<PreLogin>& record,
                          daemon::Restart& r) {
  r.password.clear();  // nothing on this system takes it
  if (c.uid != 0 && (!record || record->owner_uid != c.uid))
    return daemon::failure("only the user who set this computer up may restart it this way");
  if (auto done = restart(p); !done) return daemon::failure(done.error());
  return status_reply(p, record ? &*record : nullptr);
}

// Connections being drained now.
std::atomic<int> draining{0};

// The reply, then the end of our side; what the client still sends (a request refused before it was
// read, or the rest of an overlong line) is read and dropped until it closes or its time is up, so
// that its late write does not fail on a closed connection before it has read the answer. While
// MAX_DRAINING others are drained, the connection is closed at once instead.
void reply_and_close(int fd, const daemon::Reply& r, std::chrono::steady_clock::time_point deadline,
                     const std::function<void()>& answered) {
  (void)daemon::write_all(fd, daemon::reply_line(r), std::chrono::steady_clock::now() + REPLY_TIMEOUT);
  ::shutdown(fd, SHUT_WR);
  if (answered) answered();
  if (draining.fetch_add(1) >= MAX_DRAINING) {
    draining.fetch_sub(1);
    ::close(fd);
    return;
  }
  std::size_t dropped = 0;
  char buf[4096];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || dropped > DRAIN_LIMIT_BYTES) break;
    pollfd pfd{fd, POLLIN, 0};
    int ready = ::poll(&pfd, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) break;
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    dropped += static_cast<std::size_t>(n);
  }
  draining.fetch_sub(1);
  ::close(fd);
}

}  // namespace

daemon::Reply status_reply(const Paths& p, const PreLogin* record) {
  daemon::Reply r = off_reply();
  if (record) {
    r.enabled = agent_installed(p);
    r.owner = record->owner_uid;
  }
  r.filevault = fdesetup_flag();
  r.authrestart = fdesetup_flag();
  return r;
}

std::expected<std::string, std::string> caller_data_dir(uid_t uid, std::string_view user_dir) {
  auto user = lookup_user(uid);
  if (!user || !unicode::valid_utf8(user->home)) return std::unexpected(std::string("unknown user"));
  auto refuse = std::unexpected(std::string(NOT_YOUR_FOLDER));
  if (!user_dir.starts_with("/") || user_dir.find("..") != std::string_view::npos) return refuse;
  auto as = AsUser::enter(*user);
  if (!as) return std::unexpected(as.error());
  auto home = real_path(user->home);
  auto dir = real_path(std::string(user_dir));
  if (!home || !dir || !inside(*dir, *home)) return refuse;
  struct stat st {};
  std::string key = *dir + "/remote-identity.key";
  if (::fstatat(AT_FDCWD, key.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) return refuse;
  return *dir;
}

std::expected<void, std::string> restart(const Paths& p) {
  auto rc = run_program({p.shutdown.string(), "-r", "+1"});
  if (!rc) return std::unexpected(rc.error());
  if (*rc != 0) return std::unexpected(std::string("the restart could not be started"));
  return {};
}

daemon::Reply handle(const Paths& p, const Caller& caller, daemon::Request& request, const Watch& watch) {
  auto record = load_prelogin(p.record());
  return std::visit(
      [&](auto& r) -> daemon::Reply {
        using T = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<T, daemon::Status>) return status_reply(p, record ? &*record : nullptr);
        else if constexpr (std::is_same_v<T, daemon::Enable>) return enable(p, caller, record, r, watch);
        else if constexpr (std::is_same_v<T, daemon::Disable>) return disable(p, caller);
        else return restart_for(p, caller, record, r);
      },
      request);
}

void serve_client(const Paths& p, int fd, const Watch& watch) {
  auto deadline = std::chrono::steady_clock::now() + REQUEST_TIMEOUT;
  auto answer = [&](const daemon::Reply& r) { reply_and_close(fd, r, deadline, watch.answered); };
  auto peer = peer_of(fd);
  if (!peer) return answer(daemon::failure(peer.error()));
  if (auto safe = daemon::installed_safely({p.app_program}); !safe) return answer(daemon::failure(safe.error()));
  // Checked before a byte of the request is read: nobody else gets to feed the parser. The process is
  // named by its start time from here on, so that one that takes its id later is never asked about.
  auto caller = running_program(*peer, p.app_program);
  if (!caller) return answer(daemon::failure("only Zavik Deck may ask"));
  // Heard once its line feed is in sight, before the line is taken: until then its bytes wait on the
  // connection, so it never looks like one that sent nothing.
  bool heard = false;
  auto hear = [&] {
    heard = true;
    return !watch.heard || watch.heard();
  };
  auto line = daemon::read_line(fd, deadline, daemon::LINE_LIMIT_BYTES, hear);
  if (!line || (!heard && !hear())) {
    if (line) wipe(*line);
    return answer(daemon::failure("malformed request"));
  }
  auto request = daemon::read_request(*line);
  wipe(*line);
  if (!request) return answer(daemon::failure("malformed request"));
  bool had_record = std::filesystem::exists(p.record());
  bool turning_off = std::holds_alternative<daemon::Disable>(*request);
  auto reply = handle(p, *caller, *request, watch);
  answer(reply);
  // Unregistered and the record gone: nothing left to serve.
  if (turning_off && had_record && reply.ok) (void)stop_daemon(p);
}

void log_line(std::string_view message) {
  std::string line = std::to_string(static_cast<long long>(std::time(nullptr))) + " loginwindow: ";
  line.append(message);
  line += '\n';
  // One write, so that lines of concurrent tasks never interleave.
  (void)!::write(2, line.data(), line.size());
}

}  // namespace zd::helper
