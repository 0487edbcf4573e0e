// File contents between this computer and the server: single files with many requests in flight,
// the ".part" convention and resumption for downloads, and whole folder trees both ways.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <tuple>

#include "base/unicode.h"
#include "rt/sync.h"
#include "ssh/sftp_client.h"

namespace zd::ssh {

using namespace sftp;
namespace fs = std::filesystem;

namespace {

// Bytes of one file's requests in flight at once, and a cap on their number: enough to keep a
// loopback or LAN link busy while the server answers one request after another.
constexpr std::size_t IN_FLIGHT_BYTES = 8 * 1024 * 1024;
constexpr std::size_t MAX_REQUESTS = 64;

std::size_t depth_for(std::size_t chunk, std::size_t bytes = IN_FLIGHT_BYTES) {
  return std::clamp<std::size_t>(bytes / chunk, 2, MAX_REQUESTS);
}

// Files a folder upload has under way at once; they share the bytes one file may have in flight.
constexpr std::size_t FILES_AT_ONCE = 16;

// Runs `n` copies of `body` at once on one strand, so that they share the caller's state without
// locks, and returns when every copy has ended. An exception of a copy is rethrown here.
rt::Task<void> together(std::size_t n, std::function<rt::Task<void>()>& body) {
  if (n == 0) co_return;
  auto strand = asio::make_strand(rt::io());
  auto all_done = std::make_shared<rt::Signal>();
  struct Tally {
    std::mutex m;
    std::size_t left;
    std::exception_ptr error;
  };
  auto tally = std::make_shared<Tally>();
  tally->left = n;
  for (std::size_t i = 0; i < n; ++i) {
    auto ended = [all_done, tally](std::exception_ptr e) {
      bool last;
      {
        std::lock_guard l(tally->m);
        if (e && !tally->error) tally->error = e;
        last = --tally->left == 0;
      }
      if (last) all_done->fire();
    };
    asio::co_spawn(strand, body(), std::move(ended));
  }
  co_await rt::Signal::wait(all_done);
  if (tally->error) std::rethrow_exception(tally->error);
}

SshError said(std::string sentence) { return SshError::said(std::move(sentence)); }

template <class T>
std::expected<T, SshError> fail(SshError e) {
  return std::unexpected(std::move(e));
}

void report(ProgressFn& progress, std::uint64_t done, std::uint64_t total) {
  if (progress) progress(done, std::max(total, done));
}

bool cancelled(const CancelFlag& c) { return c && c->load(); }

// A status answer to a write (a full disk, a quota, a file too large for the server): the server's
// word alone ("Failure") would not say what failed, nor where.
SshError write_refused(const std::string& remote, const SshError& answer) {
  return SshError::said("the server refused to write " + unicode::lossy(remote) + ": " + answer.detail());
}

SshError folder_in_way(const std::string& path) { return said(folder_in_way_text(unicode::lossy(path))); }
SshError file_in_way(const std::string& path) { return said(file_in_way_text(unicode::lossy(path))); }

class LocalFile {
 public:
  explicit LocalFile(int fd) : fd_(fd) {}
  ~LocalFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  LocalFile(const LocalFile&) = delete;
  LocalFile& operator=(const LocalFile&) = delete;
  int get() const { return fd_; }
  // Closes now; the error of the close, if any.
  int close() {
    int rc = ::close(std::exchange(fd_, -1));
    return rc == 0 ? 0 : errno;
  }

 private:
  int fd_;
};

// 0, or the error of writing all of `data`.
int write_all(int fd, ByteView data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    data = data.subspan(static_cast<std::size_t>(n));
  }
  return 0;
}

// What a status or data answer to READ says.
struct ReadAnswer {
  bool eof = false;
  ByteView data;
  std::optional<SshError> error;
};

ReadAnswer read_answer(const Bytes& body, std::uint32_t asked) {
  Reader r(body);
  auto type = r.u8();
  r.u32();
  ReadAnswer out;
  if (type == FXP_STATUS) {
    auto code = r.u32();
    if (code == FX_EOF) {
      out.eof = true;
    } else {
      auto msg = r.str();
      out.error = code ? status_error(*code, msg.value_or("")) : se("the server sent an unexpected SFTP answer");
    }
    return out;
  }
  auto d = type == FXP_DATA ? r.view() : std::nullopt;
  if (!d || d->size() > asked) {
    out.error = se("the server sent an unexpected SFTP answer");
    return out;
  }
  // An empty block would be asked for again and again; it can only mean the end.
  if (d->empty()) out.eof = true;
  out.data = *d;
  return out;
}

std::optional<SshError> ok_answer(const std::expected<Bytes, SshError>& a) {
  if (!a) return a.error();
  Reader r(*a);
  auto type = r.u8();
  r.u32();
  auto code = r.u32();
  if (type != FXP_STATUS || !code) return se("the server sent an unexpected SFTP answer");
  if (*code == FX_OK) return std::nullopt;
  auto msg = r.str();
  return status_error(*code, msg.value_or(""));
}

// Whether the `len` bytes before `end` of the file open as `handle` are those of the local file
// `fd`. Only the file the job wrote holds them: a link or another name put in its place since
// would have to be a copy of what the job sent. A read the server does not answer tells neither.
enum class Before { Same, Differ, Unknown };
rt::Task<Before> same_bytes_before(SftpClient& sftp, const std::string& handle, int fd, std::uint64_t end,
                                   std::size_t len, std::optional<SshError>* why = nullptr) {
  std::vector<std::uint8_t> here(len);
  std::size_t got = 0;
  while (got < len) {
    ssize_t n = ::pread(fd, here.data() + got, len - got, static_cast<off_t>(end - len + got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) co_return Before::Differ;
    got += static_cast<std::size_t>(n);
  }
  std::size_t at = 0;
  while (at < len) {
    auto want = static_cast<std::uint32_t>(std::min(len - at, sftp.read_chunk()));
    std::uint32_t id = sftp.next_id();
    auto a = co_await sftp.wait(
        sftp.send(Writer(FXP_READ).u32(id).str(handle).u64(end - len + at).u32(want).finish(), id));
    if (!a) {
      if (why) *why = a.error();
      co_return Before::Unknown;
    }
    ReadAnswer ra = read_answer(*a, want);
    if (ra.error && !ra.error->status()) {
      if (why) *why = *ra.error;
      co_return Before::Unknown;
    }
    if (ra.error || ra.eof || !std::equal(ra.data.begin(), ra.data.end(), here.begin() + static_cast<std::ptrdiff_t>(at)))
      co_return Before::Differ;
    at += ra.data.size();
  }
  co_return Before::Same;
}

// An upload's partial file of an earlier attempt that the server would not say anything of: it is
// kept on record, for the next attempt to continue or remove.
SshError part_unknown(const std::string& part, const SshError& e) {
  return SshError::said("The partial file of the last attempt, " + unicode::lossy(part) +
                        ", could not be looked at (" + reason_in_sentence(e) +
                        "), so it is kept: press Resume once the server answers to go on from it, or Cancel to "
                        "remove it.");
}

}  // namespace

SftpClient::Result<void> SftpClient::download(std::string remote, fs::path local, std::uint64_t limit,
                                              std::uint64_t total, std::uint64_t& done, ProgressFn& progress,
                                              CancelFlag cancel, TransferFlags flags,
                                              std::vector<Pending>* closes, std::shared_ptr<WriteLog> log) {
  auto handle = co_await open(remote, FXF_READ);
  if (!handle) co_return fail<void>(handle.error());
  // Only a partial file this job wrote is continued, only while it is its own still, and only from
  // the remote file it was begun from, as the open handle tells.
  const std::string key = local.string();
  // What the open file is said to be: fstat of a handle the server cannot answer is no
  // failure, only less that can be checked.
  auto look = [](const std::expected<Attrs, SshError>& st) {
    RemoteLook out;
    if (!st) return out;
    out.size = st->size;
    if (st->mtime) out.mtime = static_cast<std::int64_t>(*st->mtime);
    return out;
  };
  const RemoteLook before = look(co_await fstat_attrs(*handle));
  std::optional<RemoteSeen> now;
  if (before.size && before.mtime) now = RemoteSeen{*before.size, *before.mtime};
  if (auto stale = stale_download(local, log.get(), flags.resume, now, unicode::lossy(remote))) {
    co_await close_handle(*handle);
    co_return fail<void>(said(*stale));
  }
  auto made = local_part_for(local, log.get(), [&](std::uint64_t size) { return flags.resume && size <= limit; });
  if (!made) {
    SshError e = se_errno(made.error());
    co_await close_handle(*handle);
    co_return fail<void>(e);
  }
  if (made->size == 0 && now && log) log->began(key, *now);
  const fs::path part = made->path;
  const std::optional<FileId> part_file = made->file;
  const std::uint64_t offset = made->size;
  int fd = made->fd;
  LocalFile file(fd);
  // What the server has where the partial file ends must be what arrived there: a size and a time
  // in whole seconds let through a file rewritten as quickly, or a server that reports them wrong.
  Before continues = Before::Same;
  std::optional<SshError> unanswered;
  if (offset > 0)
    continues = co_await same_bytes_before(*this, *handle, fd, offset,
                                           static_cast<std::size_t>(std::min<std::uint64_t>(offset, read_chunk())),
                                           &unanswered);
  if (continues == Before::Unknown) {
    // Nothing learnt: the partial file stays for the next attempt.
    file.close();
    co_await close_handle(*handle);
    co_return fail<void>(*unanswered);
  }
  if (continues == Before::Differ) {
    file.close();
    drop_part(log.get(), key, part, part_file);
    co_await close_handle(*handle);
    co_return fail<void>(said(changed_on_server_text(unicode::lossy(remote))));
  }
  std::uint64_t reached = offset;
  done += offset;
  report(progress, done, total);

  // Requests in offset order. The file is expected to end at `limit`: blocks up to there, then
  // one read at the end that should answer EOF; data there means the file grew, and reading goes
  // on without a bound. A short answer is followed by a read of the rest, before anything later.
  struct Req {
    std::uint64_t off;
    std::uint32_t len;
    Pending p;
  };
  std::deque<Req> q;
  const std::size_t chunk = read_chunk();
  const std::size_t depth = depth_for(chunk);
  std::uint64_t next = offset;
  bool unbounded = false, probe_sent = false;
  auto ask_read = [&](std::uint64_t off, std::uint32_t len) {
    std::uint32_t id = next_id();
    return Req{off, len, send(Writer(FXP_READ).u32(id).str(*handle).u64(off).u32(len).finish(), id)};
  };
  auto fill = [&] {
    while (q.size() < depth) {
      std::uint32_t len = static_cast<std::uint32_t>(chunk);
      if (!unbounded && next >= limit) {
        if (probe_sent) break;
        probe_sent = true;
      } else if (!unbounded) {
        len = static_cast<std::uint32_t>(std::min<std::uint64_t>(chunk, limit - next));
      }
      q.push_back(ask_read(next, len));
      next += len;
    }
  };

  enum class End { Done, Cancelled, ReadFailed, WriteFailed, Changed, Short } end = End::Done;
  std::optional<SshError> error;
  fill();
  while (!q.empty()) {
    if (cancelled(cancel)) {
      end = End::Cancelled;
      break;
    }
    Req head = std::move(q.front());
    q.pop_front();
    auto a = co_await wait(head.p);
    if (!a) {
      end = End::ReadFailed;
      error = a.error();
      break;
    }
    ReadAnswer ra = read_answer(*a, head.len);
    if (ra.error) {
      end = End::ReadFailed;
      error = ra.error;
      break;
    }
    if (ra.eof) break;
    if (!unbounded && head.off >= limit) unbounded = true;
    if (ra.data.size() < head.len)
      q.push_front(
          ask_read(head.off + ra.data.size(), static_cast<std::uint32_t>(head.len - ra.data.size())));
    if (int err = write_all(file.get(), ra.data)) {
      end = End::WriteFailed;
      error = se_errno(err);
      break;
    }
    reached += ra.data.size();
    done += ra.data.size();
    report(progress, done, total);
    fill();
  }
  // Every request sent is answered before the handle goes, so none is left behind.
  for (auto& r : q) co_await wait(r.p);
  q.clear();
  // What came down is one version of the remote file only while the server still describes it as
  // it did before the first read: one written meanwhile gave some blocks of each.
  // Whatever of size and time the server gives is asked again, and the bytes must be as many as
  // the file held.
  if (end == End::Done && (before.size || before.mtime)) {
    switch (fetched(reached, before, look(co_await fstat_attrs(*handle)))) {
      case Fetched::Changed:
        end = End::Changed;
        error = said(changed_while_fetched_text(unicode::lossy(remote)));
        break;
      case Fetched::Short:
        end = End::Short;
        error = said(ended_short_text(reached, *before.size));
        break;
      case Fetched::Whole: break;
    }
  }
  if (end == End::Done && log)
    if (auto note = unseen_change_note(before, reached)) log->note(*note);
  // Closing a file that was only read cannot lose data; its answer is not needed to go on.
  if (closes) {
    std::uint32_t id = next_id();
    closes->push_back(send(Writer(FXP_CLOSE).u32(id).str(*handle).finish(), id));
  } else {
    co_await close_handle(*handle);
  }

  if (log) log->wrote(key, reached, reached);
  switch (end) {
    case End::Cancelled:
    case End::ReadFailed: {
      file.close();
      if (!flags.keep_partial) drop_part(log.get(), key, part, part_file);
      co_return fail<void>(end == End::Cancelled ? SshError::cancelled() : *error);
    }
    case End::WriteFailed:
    case End::Short:
      co_return fail<void>(*error);
    case End::Changed:
      // Bytes of two versions: nothing of it is worth continuing.
      file.close();
      drop_part(log.get(), key, part, part_file);
      co_return fail<void>(*error);
    case End::Done:
      break;
  }
  if (int err = file.close()) co_return fail<void>(se_errno(err));
  if (auto placed = place_own_part(part, part_file, local, true); !placed)
    co_return fail<void>(placed.error() == NOT_OWN ? said(download_taken_text(unicode::lossy(part.string())))
                                                   : se_errno(placed.error()));
  if (log) log->settled(key);
  std::expected<void, SshError> ok;
  co_return ok;
}

SftpClient::Result<void> SftpClient::upload(fs::path local, std::string remote, std::uint64_t limit,
                                            std::uint64_t total, std::uint64_t& done, ProgressFn& progress,
                                            CancelFlag cancel, TransferFlags flags,
                                            std::shared_ptr<WriteLog> log) {
  auto r = co_await upload_within(std::move(local), std::move(remote), limit, total, done, progress,
                                  std::move(cancel), flags, std::move(log), IN_FLIGHT_BYTES);
  co_return r;
}

SftpClient::Result<void> SftpClient::upload_within(fs::path local, std::string remote, std::uint64_t limit,
                                                   std::uint64_t total, std::uint64_t& done,
                                                   ProgressFn& progress, CancelFlag cancel, TransferFlags flags,
                                                   std::shared_ptr<WriteLog> log, std::size_t in_flight) {
  const fs::path local_path = local;
  int fd = ::open(local.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) co_return fail<void>(se_errno(errno));
  LocalFile file(fd);
  struct stat seen {};
  if (::fstat(file.get(), &seen) != 0) co_return fail<void>(se_errno(errno));
  // Through a link the file it names is replaced, as a write through the link would change it;
  // renaming over the link would put a plain file in its place.
  // What the name holds now also tells what the finished file replaces (none: nothing to replace).
  std::string target = remote;
  std::optional<Attrs> old;
  bool old_known = true;
  if (auto settled = co_await settle_asides(remote, log); !settled) co_return fail<void>(settled.error());
  auto l = co_await lstat_attrs(remote);
  // Only the server's word that nothing is there lets the upload take the name as free.
  if (!l && !no_such_file(l.error()) && !l.error().status()) co_return fail<void>(l.error());
  if (l && l->type() == TYPE_LINK) {
    old_known = false;
    if (auto real = co_await canonicalize(remote)) target = *real;
    if (target != remote)
      if (auto settled = co_await settle_asides(target, log); !settled) co_return fail<void>(settled.error());
    if (auto st = co_await stat_attrs(target); st && st->is_dir()) co_return fail<void>(folder_in_way(remote));
  } else if (l) {
    // Refused before a byte moves; looked at again when the file is put in place.
    if (l->is_dir()) co_return fail<void>(folder_in_way(remote));
    old = *l;
  }
  const bool same = !log || log->same_source(remote, FileSeen::of(seen));
  // No partial file is made for a job already stopped.
  if (cancelled(cancel)) co_return fail<void>(SshError::cancelled());
  auto opened = co_await upload_part(remote, target, limit, flags.resume, same, file.get(), log);
  if (!opened) co_return fail<void>(opened.error());
  const std::string part = opened->path;
  const std::string* handle = &opened->handle;
  const std::uint64_t offset = opened->offset;
  if (offset > 0 && ::lseek(file.get(), static_cast<off_t>(offset), SEEK_SET) < 0) {
    SshError e = se_errno(errno);
    co_await close_handle(*handle);
    co_return fail<void>(e);
  }
  done += offset;
  report(progress, done, total);

  struct Req {
    std::size_t len;
    Pending p;
  };
  std::deque<Req> q;
  const std::size_t chunk = write_chunk();
  const std::size_t depth = depth_for(chunk, in_flight);
  // A small file needs no block-sized buffer; one that grew meanwhile is read in more steps.
  std::vector<std::uint8_t> buf(
      static_cast<std::size_t>(std::min<std::uint64_t>(chunk, std::max<std::uint64_t>(limit - std::min(limit, offset), 4096))));
  enum class End { Done, Cancelled, LocalFailed, WriteFailed, Changed } end = End::Done;
  std::optional<SshError> error;
  std::uint64_t off = offset;
  // A copy for the lambda, as below for the other one: g++ 12 may show it the moved-from parameter.
  const std::string where = remote;
  // The start of the partial file known to be written: up to the first write refused.
  std::uint64_t sure = offset;
  bool gap = false;
  auto settle_head = [&](const std::expected<Bytes, SshError>& a, std::size_t len) {
    if (auto e = ok_answer(a)) {
      gap = true;
      if (!error) {
        error = a ? write_refused(where, *e) : *e;
        end = End::WriteFailed;
      }
      return;
    }
    if (!gap) sure += len;
    if (end != End::Done) return;
    done += len;
    report(progress, done, total);
  };
  for (;;) {
    if (cancelled(cancel)) {
      end = End::Cancelled;
      break;
    }
    ssize_t n = ::read(file.get(), buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      end = End::LocalFailed;
      error = se_errno(errno);
      break;
    }
    if (n == 0) {
      // What was read is one version of the file only while it is still the file opened.
      if (!unchanged(file.get(), local_path, seen)) {
        end = End::Changed;
        error = said(changed_while_sent_text(unicode::lossy(local_path.string())));
      }
      break;
    }
    std::uint32_t id = next_id();
    auto len = static_cast<std::size_t>(n);
    q.push_back(
        {len, send(Writer(FXP_WRITE).u32(id).str(*handle).u64(off).bytes(ByteView(buf.data(), len)).finish(),
                   id)});
    off += len;
    while (q.size() >= depth && end == End::Done) {
      Req head = std::move(q.front());
      q.pop_front();
      auto a = co_await wait(head.p);
      settle_head(a, head.len);
    }
    if (end != End::Done) break;
  }
  // The server answers in order: the close goes out now, behind the last writes, not after them.
  std::uint32_t close_id = next_id();
  Pending close_p = send(Writer(FXP_CLOSE).u32(close_id).str(*handle).finish(), close_id);
  while (!q.empty()) {
    Req head = std::move(q.front());
    q.pop_front();
    auto a = co_await wait(head.p);
    settle_head(a, head.len);
  }
  auto close_a = co_await wait(close_p);
  std::optional<SshError> closed = ok_answer(close_a);
  if (closed && close_a) closed = write_refused(remote, *closed);
  // Copies for the lambda: g++ 12 lets a lambda in a coroutine reach a parameter as the caller
  // passed it (perhaps moved from), not the coroutine's own copy.
  const bool keep = flags.keep_partial;
  const std::shared_ptr<WriteLog> wlog = log;
  const std::string key = remote;
  if (wlog) wlog->wrote(key, off, sure);
  auto drop_part = [&]() -> rt::Task<void> {
    if (keep) co_return;
    auto removed = co_await remove_part(part);
    if (removed && wlog) wlog->settled(key);
  };
  switch (end) {
    case End::Cancelled:
      co_await drop_part();
      co_return fail<void>(SshError::cancelled());
    case End::LocalFailed:
    case End::WriteFailed:
      co_await drop_part();
      co_return fail<void>(*error);
    case End::Changed:
      // Bytes of two versions: nothing of it is worth continuing.
      if (auto removed = co_await remove_part(part); removed && wlog) wlog->settled(key);
      co_return fail<void>(*error);
    case End::Done:
      break;
  }
  if (closed) co_return fail<void>(*closed);
  // Only the file written goes in place: a link or another file put at the partial name meanwhile
  // would land at the target instead.
  auto at_part = co_await lstat_attrs(part);
  if (!at_part && !no_such_file(at_part.error())) co_return fail<void>(part_unknown(part, at_part.error()));
  if (!at_part || (at_part->permissions && at_part->type() != TYPE_FILE) || (at_part->size && *at_part->size != off)) {
    if (wlog) wlog->settled(key);
    co_return fail<void>(said(unicode::lossy(part) + " was replaced while the upload ran, so nothing was put in "
                                                   "place: send it again"));
  }
  // Whole now: what proves, should no answer come, that it took the target's place.
  if (wlog) wlog->whole(key, off);
  const CancelFlag stop = cancel;
  std::expected<void, SshError> placed;
  if (old_known)
    placed = co_await replace_seen(part, target, old, wlog, std::nullopt, stop);
  // Looked at again: without a link in the way, a file may have come meanwhile.
  if (!old_known || (!placed && !old && placed.error().status())) {
    // Named, not a temporary of the co_await expression: g++ 12 may destroy those twice.
    std::optional<std::string> link = target != key ? std::optional(key) : std::nullopt;
    placed = co_await replace_with(part, target, wlog, link, stop);
  }
  if (!placed) {
    // Only a step that went unanswered may have put it in place; otherwise the partial file's size
    // must not later pass for the upload found there.
    if (wlog && placed.error() != said(maybe_placed_text(unicode::lossy(target)))) wlog->not_placed(key);
    // Nothing a later attempt could continue: the name stays taken until someone clears it.
    if (placed.error() == folder_in_way(target)) {
      if (auto removed = co_await remove_part(part); removed && wlog) wlog->settled(key);
    } else if (placed.error().status()) {
      co_await drop_part();
    }
    // Otherwise a step went unanswered: nothing more is sent, and the partial file stays on record.
    co_return fail<void>(placed.error());
  }
  if (log) log->placed(remote);
  std::expected<void, SshError> ok;
  co_return ok;
}

SftpClient::Result<bool> SftpClient::remove_part(std::string path) {
  // SFTP removes by name only: what is looked at can still be swapped before the removal.
  auto seen = co_await lstat_attrs(path);
  if (!seen) co_return fail<bool>(seen.error());
  std::expected<bool, SshError> out = seen->type() == TYPE_FILE;
  if (*out)
    if (auto r = co_await remove_file(path); !r) co_return fail<bool>(r.error());
  co_return out;
}

SftpClient::Result<SftpClient::PartFile> SftpClient::upload_part(std::string key, std::string target,
                                                                 std::uint64_t limit, bool resume, bool same,
                                                                 int source, std::shared_ptr<WriteLog> log) {
  if (auto prior = log ? log->part(key) : std::nullopt) {
    // Forgotten only on proof: the server says nothing is there, or it was removed, or it is no
    // longer a plain file (someone else's now, left as it is). Any other answer, or none, keeps it
    // on record and fails this attempt.
    auto seen = co_await lstat_attrs(prior->path);
    if (!seen && !no_such_file(seen.error())) co_return fail<PartFile>(part_unknown(prior->path, seen.error()));
    // Still the job's own only while a plain file no longer than its writes reached.
    bool ours = seen && seen->type() == TYPE_FILE && seen->size && *seen->size <= prior->reached;
    // One no attempt ever said how far it wrote (its process was killed, or its creation was never
    // answered) is removed while a plain file, whatever its size.
    bool plain = ours || (seen && seen->type() == TYPE_FILE && prior->reached == 0);
    const std::uint64_t offset = ours ? std::min({*seen->size, prior->sure, limit}) : 0;
    if (ours && resume && same && offset > 0) {
      auto handle = co_await open(prior->path, FXF_READ | FXF_WRITE);
      if (!handle && !handle.error().status()) co_return fail<PartFile>(part_unknown(prior->path, handle.error()));
      if (handle) {
        // The file opened is the one looked at, not one a link put in its place meanwhile: SFTP
        // cannot open without following a link, nor tell one file from another by number, so the
        // file must hold what the job wrote last (a name swapped in with the same size and time
        // does not).
        auto now = co_await fstat_attrs(*handle);
        std::optional<SshError> unanswered;
        if (!now && !now.error().status()) unanswered = now.error();
        bool same_file = now && now->type() == TYPE_FILE && now->size == seen->size && now->mtime == seen->mtime &&
                         now->uid == seen->uid;
        if (same_file) {
          auto before = co_await same_bytes_before(*this, *handle, source, offset,
                                                   static_cast<std::size_t>(std::min<std::uint64_t>(offset, write_chunk())),
                                                   &unanswered);
          same_file = before == Before::Same;
          if (before != Before::Unknown) unanswered.reset();
        }
        if (same_file) co_return PartFile{*handle, prior->path, offset};
        co_await close_handle(*handle);
        if (unanswered) co_return fail<PartFile>(part_unknown(prior->path, *unanswered));
        ours = false;
        plain = false;  // something else took its place meanwhile: left as it is
      }
    }
    if (plain) {
      auto removed = co_await remove_part(prior->path);
      if (!removed && !no_such_file(removed.error()))
        co_return fail<PartFile>(SshError::said(
            "The partial file of the last attempt, " + unicode::lossy(prior->path) + ", could not be removed (" +
            reason_in_sentence(removed.error()) + "), so it is kept: press Resume to try again, or Cancel to give the upload up."));
    }
    if (!seen && WriteLog::may_come(key, *prior)) {
      // Its create may still be carried out: the name is watched, and this attempt writes another.
      log->watch(key);
      log->note(create_pending_text(unicode::lossy(prior->path)));
    } else {
      log->settled(key);
    }
  }
  // Created here or not at all: a name taken by anything (a link, a file of the user's) is refused.
  // Listed first, so that a process that ends before it hears back leaves the name on record.
  // A job given up meanwhile (a quit gives up running ones) lists nothing more: nothing is made.
  std::string part = upload_part_path(target, partial_tag());
  if (log && !log->add(key, part, target != key ? std::optional(target) : std::nullopt))
    co_return fail<PartFile>(SshError::cancelled());
  auto handle = co_await open(part, FXF_WRITE | FXF_CREAT | FXF_EXCL);
  if (!handle) {
    // Only the server's answer says nothing was made: a request it never answered may still be
    // carried out (a frozen server thaws), and the name stays on record until it is seen gone.
    if (log && handle.error().status()) log->settled(key);
    co_return fail<PartFile>(handle.error());
  }
  co_return PartFile{*handle, part, 0};
}

SftpClient::Result<void> SftpClient::replace_with(std::string part, std::string target, std::shared_ptr<WriteLog> log,
                                                  std::optional<std::string> named, CancelFlag cancel) {
  auto found = co_await stat_attrs(target);
  // Nothing goes out behind a request the server did not answer.
  if (!found && !found.error().status()) co_return fail<void>(found.error());
  std::optional<Attrs> old;
  if (found) old = *found;
  auto r = co_await replace_seen(std::move(part), std::move(target), std::move(old), std::move(log), std::move(named),
                                 std::move(cancel));
  co_return r;
}

SftpClient::Result<void> SftpClient::replace_seen(std::string part, std::string target, std::optional<Attrs> old,
                                                  std::shared_ptr<WriteLog> log,
                                                  std::optional<std::string> named, CancelFlag cancel) {
  if (old && old->is_dir()) co_return fail<void>(folder_in_way(target));
  // A step the server did not answer may still be carried out once it answers again, and every
  // request behind it after that: nothing more is sent, and the person is told to look.
  auto unanswered = [](const std::expected<void, SshError>& r) { return !r && !r.error().status(); };
  const SshError maybe_placed = said(maybe_placed_text(unicode::lossy(target)));
  // A Cancel heard before the step that puts the upload in place goes out stops there: the target
  // keeps what it held. (A copy: g++ 12 may show a lambda the moved-from parameter.)
  const CancelFlag stop = cancel;
  // An edited script stays executable: the new file takes the old one's bits.
  if (old && old->permissions)
    if (auto r = co_await chmod(part, *old->permissions & 07777); unanswered(r)) co_return fail<void>(r.error());
  if (cancelled(stop)) co_return fail<void>(SshError::cancelled());
  // A server that offers posix-rename and then refuses it still gets the steps below.
  if (has_extension("posix-rename@openssh.com")) {
    auto moved = co_await posix_rename(part, target);
    if (moved) co_return moved;
    if (unanswered(moved)) co_return fail<void>(maybe_placed);
    if (cancelled(stop)) co_return fail<void>(SshError::cancelled());
  }
  if (!old) {
    auto moved = co_await rename(part, target);
    if (unanswered(moved)) co_return fail<void>(maybe_placed);
    co_return moved;
  }
  const std::string aside = upload_aside_path(target, partial_tag());
  // Only the file seen is moved aside: a folder that took its place meanwhile stays where it is.
  auto now = co_await lstat_attrs(target);
  if (!now && !now.error().status()) co_return fail<void>(now.error());
  if (now && now->is_dir()) co_return fail<void>(folder_in_way(target));
  if (cancelled(stop)) co_return fail<void>(SshError::cancelled());
  // On record, on disk, before it exists: should the answer never come, or the application end,
  // the next attempt or the next reach of the server puts it back or removes it. Without that
  // record nothing would name it, so it is not moved.
  if (log)
    if (auto on_record = log->aside(target, aside, named); !on_record) {
      log->settled(aside);
      co_return fail<void>(said(aside_unrecorded_text(unicode::lossy(target), on_record.error())));
    }
  auto moved = co_await rename(target, aside);
  if (unanswered(moved)) co_return fail<void>(said(aside_unanswered_text(unicode::lossy(target), unicode::lossy(aside))));
  if (!moved) {
    if (log) log->settled(aside);
    co_return moved;
  }
  // Made, as the server said: no later session's "no such file" there is a move still to come.
  if (log) log->moved(aside);
  // The upload is not sent to its place after a Cancel: the old file goes back.
  const bool stopped = cancelled(stop);
  if (!stopped) moved = co_await rename(part, target);
  if (unanswered(moved)) co_return fail<void>(maybe_placed);
  if (stopped || !moved) {
    auto back = co_await rename(aside, target);
    if (unanswered(back)) co_return fail<void>(said(aside_unanswered_text(unicode::lossy(target), unicode::lossy(aside))));
    if (back && log) log->settled(aside);
    if (stopped && back) co_return fail<void>(SshError::cancelled());
    // Still on record: a Cancel, or the next attempt, puts it back or says where it is.
    if (!back) co_return fail<void>(said(aside_stuck_text(unicode::lossy(target), unicode::lossy(aside), reason_in_sentence(back.error()))));
    co_return moved;
  }
  // The old file is no one's only copy any more: it goes, now or at the next reach of the server.
  if (log) log->superseded(aside);
  auto removed = co_await remove_file(aside);
  if (unanswered(removed)) {
    // The upload is in place, as the server said; the removal may still be carried out, and the
    // old file stays on record for the next reach either way.
    if (log) log->note(aside_unanswered_removal_text(unicode::lossy(target), unicode::lossy(aside)));
  } else if (!removed) {
    // Refused (a server that lets no one remove files): it stays on record, and the job says where.
    if (log) log->note(aside_refused_text(unicode::lossy(target), unicode::lossy(aside), reason_in_sentence(removed.error())));
  } else if (log) {
    log->settled(aside);
  }
  std::expected<void, SshError> ok;
  co_return ok;
}

SftpClient::Result<SftpClient::Aside> SftpClient::settle_aside(std::string aside, std::string target,
                                                              std::optional<WriteLog::Part> upload, bool superseded) {
  auto seen = co_await lstat_attrs(aside);
  if (!seen) co_return fail<Aside>(seen.error());
  if (seen->type() != TYPE_FILE) co_return Aside::Left;
  auto there = co_await lstat_attrs(target);
  if (!there && !no_such_file(there.error())) co_return fail<Aside>(there.error());
  // A folder or a link that took the target's name is not the upload: the old file is the only copy.
  if (there && there->type() != TYPE_FILE && !superseded) co_return Aside::Kept;
  if (there || superseded) {
    // The user's earlier file may be the only copy: it goes only once the upload is seen in its
    // place (or was, when it took it), never for a file that came there otherwise.
    bool proven = superseded;
    if (!proven && upload && !upload->aside) {
      // What the upload's partial file held whole; records of earlier versions say it by what was
      // written, which an empty upload cannot show.
      std::optional<std::uint64_t> size = upload->whole;
      if (!size && upload->reached > 0 && upload->sure == upload->reached) size = upload->reached;
      if (size) {
        auto placed = co_await placed_as(upload->path, target, *size);
        if (!placed) co_return fail<Aside>(placed.error());
        proven = *placed;
      }
    }
    if (!proven) co_return Aside::Kept;
    if (auto r = co_await remove_file(aside); !r) co_return fail<Aside>(r.error());
    co_return Aside::Removed;
  }
  // While its name is free it goes back.
  if (auto r = co_await rename(aside, target); !r) co_return fail<Aside>(r.error());
  co_return Aside::PutBack;
}

SftpClient::Result<bool> SftpClient::placed_as(std::string part, std::string target, std::uint64_t size) {
  auto at_part = co_await lstat_attrs(part);
  if (at_part || !no_such_file(at_part.error())) {
    if (!at_part && !at_part.error().status()) co_return fail<bool>(at_part.error());
    co_return false;
  }
  auto there = co_await lstat_attrs(target);
  if (!there && !there.error().status()) co_return fail<bool>(there.error());
  co_return there && there->type() == TYPE_FILE && there->size == size;
}

SftpClient::Result<void> SftpClient::settle_asides(std::string target, std::shared_ptr<WriteLog> log) {
  if (log)
    for (const auto& [key, p] : log->parts_by_target()) {
      if (p.aside != target) continue;
      // Named, not a temporary of the co_await expression: g++ 12 may destroy those twice.
      std::optional<WriteLog::Part> upload = log->part_beside(target);
      auto r = co_await settle_aside(p.path, target, upload, p.superseded);
      if (r && *r == Aside::Kept) {
        // Named with the job until it is gone; never removed here, as it may be the only copy.
        log->moved(key);
        log->note(aside_kept_text(unicode::lossy(target), unicode::lossy(p.path)));
        continue;
      }
      // A server that will not remove an old file the upload replaced (it lets no one remove files)
      // keeps it on record, said with the job; it does not hold the upload up.
      if (!r && p.superseded && r.error().status() && !no_such_file(r.error())) {
        log->note(aside_refused_text(unicode::lossy(target), unicode::lossy(p.path), reason_in_sentence(r.error())));
        continue;
      }
      // A move aside whose answer no one heard may still be carried out: the name stays on record
      // until it holds something, and the upload goes on beside it.
      if (!r && no_such_file(r.error()) && WriteLog::may_come(key, p)) {
        log->note(aside_pending_text(unicode::lossy(target), unicode::lossy(p.path)));
        continue;
      }
      if (!r && !no_such_file(r.error()))
        co_return fail<void>(said("The file that was at " + unicode::lossy(target) + " was moved to " +
                                  unicode::lossy(p.path) + " while the last attempt put the upload in place, and "
                                  "could not be put back or removed (" + reason_in_sentence(r.error()) +
                                  "), so it is kept there: press Resume once the server answers."));
      log->settled(key);
    }
  std::expected<void, SshError> ok;
  co_return ok;
}

SftpClient::Result<std::uint64_t> SftpClient::download_tree(std::string remote, fs::path local,
                                                            ProgressFn& progress, CancelFlag cancel,
                                                            TransferFlags flags, std::shared_ptr<WriteLog> log) {
  struct File {
    std::string remote;
    fs::path local;
    std::uint64_t size;
  };
  struct Folder {
    std::string remote;
    fs::path local;
    std::size_t depth;
  };
  std::vector<Folder> stack{{remote, local, 0}};
  std::vector<fs::path> folders{local};
  std::vector<File> files;
  std::uint64_t total = 0;
  std::size_t seen = 0;
  static const std::string advice = "download its parts one at a time";
  while (!stack.empty()) {
    std::string rdir = std::move(stack.back().remote);
    fs::path ldir = std::move(stack.back().local);
    std::size_t depth = stack.back().depth;
    stack.pop_back();
    auto items = co_await read_dir(rdir, advice);
    if (!items) co_return fail<std::uint64_t>(items.error());
    seen += items->size();
    if (seen > MAX_TREE_ENTRIES)
      co_return fail<std::uint64_t>(
          said("the folder holds more than " + std::to_string(MAX_TREE_ENTRIES) + " entries; " + advice));
    for (auto& it : *items) {
      if (!safe_entry_name(it.name)) continue;
      fs::path lchild = ldir / it.name;
      std::string rchild = join(rdir, it.name);
      if (it.attrs.type() == TYPE_FILE) {
        std::uint64_t size = it.attrs.size.value_or(0);
        total += size;
        files.push_back({std::move(rchild), std::move(lchild), size});
      } else if (it.attrs.type() == TYPE_DIR) {
        if (depth + 1 > MAX_TREE_DEPTH)
          co_return fail<std::uint64_t>(
              said("the folder is nested more than " + std::to_string(MAX_TREE_DEPTH) + " levels deep"));
        folders.push_back(lchild);
        stack.push_back({std::move(rchild), std::move(lchild), depth + 1});
      }
    }
  }
  std::ranges::sort(files, [](const File& a, const File& b) {
    return std::tie(a.remote, a.local, a.size) < std::tie(b.remote, b.local, b.size);
  });
  for (auto& f : folders)
    if (auto made = make_folder_below(local, f); !made) co_return fail<std::uint64_t>(said(made.error()));
  std::uint64_t done = 0;
  std::vector<Pending> closes;
  std::optional<SshError> failed;
  for (auto& f : files) {
    if (closes.size() >= MAX_REQUESTS) {
      for (auto& c : closes) co_await wait(c);
      closes.clear();
    }
    if (flags.resume) {
      struct stat st {};
      if (::lstat(f.local.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
          static_cast<std::uint64_t>(st.st_size) == f.size) {
        done += f.size;
        report(progress, done, total);
        continue;
      }
    }
    auto r = co_await download(f.remote, f.local, f.size, total, done, progress, cancel, flags, &closes, log);
    if (!r) {
      failed = r.error();
      break;
    }
  }
  for (auto& c : closes) co_await wait(c);
  if (failed) co_return fail<std::uint64_t>(*failed);
  co_return done;
}

SftpClient::Result<std::uint64_t> SftpClient::upload_tree(fs::path local, std::string remote,
                                                          ProgressFn& progress, CancelFlag cancel,
                                                          TransferFlags flags,
                                                          std::shared_ptr<WriteLog> log) {
  struct File {
    fs::path local;
    std::string remote;
    std::uint64_t size;
  };
  auto strip = [](std::string s) {
    while (!s.empty() && s.back() == '/') s.pop_back();
    return s;
  };
  std::vector<std::pair<fs::path, std::string>> stack{{local, remote}};
  std::vector<std::string> folders{remote};
  std::vector<File> files;
  std::uint64_t total = 0;
  while (!stack.empty()) {
    fs::path ldir = std::move(stack.back().first);
    std::string rdir = std::move(stack.back().second);
    stack.pop_back();
    std::error_code ec;
    fs::directory_iterator it(ldir, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
      // SFTP names are bytes: a local name that is not UTF-8 arrives as it is, so two such names
      // never become one.
      std::string rchild = strip(rdir) + "/" + it->path().filename().string();
      auto type = it->symlink_status(ec).type();
      if (ec) break;
      if (type == fs::file_type::directory) {
        folders.push_back(rchild);
        stack.emplace_back(it->path(), std::move(rchild));
      } else if (type == fs::file_type::regular) {
        std::uint64_t size = fs::file_size(it->path(), ec);
        if (ec) break;
        total += size;
        files.push_back({it->path(), std::move(rchild), size});
      }
    }
    if (ec) co_return fail<std::uint64_t>(se_errno(ec.value()));
  }
  std::ranges::sort(files, [](const File& a, const File& b) {
    return std::tie(a.local, a.remote, a.size) < std::tie(b.local, b.remote, b.size);
  });
  for (auto& f : folders) {
    auto st = co_await stat_attrs(f);
    if (st && st->is_dir()) continue;
    if (st) co_return fail<std::uint64_t>(file_in_way(f));
    auto made = co_await mkdir(f);
    if (!made) co_return fail<std::uint64_t>(made.error());
  }
  // Several files at once, each with its own partial file, taken in order: a small file costs a few
  // round trips that would otherwise each wait on the last. After the first failure no further
  // file starts; the ones under way finish (a cancel stops them too).
  std::uint64_t done = 0;
  std::size_t next = 0;
  std::optional<SshError> failed;
  // Locals, not the parameters: g++ 12 lets a lambda in a coroutine reach a parameter as the
  // caller passed it (here moved from), not the coroutine's own copy.
  CancelFlag stop = cancel;
  std::shared_ptr<WriteLog> written = log;
  const TransferFlags how = flags;
  ProgressFn* report_to = &progress;
  std::function<rt::Task<void>()> worker = [&]() -> rt::Task<void> {
    while (!failed && next < files.size()) {
      // A stopped job starts no further file.
      if (cancelled(stop)) {
        failed = SshError::cancelled();
        break;
      }
      const File& f = files[next++];
      // A file an earlier attempt of this job put in place is not sent again while it is what the
      // job read then and the server's copy still has its size (as a resumed folder download skips
      // a complete file).
      struct stat now {};
      if (how.resume && written && ::lstat(f.local.c_str(), &now) == 0 &&
          written->same_source(f.remote, FileSeen::of(now)) && written->was_placed(f.remote)) {
        if (auto st = co_await stat_attrs(f.remote); st && st->type() == TYPE_FILE && st->size == f.size) {
          done += f.size;
          report(*report_to, done, total);
          continue;
        }
      }
      auto r = co_await upload_within(f.local, f.remote, f.size, total, done, *report_to, stop, how, written,
                                      IN_FLIGHT_BYTES / FILES_AT_ONCE);
      if (!r && !failed) failed = r.error();
    }
  };
  co_await together(std::min(FILES_AT_ONCE, files.size()), worker);
  if (failed) co_return fail<std::uint64_t>(*failed);
  co_return done;
}

}  // namespace zd::ssh
