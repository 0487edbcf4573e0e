// The authenticator secret in a real Secret Service: a private D-Bus session with its own
// gnome-keyring daemon (login keyring unlocked), and secret-tool reading and writing the same items
// from outside.
#include "platform/keyring.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "base/hex.h"
#include "base/tests/shell_output.h"
#include "platform/tests/private_keyring.h"
#include "remote-host/unattended.h"
#include "remote-host/unattended_keyring.h"

namespace zd::unattended {
namespace {

using zd::testing::shell_output;


[[maybe_unused]] auto* const keyring_env = ::testing::AddGlobalTestEnvironment(new platform::testing::PrivateKeyring);

const std::filesystem::path VAULT_A = "/home/ann/.local/share/io.zavikworks.zavikterm/vault.json";
const std::filesystem::path VAULT_B = "/srv/other data/vault.json";

TEST(UnattendedKeyring, OneItemPerVaultPathUnderTheService) {
  auto a = new_secret();
  auto b = new_secret();
  ASSERT_TRUE(a && b);
  ASSERT_FALSE(load_secret(VAULT_A));
  ASSERT_TRUE(store_secret(VAULT_A, a->reveal()));
  ASSERT_TRUE(store_secret(VAULT_B, b->reveal()));
  auto got = load_secret(VAULT_A);
  ASSERT_TRUE(got);
  EXPECT_EQ(hex_encode(got->reveal()), hex_encode(a->reveal()));
  EXPECT_EQ(hex_encode(load_secret(VAULT_B)->reveal()), hex_encode(b->reveal()));

  // Another client finds it under the service and the vault's path, as raw bytes.
  std::string seen = shell_output("secret-tool lookup service io.zavikworks.zavikterm.remote-2fa account '" +
                        VAULT_A.string() + "' | od -An -tx1 | tr -d ' \\n'");
  EXPECT_EQ(seen, hex_encode(a->reveal()));

  // Storing again replaces, never adds a second item.
  ASSERT_TRUE(store_secret(VAULT_A, b->reveal()));
  EXPECT_EQ(hex_encode(load_secret(VAULT_A)->reveal()), hex_encode(b->reveal()));
  std::string items = shell_output("secret-tool search --all service io.zavikworks.zavikterm.remote-2fa account '" +
                         VAULT_A.string() + "' 2>&1 | grep -c '^\\[/'");
  EXPECT_EQ(items, "1\n");

  ASSERT_TRUE(delete_secret(VAULT_A));
  EXPECT_FALSE(load_secret(VAULT_A));
  EXPECT_TRUE(load_secret(VAULT_B));
  EXPECT_TRUE(delete_secret(VAULT_A));  // already gone: no failure
  ASSERT_TRUE(delete_secret(VAULT_B));
}

TEST(UnattendedKeyring, AnItemOfAnotherSizeIsNoSecret) {
  // Left by another client: a secret of the wrong length reads as none, so decisions answer "off".
  shell_output("printf 'short' | secret-tool store --label=x service io.zavikworks.zavikterm.remote-2fa account '" +
     VAULT_A.string() + "'");
  ASSERT_TRUE(platform::keyring::load(KEYRING_SERVICE, keyring_account(VAULT_A)).value());
  EXPECT_FALSE(load_secret(VAULT_A));
  ASSERT_TRUE(delete_secret(VAULT_A));
}

TEST(UnattendedKeyring, AccountIsThePathWithNonUtf8Replaced) {
  EXPECT_EQ(keyring_account(VAULT_B), "/srv/other data/vault.json");
  EXPECT_EQ(keyring_account("/data/\xff/vault.json"), "/data/\xef\xbf\xbd/vault.json");
}

}  // namespace
}  // namespace zd::unattended
