#include "app/core/job_logs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/fsutil.h"
#include "base/hex.h"
#include "base/json.h"
#include "base/random.h"
#include "base/transfers.h"
#include "base/unicode.h"

namespace zd {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view RECORD_END = ".log";
constexpr std::string_view FRESH_END = ".new";
// Records are rewritten whole once they have grown by this many lines at least, and by four times
// what they hold: appending stays cheap, and a record never grows far beyond what it says.
constexpr std::size_t REWRITE_LINES = 4096;

bool write_all(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::write(fd, s.data(), s.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    s.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// `given_up`: the job was cancelled (`at_quit`: by the application quitting), or `done` with files
// left to name; records without the mark are of jobs whose process ended.
std::string header_of(const JobOwner& o, bool given_up = false, bool at_quit = false, bool done = false) {
  OJson owner;
  owner["server"] = o.server;
  owner["direction"] = o.direction;
  owner["local"] = unicode::escape_raw(o.local);
  owner["remote"] = unicode::escape_raw(o.remote);
  owner["is_dir"] = o.is_dir;
  if (o.reach) {
    owner["reach"] = {{"protocol", o.reach->protocol}, {"host", o.reach->host}, {"port", o.reach->port},
                      {"user", o.reach->user}};
    if (!o.reach->hostkey.empty()) owner["reach"]["hostkey"] = o.reach->hostkey;
  }
  OJson h;
  h["owner"] = std::move(owner);
  if (given_up) h["given_up"] = true;
  if (given_up && at_quit) h["quit"] = true;
  else if (given_up && done) h["done"] = true;
  return h.dump() + "\n";
}

struct Header {
  JobOwner owner;
  bool given_up = false;
  bool at_quit = false;
  bool done = false;
};

std::optional<Header> header_in(std::string_view header) {
  auto doc = parse_strict(header);
  if (!doc || !doc->is_object() || !doc->contains("owner")) return std::nullopt;
  // Only ever written true: anything else is not a record of this program's.
  const bool given_up = doc->size() >= 2;
  const bool done = doc->size() == 3 && doc->contains("done");
  const bool at_quit = doc->size() == 3 && !done;
  if (doc->size() > 3 || (given_up && json::get_bool(*doc, "given_up") != true) ||
      (at_quit && json::get_bool(*doc, "quit") != true) || (done && json::get_bool(*doc, "done") != true))
    return std::nullopt;
  const Json& o = doc->at("owner");
  // Records of the version before servers were known by their reach have no "reach".
  if (!o.is_object() || (o.size() != 5 && !(o.size() == 6 && o.contains("reach")))) return std::nullopt;
  auto server = json::get_string(o, "server"), direction = json::get_string(o, "direction");
  auto local = json::get_string(o, "local"), remote = json::get_string(o, "remote");
  auto is_dir = json::get_bool(o, "is_dir");
  if (!server || !direction || !local || !remote || !is_dir) return std::nullopt;
  if (*direction != "up" && *direction != "down") return std::nullopt;
  JobOwner out{*server, *direction, unicode::unescape_raw(*local), unicode::unescape_raw(*remote), *is_dir, {}};
  if (out.local.empty() || out.remote.empty()) return std::nullopt;
  if (o.contains("reach")) {
    const Json& r = o.at("reach");
    // Records of the version before host keys were kept have none.
    if (!r.is_object() || (r.size() != 4 && !(r.size() == 5 && r.contains("hostkey")))) return std::nullopt;
    auto protocol = json::get_string(r, "protocol"), host = json::get_string(r, "host");
    auto port = json::get_u64(r, "port");
    auto user = json::get_string(r, "user");
    auto hostkey = r.size() == 5 ? json::get_string(r, "hostkey") : std::optional<std::string>("");
    if (!protocol || (*protocol != "sftp" && *protocol != "ftp") || !host || host->empty() || !port || *port == 0 ||
        *port > 65535 || !user || !hostkey || (r.size() == 5 && hostkey->empty()))
      return std::nullopt;
    out.reach = Reach{*protocol, *host, static_cast<std::uint16_t>(*port), *user, *hostkey};
  }
  return Header{std::move(out), given_up, at_quit, done};
}

// Names this store makes: sixteen hex digits and an ending.
bool store_name(std::string_view name, std::string_view end) {
  if (name.size() != 16 + end.size() || !name.ends_with(end)) return false;
  return std::ranges::all_of(name.substr(0, 16), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

bool is_tag(std::string_view t) {
  return t.size() == 12 && std::ranges::all_of(t, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// `target` is `root` itself (a file job) or lies inside it by plain steps (a folder job).
bool within(std::string_view target, std::string_view root, bool is_dir) {
  if (!is_dir) return target == root;
  std::string_view base = root;
  while (base.size() > 1 && base.back() == '/') base.remove_suffix(1);
  if (!target.starts_with(base) || target.size() <= base.size() + 1) return false;
  if (base != "/" && target[base.size()] != '/') return false;
  std::string_view rest = target.substr(base == "/" ? 1 : base.size() + 1);
  while (true) {
    std::size_t slash = rest.find('/');
    std::string_view step = rest.substr(0, slash);
    if (step.empty() || step == "." || step == "..") return false;
    if (slash == std::string_view::npos) return true;
    rest = rest.substr(slash + 1);
  }
}

// The tag a partial name carries before its ending (".part"), when it has one.
std::optional<std::string> tag_of(std::string_view part, std::string_view ending = ".part") {
  if (!part.ends_with(ending)) return std::nullopt;
  part.remove_suffix(ending.size());
  std::size_t dot = part.rfind('.');
  if (dot == std::string_view::npos || !is_tag(part.substr(dot + 1))) return std::nullopt;
  return std::string(part.substr(dot + 1));
}

bool own_part(const JobOwner& o, const std::string& target, const WriteLog::Part& p) {
  const std::string& part = p.path;
  // An upload sent to a link writes beside the file the link names: the record names both, and
  // the name the upload was sent to is the one that must be the job's.
  if (p.linked && o.direction != "up") return false;
  if (p.aside) {
    // Listed under its own name, beside the upload's target it was moved from.
    auto tag = tag_of(part, ".old");
    return o.direction == "up" && target == part && within(p.linked.value_or(*p.aside), o.remote, o.is_dir) &&
           tag && upload_aside_path(*p.aside, *tag) == part;
  }
  if (WriteLog::watched(target, p)) {
    // A partial file's name watched for a create never answered, under its own name, beside the
    // upload's target it was made for.
    auto tag = tag_of(part);
    return o.direction == "up" && p.linked && within(*p.linked, o.remote, o.is_dir) && tag &&
           upload_part_path(*p.linked, *tag) == part;
  }
  if (!within(target, o.direction == "up" ? o.remote : o.local, o.is_dir)) return false;
  auto tag = tag_of(part);
  if (o.direction == "up") return tag && upload_part_path(p.linked.value_or(target), *tag) == part;
  return part == part_path(target).string() || (tag && part == part_path(target, *tag).string());
}

// Takes the lock of a record no living process keeps, still linked under `name`.
int open_left(int dir_fd, const char* name) {
  int fd = ::openat(dir_fd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat st {}, named {};
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0 || ::fstat(fd, &st) != 0 ||
      ::fstatat(dir_fd, name, &named, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) ||
      st.st_uid != ::geteuid() || st.st_ino != named.st_ino || st.st_dev != named.st_dev) {
    ::close(fd);
    return -1;
  }
  return fd;
}

std::optional<std::string> read_bounded(int fd) {
  std::string text;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) return text;
    if (text.size() + static_cast<std::size_t>(n) > WriteLog::MAX_RECORD + WriteLog::MAX_LINE) return std::nullopt;
    text.append(buf, static_cast<std::size_t>(n));
  }
}

// Writes `text` whole under `name` in place of what it holds: a fresh file, created exclusively and
// locked before it takes the name, so that no reader ever finds it half written or unlocked. Its
// descriptor, or -1 with `failed` saying why.
int replace_record(int dir_fd, const std::string& name, const std::string& text, std::string& failed) {
  std::string fresh = name.substr(0, 16) + std::string(FRESH_END);
  ::unlinkat(dir_fd, fresh.c_str(), 0);  // one a killed process left
  int fd = ::openat(dir_fd, fresh.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) {
    failed = fresh + ": " + os_error_text(errno);
    return -1;
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0 || !write_all(fd, text) ||
      ::renameat(dir_fd, fresh.c_str(), dir_fd, name.c_str()) != 0) {
    failed = fresh + ": " + os_error_text(errno);
    ::unlinkat(dir_fd, fresh.c_str(), 0);
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

bool same_server(const Reach& recorded, const Reach& now) {
  if (recorded.protocol != now.protocol || recorded.port != now.port || recorded.user != now.user) return false;
  // Where both proved a key, the key tells: another key under the same name is another server.
  if (!recorded.hostkey.empty() && !now.hostkey.empty()) return recorded.hostkey == now.hostkey;
  return recorded.host == now.host;
}

void keep_only_own_parts(const JobOwner& owner, WriteLog& log) {
  for (const auto& [target, part] : log.parts_by_target())
    if (!own_part(owner, target, part)) log.settled(target);
}

JobRecord::JobRecord(int dir_fd, std::string name, int fd, JobOwner owner)
    : dir_fd_(::fcntl(dir_fd, F_DUPFD_CLOEXEC, 0)), name_(std::move(name)), fd_(fd), owner_(std::move(owner)),
      header_(header_of(owner_)), rewrite_at_(REWRITE_LINES) {}

JobRecord::~JobRecord() {
  if (fd_ >= 0) ::close(fd_);
  if (dir_fd_ >= 0) ::close(dir_fd_);
}

void JobRecord::end() {
  std::lock_guard l(m_);
  if (ended_) return;
  ended_ = true;
  ::unlinkat(dir_fd_, name_.c_str(), 0);
  ::close(fd_);
  fd_ = -1;
}

bool JobRecord::takes_new_files() const {
  std::lock_guard l(m_);
  return !ended_ && !handed_;
}

std::string JobRecord::trouble() const {
  std::lock_guard l(m_);
  return trouble_;
}

void JobRecord::on_trouble(std::function<void(const std::string&)> fn) {
  std::lock_guard l(m_);
  told_ = std::move(fn);
  if (told_ && !trouble_.empty()) told_(trouble_);
}

void JobRecord::troubled(std::string why) {
  if (why == trouble_) return;
  trouble_ = std::move(why);
  if (told_) told_(trouble_);
}

void JobRecord::append(const std::string& line, const std::function<std::string()>& whole) {
  std::lock_guard l(m_);
  if (ended_) return;
  // A record someone removed is written whole again under its name: without it a process killed
  // later would leave its partial files to no one. So is one that missed a change (a full disk),
  // whose last line may be cut short.
  struct stat st {};
  if (!trouble_.empty() || (::fstat(fd_, &st) == 0 && st.st_nlink == 0)) {
    troubled(rewrite(whole()) ? std::string() : failed_);
    return;
  }
  // One write per line: a process killed in the middle leaves at most a last line unfinished,
  // which the reader leaves out.
  if (!write_all(fd_, line + "\n")) {
    troubled(name_ + ": " + os_error_text(errno));
    return;
  }
  if (++lines_ >= rewrite_at_ && !rewrite(whole())) troubled(failed_);
}

std::string JobRecord::sync() {
  std::lock_guard l(m_);
  // Ended, it takes no more changes; handed over, nothing new is made that it would list.
  if (ended_ || handed_) return name_ + ": the record no longer takes changes";
  if (!trouble_.empty()) return trouble_;
  // The folder too: the record may have been made or written whole under its name just now.
  if (::fdatasync(fd_) != 0 || ::fsync(dir_fd_) != 0) {
    troubled(name_ + ": " + os_error_text(errno));
    return trouble_;
  }
  return {};
}

bool JobRecord::rewrite(const std::string& lines) {
  std::size_t count = static_cast<std::size_t>(std::ranges::count(lines, '\n'));
  lines_ = count;
  rewrite_at_ = std::max(REWRITE_LINES, 4 * count);
  int fd = replace_record(dir_fd_, name_, header_ + lines, failed_);
  if (fd < 0) return false;
  ::close(fd_);
  fd_ = fd;
  return true;
}

std::optional<JobRecord::HandedOver> JobRecord::hand_over_given_up(const std::string& lines, bool at_quit, bool done) {
  std::lock_guard l(m_);
  if (handed_) return HandedOver{name_, -1, *handed_};
  if (ended_) return std::nullopt;
  // Marked by a whole new record taking the name at once, so that no reader ever finds it half
  // marked; where it cannot be written, the record stays as it was and a later process takes it
  // for one whose process ended.
  header_ = header_of(owner_, true, at_quit, done);
  handed_ = rewrite(lines) ? "" : failed_;
  // The same locked file for the store: this record still writes to it while its job runs on.
  int fd = ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);
  if (fd < 0) {
    ended_ = true;
    fd = std::exchange(fd_, -1);
  }
  return HandedOver{name_, fd, *handed_};
}

void JobRecord::let_go() {
  std::lock_guard l(m_);
  if (ended_) return;
  ended_ = true;
  ::close(fd_);
  fd_ = -1;
}

JobLogs::JobLogs(const fs::path& dir) : dir_(dir) {
  ::mkdir(dir.c_str(), 0700);
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  struct stat st {};
  if (fd < 0) {
    int err = errno;
    struct stat named {};
    unkept_ = ::lstat(dir.c_str(), &named) == 0 && S_ISLNK(named.st_mode) ? dir.string() + " is a link, not a folder"
                                                                          : dir.string() + ": " + os_error_text(err);
  }
  // Only a folder of this user's that no one else may write keeps records.
  if (fd >= 0 && (::fstat(fd, &st) != 0 || st.st_uid != ::geteuid() || (st.st_mode & 022) != 0)) {
    unkept_ = dir.string() + " is not a folder that only this user may write";
    ::close(fd);
    fd = -1;
  }
  dir_fd_ = fd;
}

std::string JobLogs::unkept() const {
  std::lock_guard l(m_);
  return unkept_;
}

JobLogs::~JobLogs() {
  for (auto& [name, left] : left_) ::close(left.fd);
  if (dir_fd_ >= 0) ::close(dir_fd_);
}

void JobLogs::load(bool at_start) {
  std::lock_guard l(m_);
  if (dir_fd_ < 0) return;
  int list_fd = ::dup(dir_fd_);
  DIR* dir = list_fd >= 0 ? ::fdopendir(list_fd) : nullptr;
  if (!dir) {
    if (list_fd >= 0) ::close(list_fd);
    return;
  }
  // The copy shares the folder's read offset, where an earlier look left it.
  ::rewinddir(dir);
  std::vector<std::string> names;
  while (dirent* e = ::readdir(dir)) names.emplace_back(e->d_name);
  ::closedir(dir);
  for (const std::string& name : names) {
    if (store_name(name, FRESH_END)) {
      // A record being rewritten when its process ended; later, one may be this process's own,
      // made and not yet locked.
      if (!at_start) continue;
      if (int fd = open_left(dir_fd_, name.c_str()); fd >= 0) {
        ::unlinkat(dir_fd_, name.c_str(), 0);
        ::close(fd);
      }
      continue;
    }
    if (!store_name(name, RECORD_END) || left_.contains(name)) continue;
    int fd = open_left(dir_fd_, name.c_str());
    if (fd < 0) continue;
    auto text = read_bounded(fd);
    std::size_t eol = text ? text->find('\n') : std::string::npos;
    auto header = eol == std::string::npos ? std::nullopt : header_in(std::string_view(*text).substr(0, eol));
    auto owner = header ? std::optional(header->owner) : std::nullopt;
    const bool given_up = header && header->given_up;
    const bool at_quit = header && header->at_quit;
    const bool done = header && header->done;
    auto log = owner ? WriteLog::read(std::string_view(*text).substr(eol + 1))
                     : std::expected<std::shared_ptr<WriteLog>, std::string>(std::unexpected(""));
    if (!log && owner && owner->direction == "up") {
      // An upload's record that cannot be read any more: what it listed cannot be acted on, but the
      // tab that reaches its server says so.
      left_.emplace(name, Left{std::move(*owner), nullptr, fd, false, log.error(), false, given_up, at_quit, done});
      continue;
    }
    if (!log) {
      // Not a record this program wrote: left as it is.
      ::close(fd);
      continue;
    }
    keep_only_own_parts(*owner, **log);
    if (owner->direction == "down") {
      // Nothing continues a download of an ended process: its partial files go, then its record.
      // Only the files it made go, known by their identity on record: the name may hold a file
      // saved there since. One whose identity is not on record (made by an earlier version, or
      // the process ended before it knew) cannot be told from such a file and stays.
      bool all = true;
      for (const auto& [target, part] : (*log)->parts_by_target())
        all = remove_own_part(part.path, part.file) != PartRemoval::Failed && all;
      if (all) ::unlinkat(dir_fd_, name.c_str(), 0);
      ::close(fd);
      continue;
    }
    left_.emplace(name, Left{std::move(*owner), std::move(*log), fd, false, "", false, given_up, at_quit, done});
  }
}

std::shared_ptr<JobRecord> JobLogs::keep(const JobOwner& owner, const std::shared_ptr<WriteLog>& log) {
  std::lock_guard l(m_);
  return keep_locked(owner, log);
}

std::shared_ptr<JobRecord> JobLogs::keep_locked(const JobOwner& owner, const std::shared_ptr<WriteLog>& log) {
  if (dir_fd_ < 0 || !log) return nullptr;
  if (unkept_.empty()) unkept_ = dir_.string() + ": no free name for a record";
  std::string header = header_of(owner);
  for (int attempt = 0; attempt < 4; ++attempt) {
    std::string name = hex_encode(random_bytes(8)) + std::string(RECORD_END);
    int fd = ::openat(dir_fd_, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0 && errno == EEXIST) continue;
    if (fd < 0) {
      unkept_ = dir_.string() + ": " + os_error_text(errno);
      return nullptr;
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0 || !write_all(fd, header + log->lines())) {
      unkept_ = dir_.string() + ": " + os_error_text(errno);
      ::unlinkat(dir_fd_, name.c_str(), 0);
      ::close(fd);
      return nullptr;
    }
    auto record = std::make_shared<JobRecord>(dir_fd_, std::move(name), fd, owner);
    log->keep_in([record](const std::string& line, const std::function<std::string()>& whole) { record->append(line, whole); },
                 [record, dir = dir_] {
                   std::string why = record->sync();
                   return why.empty() ? why : (dir / why).string();
                 },
                 [record] { return record->takes_new_files(); });
    return record;
  }
  return nullptr;
}

namespace {

// Whether the upload a record was left by is `now`'s: the same files to the same place on the same
// server (by its reach where both know it, else by the saved connection).
bool same_upload(const JobOwner& left, const JobOwner& now) {
  bool here = left.reach && now.reach ? same_server(*left.reach, *now.reach) : left.server == now.server && !left.reach;
  return here && left.direction == now.direction && left.local == now.local && left.remote == now.remote &&
         left.is_dir == now.is_dir;
}

}  // namespace

std::optional<JobLogs::Adopted> JobLogs::adopt(const JobOwner& owner) {
  std::lock_guard l(m_);
  for (auto it = left_.begin(); it != left_.end(); ++it) {
    // A cancelled job is not continued: its partial files wait for its server to be reached.
    if (it->second.taken || it->second.given_up || !it->second.log || !same_upload(it->second.owner, owner)) continue;
    Adopted out{std::move(it->second.log), nullptr};
    // The old record goes only once the log is kept under the new job's: a process that ends in
    // between leaves one of them.
    out.record = keep_locked(owner, out.log);
    if (out.record) ::unlinkat(dir_fd_, it->first.c_str(), 0);
    ::close(it->second.fd);
    left_.erase(it);
    return out;
  }
  return std::nullopt;
}

std::vector<JobLogs::LeftUpload> JobLogs::take_left_on(const Reach& where, const std::optional<std::string>& session) {
  std::lock_guard l(m_);
  std::vector<LeftUpload> out;
  for (auto& [name, left] : left_) {
    bool here = left.owner.reach ? same_server(*left.owner.reach, where) : session && left.owner.server == *session;
    if (left.taken || !here) continue;
    left.taken = true;
    out.push_back({name, left.owner, left.log, left.unreadable, left.shown, left.given_up, left.at_quit, left.done});
  }
  return out;
}

std::vector<JobLogs::LeftUpload> JobLogs::take_left_elsewhere(const Reach& where, const std::string& session) {
  std::lock_guard l(m_);
  std::vector<LeftUpload> out;
  for (auto& [name, left] : left_) {
    if (left.taken || left.shown || session.empty() || left.owner.server != session || !left.owner.reach ||
        same_server(*left.owner.reach, where))
      continue;
    left.taken = true;
    out.push_back({name, left.owner, left.log, left.unreadable, left.shown, left.given_up, left.at_quit, left.done});
  }
  return out;
}

std::optional<JobLogs::Adopted> JobLogs::adopt_named(const std::string& name, const JobOwner& owner) {
  std::lock_guard l(m_);
  auto it = left_.find(name);
  if (it == left_.end() || it->second.taken || it->second.given_up || !it->second.log) return std::nullopt;
  Adopted out{it->second.log, keep_locked(owner, it->second.log)};
  if (!out.record) return std::nullopt;
  // Under the new job's record before the old one goes: a process that ends in between leaves one.
  ::unlinkat(dir_fd_, it->first.c_str(), 0);
  ::close(it->second.fd);
  left_.erase(it);
  return out;
}

std::shared_ptr<JobRecord> JobLogs::move_record(JobRecord& record, const JobOwner& owner,
                                               const std::shared_ptr<WriteLog>& log) {
  std::lock_guard l(m_);
  if (!record.takes_new_files()) return nullptr;
  auto moved = keep_locked(owner, log);
  if (moved) record.end();
  return moved;
}

std::expected<void, std::string> JobLogs::give_up(JobRecord& record, const std::shared_ptr<WriteLog>& log,
                                                 bool at_quit, bool done) {
  std::lock_guard l(m_);
  if (dir_fd_ < 0 || !log) return {};
  // Marked while the log takes no change (its lock before the record's, as the log writes to the
  // record under its own): a job still running lists no new file from then on, and each it listed
  // until now is in what is written.
  std::optional<JobRecord::HandedOver> handed;
  log->with_lines([&](const std::string& lines) { handed = record.hand_over_given_up(lines, at_quit, done); });
  if (!handed) return {};
  // Held by the caller while it removes what it can: a server reached meanwhile leaves it alone.
  if (handed->fd >= 0)
    left_.insert_or_assign(handed->name, Left{record.owner(), log, handed->fd, true, "", false, true, at_quit, done});
  else if (auto it = left_.find(handed->name); done && it != left_.end() && it->second.log == log) {
    // Given up by a quit before it went through after all: what stays is named as of a job done.
    it->second.done = true;
    it->second.at_quit = false;
  }
  if (!handed->unwritten.empty()) return std::unexpected((dir_ / handed->unwritten).string());
  return {};
}

void JobLogs::given_up_settled(JobRecord& record, const std::shared_ptr<WriteLog>& log, bool shown) {
  if (!log) return;
  std::lock_guard l(m_);
  auto it = left_.find(record.name_);
  if (it == left_.end() || !it->second.given_up || it->second.log != log) return;
  // The job has stopped: what stays is written by the store alone from now on.
  record.let_go();
  const std::string lines = log->lines();
  it->second.taken = false;
  it->second.shown = it->second.shown || shown;
  if (!log->parts().empty()) {
    // Written again with only what stays; where it cannot be, the record lists more, which a later
    // process finds gone.
    std::string failed;
    int fd = replace_record(dir_fd_, it->first,
                            header_of(it->second.owner, true, it->second.at_quit, it->second.done) + lines, failed);
    if (fd >= 0) {
      ::close(it->second.fd);
      it->second.fd = fd;
    }
    return;
  }
  ::unlinkat(dir_fd_, it->first.c_str(), 0);
  ::close(it->second.fd);
  left_.erase(it);
}

std::expected<void, std::string> JobLogs::give_up_left(const std::string& name, bool at_quit) {
  std::lock_guard l(m_);
  auto it = left_.find(name);
  if (it == left_.end() || it->second.given_up) return {};
  // Given up in this process whatever is written: it is not continued, and its partial files go.
  it->second.given_up = true;
  it->second.at_quit = at_quit;
  if (!it->second.log) return {};
  std::string failed;
  int fd = replace_record(dir_fd_, name, header_of(it->second.owner, true, at_quit) + it->second.log->lines(), failed);
  if (fd < 0) return std::unexpected((dir_ / failed).string());
  ::close(it->second.fd);
  it->second.fd = fd;
  return {};
}

std::optional<Reach> JobLogs::left_on(const std::string& name) const {
  std::lock_guard l(m_);
  auto it = left_.find(name);
  return it == left_.end() ? std::nullopt : it->second.owner.reach;
}

void JobLogs::settle(const LeftUpload& taken, bool gone, bool shown) {
  const std::string lines = taken.log && !gone ? taken.log->lines() : std::string();
  std::lock_guard l(m_);
  auto it = left_.find(taken.name);
  if (it == left_.end()) return;
  it->second.taken = false;
  it->second.shown = it->second.shown || shown;
  if (!gone) {
    // What the reach proved (a file gone, a move aside seen made) is on record at once: a process
    // ending before anything else rewrites it would leave it unsaid. Where it cannot be written,
    // the record lists what was, which a later reach finds again.
    if (!it->second.log || it->second.log != taken.log) return;
    std::string failed;
    int fd = replace_record(
        dir_fd_, it->first,
        header_of(it->second.owner, it->second.given_up, it->second.at_quit, it->second.done) + lines, failed);
    if (fd >= 0) {
      ::close(it->second.fd);
      it->second.fd = fd;
    }
    return;
  }
  ::unlinkat(dir_fd_, it->first.c_str(), 0);
  ::close(it->second.fd);
  left_.erase(it);
}

}  // namespace zd
