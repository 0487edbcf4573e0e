#include "app/files/files.h"

#include <sys/stat.h>

#include <cerrno>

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

}  // namespace

FErr FErr::from(const ssh::SshError& e) {
  return e.kind() == ssh::SshError::Kind::Cancelled ? cancelled() : message(e.text());
}

Files::Result<std::vector<ssh::Entry>> Files::list(std::string path) const {
  auto r = co_await sftp_of(client_)->list(std::move(path));
  co_return pass(std::move(r));
}

Files::Result<std::string> Files::canonicalize(std::string path) const {
  auto r = co_await sftp_of(client_)->canonicalize(std::move(path));
  co_return pass(std::move(r));
}

Files::Result<std::string> Files::home() const {
  auto r = co_await sftp_of(client_)->home();
  co_return pass(std::move(r));
}

Files::Result<Files::Stat> Files::stat(std::string path) const {
  auto r = co_await sftp_of(client_)->stat(std::move(path));
  if (!r) co_return fail<Stat>(r.error());
  Stat st{r->size, r->mtime};
  co_return st;
}

Files::Result<void> Files::chmod(std::string path, std::uint32_t mode) const {
  auto r = co_await sftp_of(client_)->chmod(std::move(path), mode);
  co_return pass(std::move(r));
}

Files::Result<void> Files::mkdir(std::string path) const {
  auto r = co_await sftp_of(client_)->mkdir(std::move(path));
  co_return pass(std::move(r));
}

Files::Result<void> Files::rename(std::string from, std::string to) const {
  auto r = co_await sftp_of(client_)->rename(std::move(from), std::move(to));
  co_return pass(std::move(r));
}

Files::Result<void> Files::remove(std::string path, bool recursive) const {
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
  // folder itself once everything beneath it is gone.
  std::vector<std::pair<std::string, bool>> stack{{path, false}};
  while (!stack.empty()) {
    std::string dir = std::move(stack.back().first);
    bool visited = stack.back().second;
    stack.pop_back();
    if (visited) {
      auto r = co_await c->remove_dir(dir);
      if (!r) co_return fail<void>(r.error());
      continue;
    }
    stack.emplace_back(dir, true);
    auto items = co_await c->read_dir(dir);
    if (!items) co_return fail<void>(items.error());
    for (auto& it : *items) {
      std::string child = ssh::sftp::join(dir, it.name);
      if (it.attrs.is_dir()) {
        stack.emplace_back(std::move(child), false);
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
                                                  bool resume, bool keep_partial, bool is_dir) const {
  const auto& c = sftp_of(client_);
  ssh::TransferFlags flags{resume, keep_partial};
  if (is_dir) {
    auto r =
        co_await c->download_tree(std::move(remote), std::move(local), progress, std::move(cancel), flags);
    co_return pass(std::move(r));
  }
  auto st = co_await c->stat(remote);
  if (!st) co_return fail<std::uint64_t>(st.error());
  std::uint64_t done = 0;
  auto r = co_await c->download(std::move(remote), std::move(local), st->size, st->size, done, progress,
                                std::move(cancel), flags);
  if (!r) co_return fail<std::uint64_t>(r.error());
  co_return done;
}

rt::Task<void> Files::close() const {
  if (const auto& c = sftp_of(client_)) co_await c->close();
}

}  // namespace zd
