#include "helper/owner_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zd::helper {

namespace {
constexpr std::size_t IDENTITY_BYTES = 64;
}

std::optional<Secret> OwnerFolder::identity() const {
  auto r = as_owner(owner_, [&]() -> std::optional<Secret> {
    int fd = ::open((dir_ / "remote-identity.key").c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    struct stat st {};
    std::optional<Secret> out;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size == static_cast<off_t>(IDENTITY_BYTES)) {
      // One byte more than wanted, so that a file that grew since fstat is still caught.
      Secret buf(IDENTITY_BYTES + 1);
      ssize_t n = ::read(fd, buf.data(), buf.size());
      if (n == static_cast<ssize_t>(IDENTITY_BYTES)) out = Secret(buf.reveal().first(IDENTITY_BYTES));
    }
    ::close(fd);
    return out;
  });
  return r ? std::move(*r) : std::nullopt;
}

unattended::Config OwnerFolder::load() const {
  auto r = as_owner(owner_, [&] { return unattended::load(dir_); });
  return r ? *r : unattended::Config{};
}

std::vector<unattended::Peer> OwnerFolder::peers() const {
  auto r = as_owner(owner_, [&] { return unattended::load_peers(dir_); });
  return r ? *r : std::vector<unattended::Peer>{};
}

std::expected<void, std::string> OwnerFolder::save(const unattended::Config& c) const {
  auto r = as_owner(owner_, [&] { return unattended::save(dir_, c); });
  if (!r) return std::unexpected(r.error());
  return *r;
}

void OwnerFolder::log(std::string_view event, std::string_view who) const {
  (void)as_owner(owner_, [&] { unattended::log(dir_, event, who); });
}

}  // namespace zd::helper
