#include "remote-host/unattended_keyring.h"

#include "base/unicode.h"
#include "platform/keyring.h"
#include "remote-host/unattended.h"

namespace zd::unattended {

std::string keyring_account(const std::filesystem::path& vault_path) {
  return unicode::lossy(vault_path.string());
}

std::optional<Secret> load_secret(const std::filesystem::path& vault_path) {
  auto got = platform::keyring::load(KEYRING_SERVICE, keyring_account(vault_path));
  if (!got || !*got || (*got)->size() != SECRET_BYTES) return std::nullopt;
  return std::move(**got);
}

std::expected<void, std::string> store_secret(const std::filesystem::path& vault_path, ByteView secret) {
  std::string account = keyring_account(vault_path);
  (void)platform::keyring::remove(KEYRING_SERVICE, account);
  return platform::keyring::store(KEYRING_SERVICE, account, KEYRING_LABEL, secret);
}

std::expected<void, std::string> delete_secret(const std::filesystem::path& vault_path) {
  return platform::keyring::remove(KEYRING_SERVICE, keyring_account(vault_path));
}

}  // namespace zd::unattended
