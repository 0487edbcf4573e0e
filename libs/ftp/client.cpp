#include "ftp/client.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <limits>

#include "base/fsutil.h"
#include "base/peer_words.h"
#include "base/unicode.h"

namespace zd::ftp {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t CHUNK = 64 * 1024;
// What one folder download may walk: a server that invents folders without end would otherwise
// grow the client until memory runs out.
constexpr std::size_t MAX_TREE_DEPTH = 100;
constexpr std::size_t MAX_TREE_ENTRIES = 250'000;

template <class T>
Result<T> fail(FtpErr e) {
  return std::unexpected(std::move(e));
}

FtpErr local_error(int err) { return FtpErr::message(os_error_text(err)); }

// An open file descriptor, closed with the object.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  // The close's own failure (a write that the file system reports only now).
  int reset() {
    int err = 0;
    if (fd_ >= 0 && ::close(fd_) != 0) err = errno;
    fd_ = -1;
    return err;
  }

 private:
  int fd_;
};

bool write_full(int fd, const char* p, std::size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

// "213 20240102030405" (or with fractions) as seconds, limited to what 32 bits hold.
std::optional<std::uint32_t> mdtm_seconds(const std::string& text) {
  std::string_view t = text;
  t = t.substr(0, t.find('.'));
  if (t.size() != 14 || !std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  auto n = [&](std::size_t at, std::size_t len) { return std::stoi(std::string(t.substr(at, len))); };
  std::tm tm{};
  tm.tm_year = n(0, 4) - 1900;
  tm.tm_mon = n(4, 2) - 1;
  tm.tm_mday = n(6, 2);
  tm.tm_hour = n(8, 2);
  tm.tm_min = n(10, 2);
  tm.tm_sec = n(12, 2);
  if (tm.tm_mon < 0 || tm.tm_mon > 11 || tm.tm_mday < 1 || tm.tm_mday > 31 || tm.tm_hour > 23 || tm.tm_min > 59 ||
      tm.tm_sec > 60)
    return std::nullopt;
  std::int64_t s = ::timegm(&tm);
  return static_cast<std::uint32_t>(std::clamp<std::int64_t>(s, 0, std::numeric_limits<std::uint32_t>::max()));
}

// The number of a "213 <size>" answer; none for anything else.
std::optional<std::uint64_t> size_number(const std::string& text) {
  if (text.empty() || text.size() > 20 || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  try {
    return std::stoull(text);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// The size the server gives for a file; none when it will not say (no such file, a folder, no
// SIZE command).
Result<std::optional<std::uint64_t>> size_on(Conn& c, const std::string& path) {
  auto r = c.command("SIZE " + path);
  if (!r) return fail<std::optional<std::uint64_t>>(r.error());
  if (r->code != 213) return std::optional<std::uint64_t>{};
  return size_number(r->text());
}

// The modification time the server gives for a file; none when it will not say.
Result<std::optional<std::int64_t>> mdtm_on(Conn& c, const std::string& path) {
  auto r = c.command("MDTM " + path);
  if (!r) return fail<std::optional<std::int64_t>>(r.error());
  std::optional<std::int64_t> out;
  if (r->code == 213)
    if (auto s = mdtm_seconds(r->text())) out = *s;
  return out;
}

// CWD into `path`, and back to the folder the connection was in when it went in: the CWD's reply.
Result<Reply> enter_on(Conn& c, const std::string& path) {
  auto here = c.command("PWD");
  if (!here) return fail<Reply>(here.error());
  auto in = c.command("CWD " + path);
  if (!in) return fail<Reply>(in.error());
  if (in->positive() && here->code == 257)
    if (auto back = c.command("CWD " + quoted_path(here->words())); !back) return fail<Reply>(back.error());
  return in;
}

// Whether `path` is a folder.
Result<bool> folder_on(Conn& c, const std::string& path) {
  auto in = enter_on(c, path);
  if (!in) return fail<bool>(in.error());
  return in->positive();
}

// The reply that says "no such file": vsftpd and pyftpdlib answer 550 to MLST, SIZE, MDTM and CWD
// of a name that does not exist, and nothing else.
bool no_such_file(const Reply& r) { return r.code == 550; }

// A probe the server does not offer says nothing of the name, and the next one asks.
bool not_offered(const Reply& r) { return r.code == 500 || r.code == 502 || r.code == 504; }

// Whether anything answers to `path`, hidden names included (LIST leaves dot-files out on some
// servers): MLST where offered, else SIZE or MDTM for a file and CWD for a folder. The working
// folder is put back after a CWD that went in. Absent only on the server's "no such file"; any
// other answer (a busy server, a lost login) fails with that reply, as it settles nothing.
Result<bool> exists_on(Conn& c, const std::string& path) {
  for (const char* probe : {"MLST ", "SIZE ", "MDTM "}) {
    auto r = c.command(probe + path);
    if (!r) return fail<bool>(r.error());
    if (r->code == 250 || r->code == 213) return true;
    if (!no_such_file(*r) && !not_offered(*r)) return fail<bool>(refused(*r));
  }
  auto in = enter_on(c, path);
  if (!in) return fail<bool>(in.error());
  if (in->positive()) return true;
  if (!no_such_file(*in)) return fail<bool>(refused(*in));
  return false;
}

// A reply of the server inside a sentence's quote marks.
std::string reply_quoted(std::string_view reply) { return quoted_words(reply); }

// What the server said to a question about a name that settles nothing, for a sentence.
std::string unsettled(const FtpErr& e) {
  if (!e.answer().empty()) return "the server answered " + reply_quoted(e.answer()) + ", which says neither";
  return "the server gave no answer (" + e.text() + ")";
}

// What a folder upload could not send, by name (the first few of many).
std::string left_out_text(const std::vector<fs::path>& left) {
  constexpr std::size_t NAMED = 10;
  std::string names;
  for (std::size_t i = 0; i < std::min(left.size(), NAMED); ++i)
    names += (i ? ", " : "") + shown_path(left[i].string());
  if (left.size() > NAMED) names += " and " + std::to_string(left.size() - NAMED) + " more";
  return "everything else was sent, but not " + names + ": " + std::string(NAME_FTP_CANNOT_SEND);
}

FtpErr folder_in_way(const std::string& path) { return FtpErr::message(folder_in_way_text(path)); }
FtpErr file_in_way(const std::string& path) { return FtpErr::message(file_in_way_text(path)); }

std::string octal(std::uint32_t v) {
  char buf[16];
  int n = std::snprintf(buf, sizeof buf, "%o", v);
  return std::string(buf, static_cast<std::size_t>(n));
}

// A listed name that could reach outside the folder it was listed in (or is the folder itself) is
// never acted on: a hostile server's "../x" would otherwise be written to or removed.
bool inside_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

}  // namespace

std::string shown_path(std::string_view path) {
  std::string out;
  for (char32_t c : unicode::decode(path)) {
    if (c == U'\r')
      out += "\\r";
    else if (c == U'\n')
      out += "\\n";
    else if (c == 0)
      out += "\\0";
    else if (c == U'\\')
      out += "\\\\";
    else if (c < 0x20 || (c >= 0x7F && c <= 0x9F) || drawn_as_nothing(c))
      out += escaped(c);
    else
      out += unicode::encode(c);
  }
  return out;
}

Result<void> check_path(std::string_view path) {
  if (path.empty()) return fail<void>(FtpErr::message("invalid path"));
  if (path.find_first_of(std::string_view("\0\r\n", 3)) != std::string_view::npos)
    return fail<void>(FtpErr::message(shown_path(path) + ": " + std::string(NAME_FTP_CANNOT_SEND)));
  return {};
}

std::string join(std::string_view folder, std::string_view name) {
  std::string out(folder);
  if (out.empty() || out.back() != '/') out += '/';
  out += name;
  return out;
}

Result<std::shared_ptr<FtpClient>> FtpClient::connect(FtpSettings settings) {
  auto client = std::make_shared<FtpClient>(std::move(settings));
  auto c = Conn::open(client->s_, true);
  if (!c) return fail<std::shared_ptr<FtpClient>>(c.error());
  client->conn_.emplace(std::move(*c));
  return client;
}

FtpClient::~FtpClient() { close(); }

void FtpClient::close() {
  std::optional<Conn> c;
  {
    std::lock_guard l(m_);
    c.swap(conn_);
  }
  if (c) c->quit();
}

template <class T, class F>
Result<T> FtpClient::ctl(F&& op) {
  std::lock_guard l(m_);
  if (!conn_) {
    auto c = Conn::open(s_, true);
    if (!c) return fail<T>(c.error());
    conn_.emplace(std::move(*c));
  }
  Result<T> r = op(*conn_);
  if (r || !r.error().connection_lost()) return r;
  // The server dropped the connection (an idle time-out) or sent nonsense: one fresh connection.
  conn_.reset();
  auto c = Conn::open(s_, true);
  if (!c) return fail<T>(c.error());
  conn_.emplace(std::move(*c));
  return op(*conn_);
}

Result<std::string> FtpClient::canonicalize(const std::string& path) {
  if (auto ok = check_path(path); !ok) return fail<std::string>(ok.error());
  return ctl<std::string>([&](Conn& c) -> Result<std::string> {
    if (auto r = c.accepted("CWD " + path); !r) return fail<std::string>(r.error());
    auto r = c.command("PWD");
    if (!r) return fail<std::string>(r.error());
    if (r->code != 257) return fail<std::string>(refused(*r));
    return quoted_path(r->words());
  });
}

Result<std::string> FtpClient::home() {
  return ctl<std::string>([&](Conn& c) -> Result<std::string> {
    // The login folder of this connection, known since it opened; a NOOP finds out whether the
    // connection still stands (a reconnect learns the folder anew).
    if (!c.home().empty()) {
      auto alive = c.command("NOOP");
      if (!alive) return fail<std::string>(alive.error());
      return c.home();
    }
    auto r = c.command("PWD");
    if (!r) return fail<std::string>(r.error());
    if (r->code != 257) return fail<std::string>(refused(*r));
    return quoted_path(r->words());
  });
}

Result<FtpClient::Stat> FtpClient::stat(const std::string& path) {
  if (auto ok = check_path(path); !ok) return fail<Stat>(ok.error());
  return ctl<Stat>([&](Conn& c) -> Result<Stat> {
    auto size = c.command("SIZE " + path);
    if (!size) return fail<Stat>(size.error());
    if (size->code != 213) return fail<Stat>(refused(*size));
    Stat st;
    auto n = size_number(size->text());
    if (!n) return fail<Stat>(FtpErr::bad_syntax());
    st.size = *n;
    auto mdtm = c.command("MDTM " + path);
    if (!mdtm) return fail<Stat>(mdtm.error());
    if (mdtm->code == 213) st.mtime = mdtm_seconds(mdtm->text());
    return st;
  });
}

Result<bool> FtpClient::exists(const std::string& path) {
  if (auto ok = check_path(path); !ok) return fail<bool>(ok.error());
  auto r = ctl<bool>([&](Conn& c) { return exists_on(c, path); });
  if (!r && !r.error().is_cancelled())
    return fail<bool>(FtpErr::message("asked whether " + shown_path(path) + " exists, " + unsettled(r.error())));
  return r;
}

Result<void> FtpClient::chmod(const std::string& path, std::uint32_t mode) {
  if (auto ok = check_path(path); !ok) return ok;
  return ctl<void>([&](Conn& c) -> Result<void> {
    auto r = c.accepted("SITE CHMOD " + octal(mode & 07777) + " " + path);
    if (!r) return fail<void>(r.error());
    return {};
  });
}

Result<void> FtpClient::mkdir(const std::string& path) {
  if (auto ok = check_path(path); !ok) return ok;
  return ctl<void>([&](Conn& c) -> Result<void> {
    auto r = c.accepted("MKD " + path);
    if (!r) return fail<void>(r.error());
    return {};
  });
}

Result<void> FtpClient::rename(const std::string& from, const std::string& to) {
  if (auto ok = check_path(from); !ok) return ok;
  if (auto ok = check_path(to); !ok) return ok;
  return ctl<void>([&](Conn& c) -> Result<void> {
    // RNTO replaces an existing file on most servers without a word; SFTP refuses, and so do we.
    std::size_t slash = to.rfind('/');
    std::string folder = slash == std::string::npos ? std::string(".") : slash == 0 ? std::string("/") : to.substr(0, slash);
    std::string name = slash == std::string::npos ? to : to.substr(slash + 1);
    auto taken = exists_on(c, to);
    if (!taken && taken.error().connection_lost()) return fail<void>(taken.error());
    if (!taken)
      return fail<void>(FtpErr::message("nothing was renamed: asked whether " + shown_path(to) + " exists, " +
                                        unsettled(taken.error())));
    if (*taken) return fail<void>(FtpErr::message(name + " already exists"));
    // A link whose target is gone answers none of the probes, but its listing row shows it.
    auto there = list_on(c, folder);
    if (!there) return fail<void>(there.error());
    for (const Entry& e : *there)
      if (e.name == name) return fail<void>(FtpErr::message(name + " already exists"));
    auto r = c.accepted("RNFR " + from);
    if (!r) return fail<void>(r.error());
    if (r->code != 350) return fail<void>(refused(*r));
    if (auto t = c.accepted("RNTO " + to); !t) return fail<void>(t.error());
    return {};
  });
}

Result<void> FtpClient::remove(const std::string& path, bool recursive) {
  if (auto ok = check_path(path); !ok) return ok;
  return ctl<void>([&](Conn& c) -> Result<void> {
    auto simple = [&](const std::string& line) -> Result<void> {
      auto r = c.accepted(line);
      if (!r) return fail<void>(r.error());
      return {};
    };
    auto probe = c.command("CWD " + path);
    if (!probe) return fail<void>(probe.error());
    if (!probe->positive()) return simple("DELE " + path);
    // The probe moved the connection into the folder; a server may refuse to remove the folder it
    // stands in, so step out first (the login folder stays what home() answers).
    if (auto up = c.command("CDUP"); !up) return fail<void>(up.error());
    // A link to a folder takes CWD as well, and MLSD servers list it as a folder. DELE removes a
    // link itself and never what it points to, while a real folder refuses it.
    auto as_file = c.command("DELE " + path);
    if (!as_file) return fail<void>(as_file.error());
    if (as_file->positive()) return {};
    if (!recursive) return simple("RMD " + path);
    // Deepest first: a folder goes once everything listed in it is gone. The listing runs on this
    // connection, whose lock is already held.
    // A server that invents folders without end is walked no further than a download would be.
    struct Folder {
      std::string path;
      bool listed;
      std::size_t depth;
    };
    std::vector<Folder> stack{{path, false, 0}};
    std::size_t seen = 0;
    while (!stack.empty()) {
      auto& [dir, listed, depth] = stack.back();
      if (listed) {
        if (auto r = simple("RMD " + dir); !r) return r;
        stack.pop_back();
        continue;
      }
      listed = true;
      std::string folder = dir;  // the stack may grow below
      std::size_t level = depth;
      auto entries = list_on(c, folder);
      if (!entries) return fail<void>(entries.error());
      seen += entries->size();
      if (seen > MAX_TREE_ENTRIES)
        return fail<void>(FtpErr::message("the folder holds more than " + std::to_string(MAX_TREE_ENTRIES) +
                                          " entries; remove its parts one at a time"));
      for (const Entry& e : *entries) {
        if (!inside_name(e.name)) continue;
        std::string child = join(folder, e.name);
        if (e.kind == "dir") {
          if (level + 1 > MAX_TREE_DEPTH)
            return fail<void>(FtpErr::message("the folder is nested more than " + std::to_string(MAX_TREE_DEPTH) +
                                              " levels deep"));
          // Never descend through a link: one DELE first (see above).
          auto as_file = c.command("DELE " + child);
          if (!as_file) return fail<void>(as_file.error());
          if (!as_file->positive()) stack.push_back({std::move(child), false, level + 1});
        } else if (auto r = simple("DELE " + child); !r) {
          return r;
        }
      }
    }
    return {};
  });
}

Result<bool> FtpClient::placed_as(const std::string& part, const std::string& target, std::uint64_t size) {
  if (auto ok = check_path(part); !ok) return fail<bool>(ok.error());
  if (auto ok = check_path(target); !ok) return fail<bool>(ok.error());
  return ctl<bool>([&](Conn& c) -> Result<bool> {
    auto left = exists_on(c, part);
    if (!left) return fail<bool>(left.error());
    if (*left) return false;
    auto there = size_on(c, target);
    if (!there) return fail<bool>(there.error());
    if (*there != size) return false;
    auto dir = folder_on(c, target);
    if (!dir) return fail<bool>(dir.error());
    return !*dir;
  });
}

Result<bool> FtpClient::remove_part(const std::string& path) {
  if (auto ok = check_path(path); !ok) return fail<bool>(ok.error());
  return ctl<bool>([&](Conn& c) -> Result<bool> {
    auto r = c.command("DELE " + path);
    if (!r) return fail<bool>(r.error());
    if (r->positive()) return true;
    // Refused: the folder's listing tells a folder (or other non-file) put at the name, which is
    // not the job's to remove, from a file that could not be removed. A listing moves no folder.
    std::size_t slash = path.rfind('/');
    std::string folder = slash == std::string::npos ? std::string(".") : slash == 0 ? std::string("/") : path.substr(0, slash);
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    if (auto entries = list_on(c, folder))
      for (const Entry& e : *entries)
        if (e.name == name && e.kind != "file") return false;
    return fail<bool>(refused(*r));
  });
}

namespace {

// LIST with dot-files, which some servers show only for "-a" (vsftpd leaves them out otherwise).
// An "-a" answer counts only when it lists the folder itself as ".": a server without options
// reads "-a <path>" as a name and answers with a refusal or with what that name is, never with
// the folder's own line. Otherwise a plain LIST answers.
Result<std::vector<Entry>> list_all_on(Conn& c, const std::string& path) {
  const std::time_t now = std::time(nullptr);
  if (c.list_all_offered()) {
    auto all = c.fetch("LIST -a " + path);
    if (!all && !all.error().is_refusal()) return fail<std::vector<Entry>>(all.error());
    bool itself = false;
    if (all) {
      auto entries = parse_listing(*all, false, now, &itself);
      if (itself) return entries;
    }
  }
  auto body = c.fetch("LIST " + path);
  if (!body) return fail<std::vector<Entry>>(body.error());
  auto entries = parse_listing(*body, false, now);
  // The folder holds something, yet "-a" did not list it: the option is not there to ask again.
  if (!entries.empty()) c.no_list_all();
  return entries;
}

Result<std::vector<Entry>> list_with(Conn& c, const std::string& path, bool* used_mlsd) {
  if (auto ok = check_path(path); !ok) return fail<std::vector<Entry>>(ok.error());
  auto body = c.fetch("MLSD " + path);
  if (used_mlsd) *used_mlsd = body.has_value();
  if (!body && body.error().is_refusal()) return list_all_on(c, path);
  if (!body) return fail<std::vector<Entry>>(body.error());
  return parse_listing(*body, true, std::time(nullptr));
}

}  // namespace

Result<std::vector<Entry>> list_on(Conn& c, const std::string& path) { return list_with(c, path, nullptr); }

Result<std::vector<Entry>> walk_list_on(Conn& c, const std::string& path) {
  bool mlsd = false;
  auto entries = list_with(c, path, &mlsd);
  if (!entries || !mlsd) return entries;
  // MLSD facts often come from following the link, so a link shows as what it points to; LIST
  // tells links apart on most servers.
  auto followable = [](const Entry& e) { return e.kind == "dir" || e.kind == "file"; };
  if (std::none_of(entries->begin(), entries->end(), followable)) return entries;
  auto shown = list_all_on(c, path);
  if (!shown) {
    if (shown.error().is_refusal()) return entries;
    return fail<std::vector<Entry>>(shown.error());
  }
  for (Entry& e : *entries) {
    if (!followable(e)) continue;
    for (const Entry& l : *shown)
      if (l.is_link && l.name == e.name) {
        e.kind = "symlink";
        e.is_link = true;
        break;
      }
  }
  return entries;
}

Result<std::vector<Entry>> FtpClient::list(const std::string& path) {
  if (auto ok = check_path(path); !ok) return fail<std::vector<Entry>>(ok.error());
  return ctl<std::vector<Entry>>([&](Conn& c) { return list_on(c, path); });
}

Result<std::uint64_t> FtpClient::download_on(Conn& c, const std::string& remote, const fs::path& local,
                                             std::uint64_t total, std::uint64_t base, const CancelFlag& cancel,
                                             const ProgressFn& progress, std::optional<std::uint64_t> size,
                                             bool resume, const std::shared_ptr<WriteLog>& log) {
  if (auto ok = check_path(remote); !ok) return fail<std::uint64_t>(ok.error());
  if (local.has_parent_path()) {
    std::error_code ec;
    fs::create_directories(local.parent_path(), ec);
    if (ec) return fail<std::uint64_t>(local_error(ec.value()));
  }
  // What an earlier attempt of this job left is kept when the server will start after it, only
  // while it is the job's own still and the remote file the one it was begun from (by SIZE and
  // MDTM); else byte 0 in a partial file created here.
  const std::string key = local.string();
  auto mtime = mdtm_on(c, remote);
  if (!mtime) return fail<std::uint64_t>(mtime.error());
  const RemoteLook before{size, *mtime};
  std::optional<RemoteSeen> now;
  if (size && *mtime) now = RemoteSeen{*size, **mtime};
  if (auto stale = stale_download(local, log.get(), resume, now, remote))
    return fail<std::uint64_t>(FtpErr::message(*stale));
  // The server sends again the last bytes that arrived, which must be what the partial file holds
  // there: SIZE and MDTM in whole seconds let through a file rewritten as quickly, or a server that
  // answers them wrong.
  std::uint64_t overlap = 0;
  auto made = local_part_for(local, log.get(), [&](std::uint64_t got) {
    if (!resume || !size || got == 0 || got >= *size) return false;
    overlap = std::min<std::uint64_t>(got, CHUNK);
    // A broken connection fails the RETR that follows.
    auto rest = c.command("REST " + std::to_string(got - overlap));
    return rest && rest->code == 350;
  });
  if (!made) return fail<std::uint64_t>(local_error(made.error()));
  const fs::path part = made->path;
  const std::optional<FileId> part_file = made->file;
  const std::uint64_t had = made->size;
  int fd = made->fd;
  Fd out(fd);
  if (had == 0) overlap = 0;
  if (had == 0 && now && log) log->began(key, *now);
  auto drop = [&](FtpErr e) {
    out.reset();
    drop_part(log.get(), key, part, part_file);
    return fail<std::uint64_t>(std::move(e));
  };
  // Fails with the partial file kept for a later attempt.
  auto keep = [&](FtpErr e, std::uint64_t reached) {
    if (log) log->wrote(key, reached, reached);
    return fail<std::uint64_t>(std::move(e));
  };
  auto data = c.start_data("RETR " + remote);
  if (!data) return drop(data.error());
  auto cancelled = [&] { return cancel && cancel->load(); };
  if (cancelled()) {
    data->stream.close();
    return drop(FtpErr::cancelled());
  }
  std::vector<char> buf(CHUNK), mine;
  std::uint64_t count = had;
  auto changed = [&] {
    data->stream.close();
    return drop(FtpErr::message(changed_on_server_text(shown_path(remote))));
  };
  while (!data->ended) {
    auto n = data->stream.read_some(buf.data(), buf.size());
    if (!n) return drop(n.error());
    if (*n == 0) break;
    const char* from = buf.data();
    std::size_t len = *n;
    if (overlap > 0) {
      auto m = static_cast<std::size_t>(std::min<std::uint64_t>(len, overlap));
      mine.resize(m);
      if (::pread(out.get(), mine.data(), m, static_cast<off_t>(had - overlap)) != static_cast<ssize_t>(m) ||
          !std::equal(mine.begin(), mine.end(), from))
        return changed();
      overlap -= m;
      from += m;
      len -= m;
      if (len == 0) continue;
    }
    if (!write_full(out.get(), from, len)) return drop(local_error(errno));
    count += len;
    std::uint64_t done = base + count;
    if (progress) progress(done, std::max(total, done));
    if (cancelled()) {
      data->stream.close();
      return drop(FtpErr::cancelled());
    }
  }
  if (overlap > 0) return changed();
  data->stream.finish();
  data->stream.close();
  if (!data->ended)
    if (auto f = c.finish_data(); !f) return drop(f.error());
  if (int err = out.reset(); err) return drop(local_error(err));
  // A server that sent from byte 0 after all has doubled the start: nothing of it can be trusted.
  if (had > 0 && size && count > *size)
    return drop(FtpErr::message("the server sent " + std::to_string(count - had) + " bytes after byte " +
                                std::to_string(had) + " of a " + std::to_string(*size) + "-byte file"));
  // What came is one version of the remote file only while its size and time after the last byte
  // are what they were before RETR, and the bytes are as many as it held: one written meanwhile
  // gave some bytes of each. Whatever of the two the server gives is asked again.
  RemoteLook after;
  if (before.size) {
    auto again = size_on(c, remote);
    if (!again) return drop(again.error());
    after.size = *again;
  }
  if (before.mtime) {
    auto again = mdtm_on(c, remote);
    if (!again) return drop(again.error());
    after.mtime = *again;
  }
  switch (fetched(count, before, after)) {
    case Fetched::Changed: return drop(FtpErr::message(changed_while_fetched_text(shown_path(remote))));
    // Fewer bytes than the file holds is no whole file, whatever the closing reply says; what
    // came stays in the partial file.
    case Fetched::Short: return keep(FtpErr::message(ended_short_text(count, *size)), count);
    case Fetched::Whole: break;
  }
  if (auto note = unseen_change_note(before, count); note && log) log->note(*note);
  if (auto placed = place_own_part(part, part_file, local, true); !placed)
    return placed.error() == NOT_OWN
               ? fail<std::uint64_t>(FtpErr::message(download_taken_text(unicode::lossy(part.string()))))
               : keep(local_error(placed.error()), count);
  if (log) log->settled(key);
  return count;
}

Result<std::uint64_t> FtpClient::upload_on(Conn& c, const fs::path& local, const std::string& remote,
                                           std::uint64_t total, std::uint64_t base, const CancelFlag& cancel,
                                           const ProgressFn& progress, WriteLog* log) {
  if (auto ok = check_path(remote); !ok) return fail<std::uint64_t>(ok.error());
  Fd in(::open(local.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.get() < 0) return fail<std::uint64_t>(local_error(errno));
  struct stat st {};
  if (::fstat(in.get(), &st) != 0) return fail<std::uint64_t>(local_error(errno));
  const auto size = static_cast<std::uint64_t>(st.st_size);
  // A server that ends the STOR early has not stored the file, whatever its reply says.
  auto short_by = [&](std::uint64_t sent) {
    return FtpErr::message("the server ended the upload after " + std::to_string(sent) + " of " +
                           std::to_string(size) + " bytes");
  };
  // The content goes to a hidden name beside the target and replaces it only once complete. FTP
  // cannot create a file only where none is: the name is one no one can plant beforehand, and is
  // looked at first.
  // What an earlier attempt (or an earlier process) of the job left goes first.
  // Its record goes only on the server's word that it is gone.
  if (auto prior = log ? log->part(remote) : std::nullopt) {
    auto dele = c.accepted("DELE " + prior->path);
    auto left = exists_on(c, prior->path);
    if (!left)
      return fail<std::uint64_t>(FtpErr::message(
          "nothing was sent to " + shown_path(remote) + ": asked whether the partial file " +
          shown_path(prior->path) + " of the last attempt is still there, " + unsettled(left.error()) +
          "; the partial file is kept for the next Resume"));
    if (!*left) {
      log->settled(remote);
    } else {
      // Still there: it stays on record under its own name, named with the job and removed the
      // next time the server is reached, while this attempt writes another beside it.
      const std::string dele_said = dele ? "" : " (it answered " + reply_quoted(dele.error().answer()) + " to DELE)";
      log->watch(remote);
      log->note("The partial file of an earlier attempt, " + shown_path(prior->path) +
                ", could not be removed" + dele_said + "; it is removed the next time this server is reached.");
    }
  }
  std::string part, tried;
  for (int attempt = 0; attempt < 4 && part.empty(); ++attempt) {
    std::string name = upload_part_path(remote, partial_tag());
    auto taken = exists_on(c, name);
    if (!taken)
      return fail<std::uint64_t>(FtpErr::message("nothing was sent to " + shown_path(remote) +
                                                 ": asked whether the new hidden name " + shown_path(name) +
                                                 " for its partial file is free, " + unsettled(taken.error()) +
                                                 "; press Resume to try again"));
    if (!*taken)
      part = std::move(name);
    else
      tried = std::move(name);
  }
  // Four names no one could have known all taken: the server says that of names that do not exist.
  if (part.empty())
    return fail<std::uint64_t>(FtpErr::message(
        "nothing was sent to " + shown_path(remote) + ": the server says that every new hidden name tried for its "
        "partial file exists already (the last was " + shown_path(tried) +
        "), as a server does that answers MDTM or SIZE for names that do not exist, so no name could be made sure "
        "to be free; send it with another program, or ask the server's administrator about MDTM"));
  // Listed before STOR makes it, so that a process that ends meanwhile leaves the name on record.
  // No partial file is made for a job already stopped, nor for one given up meanwhile (a quit gives
  // up running ones), whose record lists nothing more.
  if (cancel && cancel->load()) return fail<std::uint64_t>(FtpErr::cancelled());
  if (log && !log->add(remote, part)) return fail<std::uint64_t>(FtpErr::cancelled());
  // The server's reply to a DELE of the partial file it refused, quoted where it stays.
  std::string dele_refused;
  auto remove_part = [&] {
    auto removed = ctl<void>([&](Conn& shared) -> Result<void> {
      auto r = shared.accepted("DELE " + part);
      if (!r) return fail<void>(r.error());
      return {};
    });
    if (removed && log) log->settled(remote);
    if (!removed) dele_refused = removed.error().answer();
    return removed.has_value();
  };
  auto data = c.start_data("STOR " + part);
  if (!data && data.error().is_refusal() && !data.error().answer().empty())
    return fail<std::uint64_t>(FtpErr::message(
        "The server refused to take the upload as " + shown_path(part) + " (it answered " + reply_quoted(data.error().answer()) +
        " to STOR), so nothing was put in place and the file at " + shown_path(remote) +
        ", if any, was not touched. Press Resume to try again."));
  if (!data) return fail<std::uint64_t>(data.error());
  auto cancelled = [&] { return cancel && cancel->load(); };
  // The transfer connection hears the end of the aborted STOR before the shared one removes what
  // it left, so the removal cannot come first.
  auto stop = [&]() -> Result<std::uint64_t> {
    data->stream.close();
    (void)c.read_reply();
    remove_part();
    return fail<std::uint64_t>(FtpErr::cancelled());
  };
  auto failed = [&](FtpErr e) -> Result<std::uint64_t> {
    data->stream.close();
    remove_part();
    return fail<std::uint64_t>(std::move(e));
  };
  // A step of putting the upload in place that the server refused: the target is as it was, and
  // the partial file goes, or is named where it would not.
  auto refused_step = [&](const std::string& answer, std::string_view verb) -> FtpErr {
    std::string out = "The server refused to put the upload in place as " + shown_path(remote) + " (it answered " +
                      reply_quoted(answer) + " to " + std::string(verb) + "), so the file there, if any, was not touched";
    if (remove_part()) return FtpErr::message(out + ". Press Resume to send it again.");
    const std::string dele_said = dele_refused.empty() ? "" : " (it answered " + reply_quoted(dele_refused) + " to DELE)";
    return FtpErr::message(out + ", and its partial file " + shown_path(part) + " could not be removed either" +
                           dele_said + ": it stays there, and is removed when you press Resume or Cancel.");
  };
  // Once RNTO is sent the server may carry it out whenever it answers, or never: nothing more goes
  // out behind it, the partial file stays on record, and the person is told to look. A Cancel
  // heard before it stops there.
  auto put_in_place = [&]() -> Result<void> {
    if (cancelled()) {
      remove_part();
      return fail<void>(FtpErr::cancelled());
    }
    auto from = c.command("RNFR " + part);
    if (!from && !from.error().answer().empty()) return fail<void>(refused_step(from.error().answer(), "RNFR"));
    if (!from) {
      remove_part();
      return fail<void>(from.error());
    }
    if (from->code != 350) return fail<void>(refused_step(from->shown(), "RNFR"));
    if (cancelled()) {
      remove_part();
      return fail<void>(FtpErr::cancelled());
    }
    if (log) log->whole(remote, size);
    auto to = c.command("RNTO " + remote);
    // Answered, and not with a success: not carried out, whatever becomes of the partial file.
    if (log && (to ? !to->positive() : !to.error().answer().empty())) log->not_placed(remote);
    // A server that answers it is ending the session (421) did not carry it out.
    if (!to && !to.error().answer().empty()) return fail<void>(refused_step(to.error().answer(), "RNTO"));
    if (!to) return fail<void>(FtpErr::message(maybe_placed_text(shown_path(remote))));
    if (!to->positive()) {
      // Servers refuse to put a file over a folder, each in its own words.
      if (auto dir = folder_on(c, remote); dir && *dir) {
        remove_part();
        return fail<void>(folder_in_way(remote));
      }
      return fail<void>(refused_step(to->shown(), "RNTO"));
    }
    return {};
  };
  if (data->ended) {
    if (size > 0) {
      remove_part();
      return fail<std::uint64_t>(short_by(0));
    }
    if (auto placed = put_in_place(); !placed) return fail<std::uint64_t>(placed.error());
    return std::uint64_t{0};
  }
  if (cancelled()) return stop();
  std::vector<char> buf(CHUNK);
  std::uint64_t count = 0;
  for (;;) {
    ssize_t n = ::read(in.get(), buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return failed(local_error(errno));
    }
    if (n == 0) break;
    if (auto w = data->stream.write_all(buf.data(), static_cast<std::size_t>(n)); !w) return failed(w.error());
    count += static_cast<std::uint64_t>(n);
    std::uint64_t done = base + count;
    if (progress) progress(done, std::max(total, done));
    if (cancelled()) return stop();
  }
  // What was read is one version of the file only while it is still the file opened.
  const bool same = unchanged(in.get(), local.string(), st);
  data->stream.finish();
  data->stream.close();
  if (auto f = c.finish_data(); !f || !same) {
    remove_part();
    return fail<std::uint64_t>(same ? f.error() : FtpErr::message(changed_while_sent_text(unicode::lossy(local.string()))));
  }
  if (count != size) {
    remove_part();
    return fail<std::uint64_t>(short_by(count));
  }
  if (auto placed = put_in_place(); !placed) return fail<std::uint64_t>(placed.error());
  return count;
}

Result<std::uint64_t> FtpClient::upload(const fs::path& local, const std::string& remote, CancelFlag cancel,
                                        ProgressFn progress, std::shared_ptr<WriteLog> log) {
  if (auto ok = check_path(remote); !ok) return fail<std::uint64_t>(ok.error());
  struct stat st {};
  if (::stat(local.c_str(), &st) != 0) return fail<std::uint64_t>(local_error(errno));
  auto c = open();
  if (!c) return fail<std::uint64_t>(c.error());
  auto r = upload_on(*c, local, remote, static_cast<std::uint64_t>(st.st_size), 0, cancel, progress, log.get());
  if (r) {
    if (log) log->placed(remote);
    c->quit();
  }
  return r;
}

Result<std::uint64_t> FtpClient::download(const std::string& remote, const fs::path& local, CancelFlag cancel,
                                          ProgressFn progress, bool resume, std::shared_ptr<WriteLog> log) {
  if (auto ok = check_path(remote); !ok) return fail<std::uint64_t>(ok.error());
  auto c = open();
  if (!c) return fail<std::uint64_t>(c.error());
  auto size = size_on(*c, remote);
  if (!size) return fail<std::uint64_t>(size.error());
  auto r = download_on(*c, remote, local, size->value_or(0), 0, cancel, progress, *size, resume, log);
  if (r) c->quit();
  return r;
}

Result<std::uint64_t> FtpClient::upload_dir(const fs::path& local, const std::string& remote, CancelFlag cancel,
                                            ProgressFn progress, bool resume, std::shared_ptr<WriteLog> log) {
  if (auto ok = check_path(remote); !ok) return fail<std::uint64_t>(ok.error());
  struct File {
    fs::path local;
    std::string remote;
    std::uint64_t size;
  };
  std::vector<std::string> folders;
  std::vector<File> files;
  std::vector<fs::path> left_out;
  std::vector<std::pair<fs::path, std::string>> stack{{local, remote}};
  while (!stack.empty()) {
    auto [dir, rdir] = std::move(stack.back());
    stack.pop_back();
    folders.push_back(rdir);
    std::error_code ec;
    std::vector<fs::directory_entry> items;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) items.push_back(*it);
    if (ec) return fail<std::uint64_t>(local_error(ec.value()));
    std::sort(items.begin(), items.end());
    for (const auto& item : items) {
      auto type = item.symlink_status(ec).type();
      if (ec) return fail<std::uint64_t>(local_error(ec.value()));
      std::string child = join(rdir, item.path().filename().string());
      if ((type == fs::file_type::directory || type == fs::file_type::regular) && !check_path(child)) {
        left_out.push_back(item.path());
        continue;
      }
      if (type == fs::file_type::directory) {
        stack.emplace_back(item.path(), std::move(child));
      } else if (type == fs::file_type::regular) {
        auto size = item.file_size(ec);
        if (ec) return fail<std::uint64_t>(local_error(ec.value()));
        files.push_back({item.path(), std::move(child), size});
      }
    }
  }
  std::uint64_t total = 0;
  for (const File& f : files) total += f.size;
  for (const std::string& f : folders) {
    if (mkdir(f)) continue;
    // One that exists already is fine, as long as it is a folder.
    auto file = ctl<bool>([&](Conn& c) -> Result<bool> {
      auto dir = folder_on(c, f);
      if (!dir) return fail<bool>(dir.error());
      if (*dir) return false;
      return exists_on(c, f);
    });
    if (file && *file) return fail<std::uint64_t>(file_in_way(f));
  }
  auto c = open();
  if (!c) return fail<std::uint64_t>(c.error());
  std::uint64_t done = 0;
  for (const File& f : files) {
    // A stopped job starts no further file.
    if (cancel && cancel->load()) return fail<std::uint64_t>(FtpErr::cancelled());
    // A file an earlier attempt of this job put in place is not sent again while it is what the job
    // read then and the server's copy still has its size.
    struct stat now {};
    bool same = log && ::lstat(f.local.c_str(), &now) == 0 && log->same_source(f.remote, FileSeen::of(now));
    if (resume && same && log->was_placed(f.remote)) {
      auto size = size_on(*c, f.remote);
      if (!size) return fail<std::uint64_t>(size.error());
      if (*size == f.size) {
        done += f.size;
        if (progress) progress(done, std::max(total, done));
        continue;
      }
    }
    auto r = upload_on(*c, f.local, f.remote, total, done, cancel, progress, log.get());
    if (!r) return r;
    if (log) log->placed(f.remote);
    done += *r;
  }
  c->quit();
  if (!left_out.empty()) return fail<std::uint64_t>(FtpErr::message(left_out_text(left_out)));
  return done;
}

Result<std::uint64_t> FtpClient::download_dir(const std::string& remote, const fs::path& local, CancelFlag cancel,
                                              ProgressFn progress, std::shared_ptr<WriteLog> log) {
  if (auto ok = check_path(remote); !ok) return fail<std::uint64_t>(ok.error());
  struct File {
    std::string remote;
    fs::path local;
    std::uint64_t size;
  };
  std::vector<File> files;
  struct Folder {
    std::string remote;
    fs::path local;
    std::size_t depth;
  };
  std::vector<Folder> stack{{remote, local, 0}};
  std::size_t seen = 0;
  while (!stack.empty()) {
    auto [rdir, dir, depth] = std::move(stack.back());
    stack.pop_back();
    if (auto made = make_folder_below(local, dir); !made) return fail<std::uint64_t>(FtpErr::message(made.error()));
    auto entries = ctl<std::vector<Entry>>([&](Conn& c) { return walk_list_on(c, rdir); });
    if (!entries) return fail<std::uint64_t>(entries.error());
    seen += entries->size();
    if (seen > MAX_TREE_ENTRIES)
      return fail<std::uint64_t>(FtpErr::message("the folder holds more than " + std::to_string(MAX_TREE_ENTRIES) +
                                                 " entries; download its parts one at a time"));
    for (const Entry& e : *entries) {
      if (!inside_name(e.name)) continue;
      if (e.kind == "dir") {
        if (depth + 1 > MAX_TREE_DEPTH)
          return fail<std::uint64_t>(FtpErr::message("the folder is nested more than " +
                                                     std::to_string(MAX_TREE_DEPTH) + " levels deep"));
        stack.push_back({join(rdir, e.name), dir / e.name, depth + 1});
      } else if (e.kind == "file")
        files.push_back({join(rdir, e.name), dir / e.name, e.size});
    }
  }
  std::uint64_t total = 0;
  for (const File& f : files) total += f.size;
  auto c = open();
  if (!c) return fail<std::uint64_t>(c.error());
  std::uint64_t done = 0;
  for (const File& f : files) {
    auto size = size_on(*c, f.remote);
    if (!size) return fail<std::uint64_t>(size.error());
    auto r = download_on(*c, f.remote, f.local, total, done, cancel, progress, *size, false, log);
    if (!r) return r;
    done += *r;
  }
  c->quit();
  return done;
}

}  // namespace zd::ftp
