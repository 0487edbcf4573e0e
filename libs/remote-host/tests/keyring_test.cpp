// The authenticator secret in a real Secret Service: a private D-Bus session with its own
// gnome-keyring daemon (login keyring unlocked), and secret-tool reading and writing the same items
// from outside.
#include "platform/keyring.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "base/hex.h"
#include "remote-host/unattended.h"
#include "remote-host/unattended_keyring.h"

namespace zd::unattended {
namespace {

std::string sh(const std::string& line) {
  std::string out;
  FILE* p = popen(line.c_str(), "r");
  if (!p) return out;
  char buf[512];
  std::size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

class PrivateKeyring : public ::testing::Environment {
 public:
  void SetUp() override {
    char tmpl[] = "/tmp/zd-keyring-XXXXXX";
    home_ = ::mkdtemp(tmpl);
    std::filesystem::create_directories(home_ / "run");
    std::filesystem::permissions(home_ / "run", std::filesystem::perms::owner_all);
    setenv("HOME", home_.c_str(), 1);
    setenv("XDG_DATA_HOME", (home_ / "data").c_str(), 1);
    setenv("XDG_RUNTIME_DIR", (home_ / "run").c_str(), 1);
    unsetenv("DISPLAY");
    unsetenv("WAYLAND_DISPLAY");
    // The bus is a child that dies with this process; the keyring daemon ends with its bus.
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    pid_t parent = getpid();
    bus_pid_ = fork();
    ASSERT_GE(bus_pid_, 0);
    if (bus_pid_ == 0) {
      prctl(PR_SET_PDEATHSIG, SIGTERM);
      if (getppid() != parent) _exit(1);
      close(fds[0]);
      std::string fd = "--print-address=" + std::to_string(fds[1]);
      execlp("dbus-daemon", "dbus-daemon", "--session", "--nofork", fd.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    close(fds[1]);
    std::string address;
    char c;
    while (read(fds[0], &c, 1) == 1 && c != '\n') address += c;
    close(fds[0]);
    ASSERT_FALSE(address.empty()) << "no D-Bus session daemon";
    setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
    // With a password on its input the daemon creates and unlocks the login keyring.
    sh("printf test | gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1");
  }
  void TearDown() override {
    if (bus_pid_ > 0) {
      kill(bus_pid_, SIGTERM);
      waitpid(bus_pid_, nullptr, 0);
    }
    std::error_code ec;
    std::filesystem::remove_all(home_, ec);
  }

 private:
  std::filesystem::path home_;
  pid_t bus_pid_ = 0;
};

[[maybe_unused]] auto* const keyring_env = ::testing::AddGlobalTestEnvironment(new PrivateKeyring);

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
  std::string seen = sh("secret-tool lookup service io.zavikworks.zavikterm.remote-2fa account '" +
                        VAULT_A.string() + "' | od -An -tx1 | tr -d ' \\n'");
  EXPECT_EQ(seen, hex_encode(a->reveal()));

  // Storing again replaces, never adds a second item.
  ASSERT_TRUE(store_secret(VAULT_A, b->reveal()));
  EXPECT_EQ(hex_encode(load_secret(VAULT_A)->reveal()), hex_encode(b->reveal()));
  std::string items = sh("secret-tool search --all service io.zavikworks.zavikterm.remote-2fa account '" +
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
  sh("printf 'short' | secret-tool store --label=x service io.zavikworks.zavikterm.remote-2fa account '" +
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
