#include "base/transfers.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>

#include "base/fsutil.h"
#include "base/hex.h"
#include "base/random.h"

namespace zd {

namespace fs = std::filesystem;

namespace {

// The first `keep` bytes of `name`, backed up to the first byte of a UTF-8 character; other bytes
// are cut where they fall.
std::string_view cut_at(std::string_view name, std::size_t keep) {
  if (keep >= name.size()) return name;
  for (std::size_t back = 0; back < 3 && keep > 0 && (static_cast<unsigned char>(name[keep]) & 0xC0) == 0x80; ++back)
    --keep;
  return name.substr(0, keep);
}

}  // namespace

std::string fitted_name(std::string_view before, std::string_view name, std::string_view after) {
  std::size_t extra = before.size() + after.size();
  if (name.size() + extra <= NAME_MAX_BYTES || name.size() <= extra)
    return std::string(before) + std::string(name) + std::string(after);
  return std::string(before) + std::string(cut_at(name, name.size() - extra)) + std::string(after);
}

std::string name_within_limit(std::string_view name) { return std::string(cut_at(name, NAME_MAX_BYTES)); }

std::string partial_tag() { return hex_encode(random_bytes(6)); }

fs::path part_path(const fs::path& target, std::string_view tag) {
  std::string after = tag.empty() ? std::string(".part") : "." + std::string(tag) + ".part";
  return target.parent_path() / fitted_name("", target.filename().string(), after);
}

namespace {
std::string hidden_beside(std::string_view remote, std::string_view tag, std::string_view kind) {
  std::size_t slash = remote.rfind('/');
  std::string_view folder = slash == std::string_view::npos ? std::string_view{} : remote.substr(0, slash + 1);
  std::string_view name = slash == std::string_view::npos ? remote : remote.substr(slash + 1);
  return std::string(folder) + fitted_name(".", name, "." + std::string(tag) + std::string(kind));
}
}  // namespace

std::string upload_part_path(std::string_view remote, std::string_view tag) {
  return hidden_beside(remote, tag, ".part");
}

std::string upload_aside_path(std::string_view remote, std::string_view tag) {
  return hidden_beside(remote, tag, ".old");
}

std::expected<void, std::string> make_folder_below(const fs::path& root, const fs::path& folder) {
  std::error_code ec;
  fs::create_directories(root, ec);
  if (ec) return std::unexpected(root.string() + ": " + os_error_text(ec.value()));
  int dir = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return std::unexpected(root.string() + ": " + os_error_text(errno));
  fs::path reached = root;
  int err = 0;
  for (const fs::path& part : folder.lexically_relative(root)) {
    const std::string name = part.string();
    if (name.empty() || name == ".") continue;
    reached /= part;
    if (name == "..") {
      err = EINVAL;
      break;
    }
    if (::mkdirat(dir, name.c_str(), 0777) != 0 && errno != EEXIST) {
      err = errno;
      break;
    }
    int next = ::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    err = errno;
    // A link is refused as one not being a folder: said so, since it may well lead to one.
    struct stat st {};
    if (next < 0 && err == ENOTDIR && ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISLNK(st.st_mode))
      err = ELOOP;
    ::close(dir);
    dir = next;
    if (dir < 0) break;
    err = 0;
  }
  if (dir >= 0) ::close(dir);
  if (err == ELOOP) return std::unexpected(reached.string() + " is a link; a downloaded folder is never written through one");
  if (err != 0) return std::unexpected(reached.string() + ": " + os_error_text(err));
  return {};
}

namespace {

constexpr unsigned ID_MASK = STATX_TYPE | STATX_NLINK | STATX_UID | STATX_INO | STATX_BTIME;

// What `fd` says of itself: `sx` and which file it is.
std::optional<FileId> id_of(int fd, struct statx& sx, unsigned mask = ID_MASK) {
  if (::statx(fd, "", AT_EMPTY_PATH | AT_STATX_SYNC_AS_STAT, mask, &sx) != 0 || !(sx.stx_mask & STATX_INO))
    return std::nullopt;
  FileId id{::makedev(sx.stx_dev_major, sx.stx_dev_minor), sx.stx_ino, std::nullopt, std::nullopt};
  if (sx.stx_mask & STATX_BTIME)
    id.born_ns = static_cast<std::int64_t>(sx.stx_btime.tv_sec) * 1'000'000'000 + sx.stx_btime.tv_nsec;
  unsigned generation = 0;
  if (::ioctl(fd, FS_IOC_GETVERSION, &generation) == 0) id.generation = generation;
  return id;
}

// Whether the file open as `fd` is the job's partial file `file`, plain, this user's, with no other
// name. An inode number is given again as soon as it is free, and a birth time may be the same
// for files made within a clock tick: what is on record of either must be there again.
bool is_own(int fd, const FileId& file, struct statx& sx, unsigned mask = ID_MASK) {
  auto now = id_of(fd, sx, mask);
  constexpr unsigned needed = STATX_TYPE | STATX_NLINK | STATX_UID;
  return now && (sx.stx_mask & needed) == needed && S_ISREG(sx.stx_mode) && sx.stx_uid == ::geteuid() &&
         sx.stx_nlink == 1 && now->dev == file.dev && now->ino == file.ino &&
         (!file.born_ns || now->born_ns == file.born_ns) && (!file.generation || now->generation == file.generation);
}

enum class Held { Own, Gone, Other, Failed };

// What `name` in `dir` holds: the file `file`, nothing, something else, or it cannot be told.
// The name is looked at again last, right before the caller acts on it: a program that renames
// another file onto it in between still wins, since nothing removes or renames a name only while it
// holds a given file.
Held held_at(int dir, const char* name, const FileId& file) {
  struct statx named {};
  if (::statx(dir, name, AT_SYMLINK_NOFOLLOW | AT_STATX_SYNC_AS_STAT, STATX_TYPE | STATX_INO, &named) != 0)
    return errno == ENOENT ? Held::Gone : Held::Failed;
  // Only a plain file is opened (its generation is asked of an open file); a link is not followed.
  if (!S_ISREG(named.stx_mode)) return Held::Other;
  int fd = ::openat(dir, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT ? Held::Gone : Held::Other;
  struct statx sx {};
  Held out = Held::Other;
  if (is_own(fd, file, sx)) {
    if (::statx(dir, name, AT_SYMLINK_NOFOLLOW | AT_STATX_SYNC_AS_STAT, STATX_INO, &named) != 0)
      out = errno == ENOENT ? Held::Gone : Held::Failed;
    else if (named.stx_ino == sx.stx_ino && named.stx_dev_major == sx.stx_dev_major &&
             named.stx_dev_minor == sx.stx_dev_minor)
      out = Held::Own;
  }
  int e = errno;
  ::close(fd);
  errno = e;
  return out;
}

// The folder of `path` opened once, so that what is checked and what is acted on are one name of
// one folder, whatever is renamed above it meanwhile; -1 with errno.
int folder_of(const fs::path& path) {
  const fs::path folder = path.has_parent_path() ? path.parent_path() : fs::path(".");
  return ::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
}

bool plain_name(const std::string& name) { return !name.empty() && name != "." && name != ".."; }

}  // namespace

std::optional<FileId> file_id_of(int fd) {
  struct statx sx {};
  return id_of(fd, sx);
}

PartRemoval remove_own_part(const fs::path& path, const std::optional<FileId>& file) {
  const std::string name = path.filename().string();
  if (!file || !plain_name(name)) return PartRemoval::Left;
  int dir = folder_of(path);
  if (dir < 0) return errno == ENOENT || errno == ENOTDIR ? PartRemoval::Gone : PartRemoval::Failed;
  PartRemoval out = PartRemoval::Left;
  switch (held_at(dir, name.c_str(), *file)) {
    case Held::Own:
      out = ::unlinkat(dir, name.c_str(), 0) == 0 || errno == ENOENT ? PartRemoval::Gone : PartRemoval::Failed;
      break;
    case Held::Gone: out = PartRemoval::Gone; break;
    case Held::Other: out = PartRemoval::Left; break;
    case Held::Failed: out = PartRemoval::Failed; break;
  }
  ::close(dir);
  return out;
}

std::expected<void, int> place_own_part(const fs::path& path, const std::optional<FileId>& file,
                                        const fs::path& target, bool replace) {
  const std::string name = path.filename().string();
  if (!file || !plain_name(name)) return std::unexpected(NOT_OWN);
  int dir = folder_of(path);
  if (dir < 0) return std::unexpected(errno == ENOENT || errno == ENOTDIR ? NOT_OWN : errno);
  int err = 0;
  switch (held_at(dir, name.c_str(), *file)) {
    case Held::Own: {
      int rc = ::renameat2(dir, name.c_str(), AT_FDCWD, target.c_str(), replace ? 0 : RENAME_NOREPLACE);
      // A file system that cannot promise not to replace: the caller has just found the name free.
      if (rc != 0 && !replace && (errno == EINVAL || errno == ENOSYS))
        rc = ::renameat(dir, name.c_str(), AT_FDCWD, target.c_str());
      err = rc == 0 ? 0 : errno == ENOENT ? NOT_OWN : errno;
      break;
    }
    case Held::Failed: err = errno; break;
    case Held::Gone:
    case Held::Other: err = NOT_OWN; break;
  }
  ::close(dir);
  if (err != 0) return std::unexpected(err);
  // What the target holds now is what is reported done: one renamed onto the partial name in the
  // last instant went there instead of the job's file, and that is no success.
  int fd = ::open(target.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  struct statx sx {};
  bool own = fd >= 0 && is_own(fd, *file, sx);
  if (fd >= 0) ::close(fd);
  if (!own) return std::unexpected(NOT_OWN);
  return {};
}

std::string part_taken_text(std::string_view part) {
  return std::string(part) +
         " no longer holds the file written into it: another program put something at that name, which was left "
         "as it is";
}

void drop_part(WriteLog* log, const std::string& target, const fs::path& path, const std::optional<FileId>& file) {
  if (remove_own_part(path, file) != PartRemoval::Failed && log) log->settled(target);
}

namespace {

// Each name is listed before it is made, so that a process that ends in between leaves it on
// record; a name found taken is not the job's and is struck off again.
std::expected<LocalPart, int> create_local_part(const fs::path& target, WriteLog* log) {
  const std::string key = target.string();
  for (int attempt = 0; attempt < 8; ++attempt) {
    fs::path part = part_path(target, attempt == 0 ? std::string() : partial_tag());
    if (log) log->add(key, part.string());
    int fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd >= 0) {
      auto file = file_id_of(fd);
      if (log && file) log->made(key, *file);
      return LocalPart{fd, std::move(part), 0, file};
    }
    int e = errno;
    if (log) log->settled(key);
    if (e != EEXIST) return std::unexpected(e);
  }
  return std::unexpected(EEXIST);
}

constexpr std::string_view DROPPED =
    ", so what had arrived of it was dropped: press Resume to download it again from the start";

// The job's partial file opened for appending, while the name still holds the file it made, no
// longer than its writes reached (-1 otherwise); `size` is what it holds.
int reopen_own(const WriteLog::Part& prior, std::uint64_t& size) {
  if (!prior.file) return -1;
  int fd = ::open(prior.path.c_str(), O_RDWR | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  struct statx sx {};
  if (fd >= 0 && is_own(fd, *prior.file, sx, ID_MASK | STATX_SIZE) && (sx.stx_mask & STATX_SIZE) &&
      sx.stx_size <= prior.reached) {
    size = sx.stx_size;
    return fd;
  }
  if (fd >= 0) ::close(fd);
  return -1;
}

}  // namespace

std::optional<std::string> stale_download(const fs::path& target, WriteLog* log, bool resume,
                                          const std::optional<RemoteSeen>& now, std::string_view shown) {
  const std::string key = target.string();
  auto prior = log && resume ? log->part(key) : std::nullopt;
  if (!prior) return std::nullopt;
  // One that is not the job's own any more is left where it is, and the download starts beside it.
  std::uint64_t size = 0;
  int fd = reopen_own(*prior, size);
  if (fd < 0) return std::nullopt;
  if (size == 0 || (prior->source && now && *prior->source == *now)) {
    ::close(fd);
    return std::nullopt;
  }
  ::close(fd);
  drop_part(log, key, prior->path, prior->file);
  if (prior->source && now) return changed_on_server_text(shown);
  return "the server does not say whether " + std::string(shown) + " is still the file this download began with" +
         std::string(DROPPED);
}

Fetched fetched(std::uint64_t got, const RemoteLook& before, const RemoteLook& after) {
  if (before.size && after.size != before.size) return Fetched::Changed;
  if (before.mtime && after.mtime != before.mtime) return Fetched::Changed;
  if (!before.size || (*before.size == 0 && got > 0)) return Fetched::Whole;
  if (got > *before.size) return Fetched::Changed;
  return got < *before.size ? Fetched::Short : Fetched::Whole;
}

std::optional<std::string> unseen_change_note(const RemoteLook& before, std::uint64_t got) {
  const bool sized = before.size && !(*before.size == 0 && got > 0);
  // What the person can do about it: compare the copy, or fetch it again.
  static constexpr std::string_view CHECK =
      " If that matters, compare the copy with the server's (a checksum on both sides), or download it again.";
  if (!sized && !before.mtime)
    return "The server gives neither the size nor the time of the file, so a change made to it while it was "
           "downloaded, or a download the server ended early, cannot be seen." + std::string(CHECK);
  if (!sized)
    return "The server gives no size of the file, so a change made to it while it was downloaded within the same "
           "second as its last change, or a download the server ended early, cannot be seen." + std::string(CHECK);
  if (!before.mtime)
    return "The server gives no modification time, so a change made while downloading that keeps the file's size "
           "cannot be seen." + std::string(CHECK);
  return std::nullopt;
}

std::string ended_short_text(std::uint64_t got, std::uint64_t size) {
  return "the server ended the download after " + std::to_string(got) + " of " + std::to_string(size) + " bytes";
}

std::string changed_on_server_text(std::string_view shown) {
  return std::string(shown) + " changed on the server since this download began" + std::string(DROPPED);
}

std::expected<LocalPart, int> local_part_for(const fs::path& target, WriteLog* log,
                                             const std::function<bool(std::uint64_t)>& go_on) {
  const std::string key = target.string();
  if (auto prior = log ? log->part(key) : std::nullopt) {
    std::uint64_t size = 0;
    if (int fd = reopen_own(*prior, size); fd >= 0) {
      if (go_on(size)) return LocalPart{fd, prior->path, size, prior->file};
      ::close(fd);
      (void)remove_own_part(prior->path, prior->file);
    }
    log->settled(key);
  }
  return create_local_part(target, log);
}

}  // namespace zd
