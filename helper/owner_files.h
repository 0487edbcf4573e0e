// What the login-screen agent, running as root, reads and writes in the owner's data folder: all of
// it with the owner's file-system identity, so that a link the owner plants (at a temporary name,
// at one of the files, or in place of the folder) reaches nothing the owner could not reach anyway,
// and every file it creates is the owner's from the start.
#pragma once
#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "base/secret.h"
#include "helper/as_user.h"
#include "remote-host/unattended.h"

namespace zd::helper {

// Runs `f` on this thread with the user's file-system identity; when it cannot be taken, `f` does
// not run and the answer is the failure.
template <class F>
auto as_owner(uid_t uid, F&& f) -> std::expected<std::conditional_t<std::is_void_v<std::invoke_result_t<F>>, std::monostate,
                                                                    std::invoke_result_t<F>>,
                                                 std::string> {
  auto user = lookup_user(uid);
  if (!user) return std::unexpected(std::string("unknown user"));
  auto guard = AsUser::enter(*user);
  if (!guard) return std::unexpected(guard.error());
  if constexpr (std::is_void_v<std::invoke_result_t<F>>) {
    std::forward<F>(f)();
    return std::monostate{};
  } else {
    return std::forward<F>(f)();
  }
}

class OwnerFolder {
 public:
  OwnerFolder(uid_t owner, std::filesystem::path dir) : owner_(owner), dir_(std::move(dir)) {}

  // "remote-identity.key": exactly 64 bytes, else none.
  std::optional<Secret> identity() const;
  unattended::Config load() const;
  std::vector<unattended::Peer> peers() const;
  std::expected<void, std::string> save(const unattended::Config& c) const;
  // The access log; failures are dropped, as the store's own appends are.
  void log(std::string_view event, std::string_view who) const;

  uid_t owner() const { return owner_; }
  const std::filesystem::path& dir() const { return dir_; }

 private:
  uid_t owner_;
  std::filesystem::path dir_;
};

}  // namespace zd::helper
