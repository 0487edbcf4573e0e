#include "base/fsutil.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/random.h"

namespace zd {

int move_no_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return errno;
  // File systems without the flag: a hard link is just as exclusive.
  if (::link(from.c_str(), to.c_str()) != 0) return errno;
  ::unlink(from.c_str());
  return 0;
}

std::string os_error_text(int err) { return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")"; }

bool root_only(const std::filesystem::path& file) {
  if (!file.is_absolute() || file != file.lexically_normal()) return false;
  auto roots = [](const char* path, const struct stat& st) {
    struct statvfs fs {};
    return st.st_uid == 0 && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0 && ::statvfs(path, &fs) == 0 &&
           (fs.f_flag & ST_NOSUID) == 0;
  };
  struct stat st {};
  if (::lstat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || !roots(file.c_str(), st)) return false;
  for (auto dir = file.parent_path();; dir = dir.parent_path()) {
    if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || !roots(dir.c_str(), st)) return false;
    if (dir == dir.root_path()) return true;
  }
}

std::expected<int, int> create_private(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(errno);
  return fd;
}

namespace {

std::unexpected<FileError> fail_with(int err) { return std::unexpected(FileError{err, os_error_text(err)}); }

bool write_all(int fd, ByteView data) {
  std::size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    off += static_cast<std::size_t>(n);
  }
  return true;
}

enum class Replace { Yes, No };

std::expected<void, FileError> write_through_tmp(const std::filesystem::path& target, ByteView data,
                                                 const std::filesystem::path& tmp_in, Replace replace) {
  std::filesystem::path tmp = tmp_in.empty() ? std::filesystem::path(target.string() + ".tmp") : tmp_in;
  auto fd = create_private(tmp);
  if (!fd && fd.error() == EEXIST) {
    // Whatever holds the name (a temporary left by a crash, or a link) is removed, not written.
    if (::unlink(tmp.c_str()) != 0 && errno != ENOENT) return fail_with(errno);
    fd = create_private(tmp);
  }
  if (!fd) return fail_with(fd.error());
  // The creation mode passed through the umask; the file gets exactly owner read and write.
  if (::fchmod(*fd, 0600) != 0 || !write_all(*fd, data) || ::fsync(*fd) != 0) {
    int e = errno;
    ::close(*fd);
    ::unlink(tmp.c_str());
    return fail_with(e);
  }
  ::close(*fd);
  int e = 0;
  if (replace == Replace::Yes) {
    if (::rename(tmp.c_str(), target.c_str()) != 0) e = errno;
  } else {
    e = move_no_replace(tmp, target);
  }
  if (e != 0) {
    ::unlink(tmp.c_str());
    return fail_with(e);
  }
  return {};
}

}  // namespace

std::expected<void, std::string> write_secret_file(const std::filesystem::path& target, ByteView data,
                                                   const std::filesystem::path& tmp) {
  auto w = write_through_tmp(target, data, tmp, Replace::Yes);
  if (!w) return std::unexpected(std::move(w.error().message));
  return {};
}

std::expected<void, FileError> create_secret_file(const std::filesystem::path& target, ByteView data,
                                                  const std::filesystem::path& tmp) {
  // Creators racing for one name must not share a temporary either: each writes its own, so the one
  // that wins the name is the one whose content it is.
  std::filesystem::path base = tmp.empty() ? std::filesystem::path(target.string() + ".tmp") : tmp;
  return write_through_tmp(target, data, base.string() + "." + new_id(), Replace::No);
}

std::uint64_t raise_open_file_limit() {
  rlimit l{};
  if (::getrlimit(RLIMIT_NOFILE, &l) != 0) return 0;
  if (l.rlim_cur < l.rlim_max) {
    rlimit want{l.rlim_max, l.rlim_max};
    if (::setrlimit(RLIMIT_NOFILE, &want) == 0) l = want;
  }
  return static_cast<std::uint64_t>(l.rlim_cur);
}

}  // namespace zd
