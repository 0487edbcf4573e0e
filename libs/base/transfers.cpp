#include "base/transfers.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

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

std::string upload_part_path(std::string_view remote, std::string_view tag) {
  std::size_t slash = remote.rfind('/');
  std::string_view folder = slash == std::string_view::npos ? std::string_view{} : remote.substr(0, slash + 1);
  std::string_view name = slash == std::string_view::npos ? remote : remote.substr(slash + 1);
  return std::string(folder) + fitted_name(".", name, "." + std::string(tag) + ".part");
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
    if (fd >= 0) return LocalPart{fd, std::move(part), 0};
    int e = errno;
    if (log) log->settled(key);
    if (e != EEXIST) return std::unexpected(e);
  }
  return std::unexpected(EEXIST);
}

constexpr std::string_view DROPPED =
    ", so what had arrived of it was dropped: press Resume to download it again from the start";

// The job's partial file opened for appending, while it is still a plain file of its own no longer
// than its writes reached (-1 otherwise); `size` is what it holds.
int reopen_own(const WriteLog::Part& prior, std::uint64_t& size) {
  int fd = ::open(prior.path.c_str(), O_RDWR | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  struct stat st {};
  if (fd >= 0 && ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 1 &&
      static_cast<std::uint64_t>(st.st_size) <= prior.reached) {
    size = static_cast<std::uint64_t>(st.st_size);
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
  ::unlink(prior->path.c_str());
  ::close(fd);
  log->settled(key);
  if (prior->source && now) return changed_on_server_text(shown);
  return "the server does not say whether " + std::string(shown) + " is still the file this download began with" +
         std::string(DROPPED);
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
      if (go_on(size)) return LocalPart{fd, prior->path, size};
      ::unlink(prior->path.c_str());
      ::close(fd);
    }
    log->settled(key);
  }
  return create_local_part(target, log);
}

}  // namespace zd
