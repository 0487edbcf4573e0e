#include "remote-proto/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "base/fsutil.h"
#include "base/transfers.h"
#include "base/unicode.h"

namespace zd::remote_proto {

namespace fs = std::filesystem;

namespace files {
namespace {

constexpr std::string_view FALLBACK_NAME = "file";

// Anything of that name, a link included even when it leads nowhere: the rename that finishes a
// file never replaces a name, so a name held by a dangling link could never be had.
bool taken(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

bool is_dropped(char32_t c) {
  return c <= 0x1F || (c >= 0x7F && c <= 0x9F) || c == U'/' || c == U':' || c == U'\\';
}

// "name (n).ext", the number before the extension; a leading dot starts no extension.
std::string numbered(std::string_view name, std::string_view number) {
  std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) dot = name.size();
  return std::string(name.substr(0, dot)) + " (" + std::string(number) + ")" + std::string(name.substr(dot));
}

}  // namespace

std::optional<fs::path> downloads() {
  const char* home = std::getenv("HOME");
  if (!home) return std::nullopt;
  fs::path dl = fs::path(home) / "Downloads";
  std::error_code ec;
  if (fs::is_directory(dl, ec)) return dl;
  return fs::path(home);
}

std::string safe_name(std::string_view offered) {
  std::size_t sep = offered.find_last_of("/\\");
  if (sep != std::string_view::npos) offered.remove_prefix(sep + 1);
  std::u32string kept;
  for (char32_t c : unicode::decode(offered))
    if (!is_dropped(c)) kept.push_back(c);
  std::string name = unicode::encode(kept);
  // Until neither leads: a name of dots and blanks such as ". .." leaves nothing, and no name
  // keeps a leading dot, so that no partial name ever starts with two.
  std::string_view v = unicode::trim(name);
  while (!v.empty() && v.front() == '.') {
    while (!v.empty() && v.front() == '.') v.remove_prefix(1);
    v = unicode::trim(v);
  }
  // Whole characters only, from the end: the longest prefix that fits.
  std::string out;
  for (char32_t c : unicode::decode(v)) {
    std::string one = unicode::encode(c);
    if (out.size() + one.size() > NAME_LIMIT_BYTES) break;
    out += one;
  }
  if (out.empty() || out == "." || out == "..") return std::string(FALLBACK_NAME);
  return out;
}

fs::path free_path(const fs::path& folder, std::string_view name) {
  fs::path first = folder / name;
  if (!taken(first)) return first;
  for (int n = 2; n <= LAST_COPY_NUMBER; ++n) {
    fs::path candidate = folder / numbered(name, std::to_string(n));
    if (!taken(candidate)) return candidate;
  }
  return folder / numbered(name, std::to_string(::getpid()));
}

}  // namespace files

namespace {

// How many times finishing re-picks the name when another file took it in the meantime.
constexpr int RENAME_ATTEMPTS = 100;

std::string errno_text() { return os_error_text(errno); }

std::string partial_name(const std::string& final_name, int n) {
  std::string base = n == 1 ? final_name : final_name + " (" + std::to_string(n) + ")";
  return "." + base + ".part";
}

}  // namespace

std::expected<Incoming, std::string> Incoming::start(const fs::path& folder, std::string_view offered,
                                                     std::uint64_t size) {
  if (size > SIZE_LIMIT_BYTES) return std::unexpected("the file is larger than 4 GB");
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return std::unexpected(os_error_text(ec.value()));
  fs::path final_path = files::free_path(folder, files::safe_name(offered));
  std::string name = final_path.filename().string();
  if (name.empty() || !unicode::valid_utf8(name)) name = "file";
  // Created only when no file or link of that name exists: two transfers of one name at once,
  // or a link planted in the folder, get another partial name instead of sharing or following it.
  for (int n = 1; n <= files::LAST_COPY_NUMBER; ++n) {
    fs::path partial = folder / partial_name(name, n);
    int fd = ::open(partial.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd >= 0) return Incoming(std::move(final_path), std::move(partial), size, fd);
    if (errno != EEXIST) return std::unexpected(errno_text());
  }
  return std::unexpected(os_error_text(EEXIST));
}

std::expected<std::uint64_t, std::string> Incoming::write(ByteView bytes) {
  if (bytes.size() > size_ - written_) return std::unexpected("more data than the file's size");
  // Written at its offset, so that bytes of a failed write are overwritten by the next one.
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::pwrite(fd_, bytes.data() + done, bytes.size() - done, static_cast<off_t>(written_ + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno_text());
    }
    done += static_cast<std::size_t>(n);
  }
  written_ += bytes.size();
  return written_;
}

std::expected<fs::path, std::string> Incoming::finish() && {
  // The partial name is acted on only while it holds the file written here: whatever another
  // program put there since is neither saved nor removed.
  const auto own = file_id_of(fd_);
  if (written_ != size_) {
    (void)remove_own_part(partial_, own);
    close_file();
    return std::unexpected("the file is incomplete (" + std::to_string(written_) + " of " + std::to_string(size_) +
                           " bytes)");
  }
  fs::path folder = final_.has_parent_path() ? final_.parent_path() : fs::path(".");
  std::string name = final_.filename().string();
  if (name.empty() || !unicode::valid_utf8(name)) name = "file";
  // The name is chosen again now, and never replaces a file that appeared since.
  int err = EEXIST;
  for (int attempt = 0; attempt < RENAME_ATTEMPTS && err == EEXIST; ++attempt) {
    fs::path target = files::free_path(folder, name);
    auto placed = place_own_part(partial_, own, target, false);
    if (placed) {
      close_file();
      return target;
    }
    err = placed.error();
  }
  close_file();
  if (err == NOT_OWN) return std::unexpected(part_taken_text(unicode::lossy(partial_.string())) + "; nothing was saved");
  (void)remove_own_part(partial_, own);
  return std::unexpected(os_error_text(err));
}

void Incoming::cancel() && {
  (void)remove_own_part(partial_, file_id_of(fd_));
  close_file();
}

Incoming::Incoming(Incoming&& o) noexcept
    : final_(std::move(o.final_)), partial_(std::move(o.partial_)), size_(o.size_), written_(o.written_), fd_(o.fd_) {
  o.fd_ = -1;
}

Incoming& Incoming::operator=(Incoming&& o) noexcept {
  if (this != &o) {
    close_file();
    final_ = std::move(o.final_);
    partial_ = std::move(o.partial_);
    size_ = o.size_;
    written_ = o.written_;
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}

Incoming::~Incoming() { close_file(); }

void Incoming::close_file() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

}  // namespace zd::remote_proto
