#include "app/core/files.h"

#include <sys/stat.h>

#include <cerrno>
#include <exception>

#include "ftp/client.h"

namespace zd {

namespace fs = std::filesystem;
using ssh::SftpClient;

namespace {

template <class T>
std::expected<T, FErr> fail(const ssh::SshError& e) {
  return std::unexpected(FErr::from(e));
}

template <class T>
std::expected<T, FErr> pass(std::expected<T, ssh::SshError> r) {
  if (!r) return std::unexpected(FErr::from(r.error()));
  if constexpr (std::is_void_v<T>)
    return {};
  else
    return std::move(*r);
}

const Files::Sftp& sftp_of(const Files::Client& c) { return std::get<Files::Sftp>(c); }
const Files::Ftp* ftp_of(const Files::Client& c) { return std::get_if<Files::Ftp>(&c); }

// The FTP arm of every operation: the blocking client call on the blocking pool, awaited here, so no
// runtime worker ever waits on the network. A call that dies as a task becomes its message.
template <class T, class F>
rt::Task<std::expected<T, FErr>> blk(Files::Ftp client, F fn) {
  std::expected<T, FErr> out = std::unexpected(FErr::message("the FTP call did not finish"));
  try {
    // Named, not temporaries of the co_await expression: g++ 12 may destroy those twice.
    auto call = [client = std::move(client), fn = std::move(fn)]() mutable {
      auto r = fn(*client);
      ftp::release_thread_state();
      return r;
    };
    auto r = co_await rt::blocking(std::move(call));
    if (!r)
      out = std::unexpected(FErr::from(r.error()));
    else if constexpr (std::is_void_v<T>)
      out = {};
    else
      out = std::move(*r);
  } catch (const std::exception& e) {
    out = std::unexpected(FErr::message(e.what()));
  }
  co_return out;
}

}  // namespace

namespace files {
ssh::Entry entry(const ftp::Entry& e) {
  ssh::Entry out;
  out.name = e.name;
  out.kind = e.kind;
  out.size = e.size;
  if (e.mtime) out.mtime = *e.mtime;
  out.mode = e.mode;
  out.perms = e.perms;
  out.user = e.user;
  out.group = e.group;
  out.is_link = e.is_link;
  return out;
}
}  // namespace files

FErr FErr::from(const ftp::FtpErr& e) { return e.is_cancelled() ? cancelled() : message(e.text()); }

FErr FErr::from(const ssh::SshError& e) {
  return e.kind() == ssh::SshError::Kind::Cancelled ? cancelled() : message(e.text());
}

Files::Result<std::vector<ssh::Entry>> Files::list(std::string path) const {
  if (const auto* f = ftp_of(client_)) {
    auto run = [path](ftp::FtpClient& c) { return c.list(path); };
    auto r = co_await blk<std::vector<ftp::Entry>>(*f, std::move(run));
    if (!r) co_return std::unexpected(r.error());
    std::vector<ssh::Entry> out;
    out.reserve(r->size());
    for (const auto& e : *r) out.push_back(files::entry(e));
    co_return out;
  }
  auto r = co_await sftp_of(client_)->list(std::move(path));
  co_return pass(std::move(r));
}

Files::Result<std::string> Files::canonicalize(std::string path) const {
  if (const auto* f = ftp_of(client_)) {
    auto run = [path](ftp::FtpClient& c) { return c.canonicalize(path); };
    auto r = co_await blk<std::string>(*f, std::move(run));
    co_return r;
  }
  auto r = co_await sftp_of(client_)->canonicalize(std::move(path));
  co_return pass(std::move(r));
}

Files::Result<std::string> Files::home() const {
  if (const auto* f = ftp_of(client_)) {
    auto run = [](ftp::FtpClient& c) { return c.home(); };
    auto r = co_await blk<std::string>(*f, std::move(run));
    co_return r;
  }
  auto r = co_await sftp_of(client_)->home();
  co_return pass(std::move(r));
}

Files::Result<Files::Stat> Files::stat(std::string path) const {
  if (const auto* f = ftp_of(client_)) {
    auto run = [path](ftp::FtpClient& c) { return c.stat(path); };
    auto r = co_await blk<ftp::FtpClient::Stat>(*f, std::move(run));
    if (!r) co_return std::unexpected(r.error());
    Stat st{r->size, r->mtime};
    co_return st;
  }
  auto r = co_await sftp_of(client_)->stat(std::move(path));
  if (!r) co_return fail<Stat>(r.error());
  Stat st{r->size, r->mtime};
  co_return st;
}

Files::Result<bool> Files::exists(std::string path) const {
  if (const auto* f = ftp_of(client_)) {
    auto run = [path](ftp::FtpClient& c) { return c.exists(path); };
    auto r = co_await blk<bool>(*f, std::move(run));
    co_return r;
  }
  auto r = co_await sftp_of(client_)->lstat_attrs(std::move(path));
  // Only the server's word that nothing is there says so: no answer says nothing.
  if (!r && !ssh::sftp::no_such_file(r.error())) co_return fail<bool>(r.error());
  std::expected<bool, FErr> out = r.has_value();
  co_return out;
}

Files::Result<void> Files::chmod(std::string path, std::uint32_t mode) const {
  if (const auto* f = ftp_of(client_)) {
    auto run = [path, mode](ftp::FtpClient& c) { return c.chmod(path, mode); };
    auto r = co_await blk<void>(*f, std::move(run));
    co_return r;
  }
  auto r = co_await sftp_of(client_)->chmod(std::move(path), mode);
  co_return pass(std::move(r));
}

Files::Result<void> Files::mkdir(std::string path) const {
  if (const auto* f = ftp_of(client_)) {
    auto run = [path](ftp::FtpClient& c) { return c.mkdir(path); };
    auto r = co_await blk<void>(*f, std::move(run));
    co_return r;
  }
  auto r = co_await sftp_of(client_)->mkdir(std::move(path));
  co_return pass(std::move(r));
}

Files::Result<Files::PartFate> Files::remove_part(std::string path, std::optional<std::string> aside_of,
                                                 std::optional<WriteLog::Part> upload, bool superseded) const {
  std::expected<PartFate, FErr> out = PartFate::Left;
  if (const auto* f = ftp_of(client_)) {
    // No FTP upload moves a file aside: one named so is not the job's, and stays.
    if (aside_of) co_return out;
    auto run = [path](ftp::FtpClient& c) { return c.remove_part(path); };
    auto r = co_await blk<bool>(*f, std::move(run));
    if (!r)
      out = std::unexpected(r.error());
    else if (*r)
      out = PartFate::Removed;
    co_return out;
  }
  if (aside_of) {
    using Aside = ssh::SftpClient::Aside;
    auto r = co_await sftp_of(client_)->settle_aside(path, *aside_of, std::move(upload), superseded);
    if (!r) co_return fail<PartFate>(r.error());
    switch (*r) {
      case Aside::Left: out = PartFate::Left; break;
      case Aside::Removed: out = PartFate::Removed; break;
      case Aside::PutBack: out = PartFate::PutBack; break;
      case Aside::Kept: out = PartFate::Kept; break;
    }
    co_return out;
  }
  auto r = co_await sftp_of(client_)->remove_part(path);
  if (!r) co_return fail<PartFate>(r.error());
  if (*r) out = PartFate::Removed;
  co_return out;
}

Files::Result<bool> Files::placed_as(std::string part, std::string target, std::uint64_t size) const {
  if (const auto* f = ftp_of(client_)) {
    auto run = [part, target, size](ftp::FtpClient& c) { return c.placed_as(part, target, size); };
    auto r = co_await blk<bool>(*f, std::move(run));
    co_return r;
  }
  auto r = co_await sftp_of(client_)->placed_as(std::move(part), std::move(target), size);
  if (!r) co_return fail<bool>(r.error());
  // Copied out, not passed on whole: g++ 12 at -O3 takes the moved answer's flag for uninitialised.
  const bool placed = *r;
  co_return placed;
}

Files::Result<void> Files::rename(std::string from, std::string to) const {
  if (const auto* f = ftp_of(client_)) {
    auto run = [from, to](ftp::FtpClient& c) { return c.rename(from, to); };
    auto r = co_await blk<void>(*f, std::move(run));
    co_return r;
  }
  auto r = co_await sftp_of(client_)->rename(std::move(from), std::move(to));
  co_return pass(std::move(r));
}

Files::Result<void> Files::remove(std::string path, bool recursive) const {
  if (const auto* f = ftp_of(client_)) {
    auto run = [path, recursive](ftp::FtpClient& c) { return c.remove(path, recursive); };
    auto r = co_await blk<void>(*f, std::move(run));
    co_return r;
  }
  const auto& c = sftp_of(client_);
  auto st = co_await c->lstat_attrs(path);
  if (!st) co_return fail<void>(st.error());
  if (!st->is_dir()) {
    auto r = co_await c->remove_file(path);
    co_return pass(std::move(r));
  }
  if (!recursive) {
    auto r = co_await c->remove_dir(path);
    co_return pass(std::move(r));
  }
  // Each folder is read whole; its other entries go at once, its subfolders after, and the
  // folder itself once everything beneath it is gone. A server that invents folders without end
  // is walked no further than a download would be.
  static const std::string advice = "remove its parts one at a time";
  struct Folder {
    std::string path;
    bool visited;
    std::size_t depth;
  };
  std::vector<Folder> stack{{path, false, 0}};
  std::size_t seen = 0;
  while (!stack.empty()) {
    Folder dir = std::move(stack.back());
    stack.pop_back();
    if (dir.visited) {
      auto r = co_await c->remove_dir(dir.path);
      if (!r) co_return fail<void>(r.error());
      continue;
    }
    stack.push_back({dir.path, true, dir.depth});
    auto items = co_await c->read_dir(dir.path, advice);
    if (!items) co_return fail<void>(items.error());
    seen += items->size();
    if (seen > ssh::MAX_TREE_ENTRIES)
      co_return fail<void>(ssh::SshError::said("the folder holds more than " +
                                                 std::to_string(ssh::MAX_TREE_ENTRIES) + " entries; " + advice));
    for (auto& it : *items) {
      // A name that reaches outside this folder is never removed, as it is never downloaded.
      if (!ssh::sftp::safe_entry_name(it.name)) continue;
      std::string child = ssh::sftp::join(dir.path, it.name);
      if (it.attrs.is_dir()) {
        if (dir.depth + 1 > ssh::MAX_TREE_DEPTH)
          co_return fail<void>(ssh::SshError::said("the folder is nested more than " +
                                                     std::to_string(ssh::MAX_TREE_DEPTH) + " levels deep"));
        stack.push_back({std::move(child), false, dir.depth + 1});
        continue;
      }
      auto r = co_await c->remove_file(child);
      if (!r) co_return fail<void>(r.error());
    }
  }
  std::expected<void, FErr> ok;
  co_return ok;
}

Files::Result<std::uint64_t> Files::upload_opts(fs::path local, std::string remote, ssh::ProgressFn progress,
                                                ssh::CancelFlag cancel, bool resume, bool keep_partial,
                                                bool is_dir, std::shared_ptr<ssh::WriteLog> written) const {
  if (const auto* f = ftp_of(client_)) {
    auto run = [local, remote, progress, cancel, is_dir, resume, written](ftp::FtpClient& c) {
      return is_dir ? c.upload_dir(local, remote, cancel, progress, resume, written)
                    : c.upload(local, remote, cancel, progress, written);
    };
    auto r = co_await blk<std::uint64_t>(*f, std::move(run));
    co_return r;
  }
  const auto& c = sftp_of(client_);
  if (!written) written = std::make_shared<ssh::WriteLog>();
  ssh::TransferFlags flags{resume, keep_partial};
  if (is_dir) {
    auto r = co_await c->upload_tree(std::move(local), std::move(remote), progress, std::move(cancel), flags,
                                     std::move(written));
    co_return pass(std::move(r));
  }
  struct stat st {};
  if (::stat(local.c_str(), &st) != 0) co_return fail<std::uint64_t>(ssh::sftp::se_errno(errno));
  auto size = static_cast<std::uint64_t>(st.st_size);
  std::uint64_t done = 0;
  auto r = co_await c->upload(std::move(local), std::move(remote), size, size, done, progress,
                              std::move(cancel), flags, std::move(written));
  if (!r) co_return fail<std::uint64_t>(r.error());
  co_return done;
}

Files::Result<std::uint64_t> Files::download_opts(std::string remote, fs::path local,
                                                  ssh::ProgressFn progress, ssh::CancelFlag cancel,
                                                  bool resume, bool keep_partial, bool is_dir,
                                                  std::shared_ptr<WriteLog> written) const {
  if (const auto* f = ftp_of(client_)) {
    auto run = [local, remote, progress, cancel, is_dir, resume, written](ftp::FtpClient& c) {
      return is_dir ? c.download_dir(remote, local, cancel, progress, written)
                    : c.download(remote, local, cancel, progress, resume, written);
    };
    auto r = co_await blk<std::uint64_t>(*f, std::move(run));
    co_return r;
  }
  const auto& c = sftp_of(client_);
  ssh::TransferFlags flags{resume, keep_partial};
  if (is_dir) {
    auto r = co_await c->download_tree(std::move(remote), std::move(local), progress, std::move(cancel), flags,
                                       std::move(written));
    co_return pass(std::move(r));
  }
  auto st = co_await c->stat(remote);
  if (!st) co_return fail<std::uint64_t>(st.error());
  std::uint64_t done = 0;
  auto r = co_await c->download(std::move(remote), std::move(local), st->size, st->size, done, progress,
                                std::move(cancel), flags, nullptr, std::move(written));
  if (!r) co_return fail<std::uint64_t>(r.error());
  co_return done;
}

rt::Task<void> Files::close() const {
  if (const auto* f = ftp_of(client_)) {
    try {
      auto quit = [c = *f] {
        c->close();
        ftp::release_thread_state();
      };
      co_await rt::blocking(std::move(quit));
    } catch (const std::exception&) {
      // closing never fails
    }
    co_return;
  }
  if (const auto& c = sftp_of(client_)) co_await c->close();
}

}  // namespace zd
