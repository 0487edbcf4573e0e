// The SSH key commands through the dispatcher: keys generated into a private HOME, and installed
// on OpenSSH's sshd whose SFTP sessions run as the unprivileged user "nobody" in a home folder of
// their own. The installed key then logs in.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "app/core/tests/records_support.h"
#include "app/terms/hostkeys.h"
#include "ssh/tests/e2e_util.h"
#include "ssh/tests/fixtures/other_sshd.h"
#include "ssh/tests/fixtures/sshd.h"
#include "vault/vault.h"

using namespace zd;
using namespace zd::commands;
using namespace zd::testing;
namespace sshfx = zd::ssh::testing;

namespace {

constexpr uid_t NOBODY = 65534;

struct StatInfo {
  std::uint32_t mode = 0;
  ino_t inode = 0;
  uid_t uid = 0;
};
StatInfo stat_of(const fs::path& p) {
  struct stat st{};
  if (::lstat(p.c_str(), &st) != 0) return {};
  return {static_cast<std::uint32_t>(st.st_mode & 07777), st.st_ino, st.st_uid};
}

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::ranges::sort(out);
  return out;
}

// The tests run as root: a chown that fails means the fixture is not what the test expects.
void give(const fs::path& p, uid_t owner) {
  if (::chown(p.c_str(), owner, owner) != 0) throw std::system_error(errno, std::generic_category(), "chown " + p.string());
}

// The remote account's home folder: inside a folder everyone may pass through, owned by nobody.
struct RemoteHome {
  RemoteHome() {
    fs::permissions(base.path(), fs::perms(0755));
    fs::create_directory(path);
    give(path, NOBODY);
  }
  sshfx::TempDir base;
  fs::path path = base.path() / "home";
  fs::path ssh() const { return path / ".ssh"; }
  fs::path keys() const { return path / ".ssh" / "authorized_keys"; }
  void write_keys(const std::string& text, uid_t owner = NOBODY) {
    fs::create_directories(ssh());
    give(ssh(), NOBODY);
    sshfx::write_file(keys(), text);
    give(keys(), owner);
  }
};

// `extra`: more options of sftp-server, e.g. requests it refuses.
sshfx::Sshd::Options as_nobody(const fs::path& home, const std::string& extra = "") {
  sshfx::Sshd::Options o;
  o.sftp_subsystem = "/usr/bin/setpriv --reuid=65534 --regid=65534 --clear-groups /usr/lib/openssh/sftp-server " +
                     extra + " -d " + home.string();
  return o;
}

class KeysE2E : public ::testing::Test {
 protected:
  KeysE2E() : sshd_(as_nobody(remote_.path)), home_env_("HOME", local_home_.path().string()) {
    login_ = sshfx::make_key(keys_.path(), "login");
    sshd_.authorize(login_);
    session_id_ = save_session(sshd_.port(), login_.private_key.string());
    trust_host(sshd_);
  }

  std::string save_session(std::uint16_t port, const std::string& key_path) {
    Json session = {{"name", "box"},
                    {"kind", "ssh"},
                    {"host", "127.0.0.1"},
                    {"port", port},
                    {"user", sshfx::current_user()},
                    {"auth", {{"type", "key_file"}, {"path", key_path}, {"passphrase", nullptr}}}};
    return app_.ok_text(app_.call("session_save", {{"session", session}}));
  }

  template <class Server>
  void trust_host(const Server& server) {
    std::string name = hostkey_name("127.0.0.1", server.port());
    auto id = app_.with_vault([&](vault::Vault& v) { return v.blind_id(HOSTKEY_KIND, name); });
    ASSERT_TRUE(id);
    app_.put(*id, HOSTKEY_KIND, hostkey_data("127.0.0.1", server.port(), "ssh-ed25519", server.host_fingerprint()));
  }

  HeadlessApp::Answer install(const std::string& key, const std::string& session = {}) {
    return app_.call("ssh_key_install", {{"sessionId", session.empty() ? session_id_ : session}, {"keyName", key}});
  }

  std::string public_line(const std::string& key) { return app_.ok_text(app_.call("ssh_key_public", {{"name", key}})); }

  sshfx::TempDir keys_;
  TempDir local_home_;
  RemoteHome remote_;
  sshfx::Sshd sshd_;
  ScopedEnv home_env_;
  sshfx::KeyPair login_;
  RecordsApp app_;
  std::string session_id_;
};

TEST_F(KeysE2E, GenerateListAndReadInTheHomeFolder) {
  auto made = app_.call("ssh_key_generate", {{"name", "  work  "}, {"passphrase", nullptr}, {"comment", "me@laptop"}});
  ASSERT_TRUE(made) << made.error();
  EXPECT_EQ(made->at("name"), "work");
  EXPECT_EQ(made->at("comment"), "me@laptop");
  EXPECT_EQ(made->at("encrypted"), false);

  fs::path dir = local_home_.path() / ".ssh";
  EXPECT_EQ(stat_of(dir).mode, 0700u);
  EXPECT_EQ(stat_of(dir / "work").mode, 0600u);
  auto list = app_.call("ssh_keys_list");
  ASSERT_TRUE(list) << list.error();
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].at("fingerprint"), sshfx::fingerprint_of(dir / "work.pub"));
  EXPECT_EQ(public_line("work") + "\n", sshfx::read_file(dir / "work.pub"));

  auto again = app_.call("ssh_key_generate", {{"name", "work"}, {"comment", ""}});
  EXPECT_EQ(again.error(), "could not read private key: work already exists in " + dir.string() + "; choose another name");
  EXPECT_EQ(app_.call("ssh_key_public", {{"name", ".x"}}).error(), "could not read private key: invalid key name");

  ScopedEnv no_home("HOME", std::nullopt);
  // Without HOME the user database answers; the list call still succeeds.
  EXPECT_TRUE(app_.call("ssh_keys_list"));
}

TEST_F(KeysE2E, InstallCreatesTheFolderThenFindsTheKeyThere) {
  ASSERT_TRUE(app_.call("ssh_key_generate", {{"name", "deploy"}, {"comment", "deploy key"}}));
  auto first = install("deploy");
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(*first, "added");
  EXPECT_EQ(stat_of(remote_.ssh()).mode, 0700u);
  EXPECT_EQ(stat_of(remote_.keys()).mode, 0600u);
  EXPECT_EQ(stat_of(remote_.keys()).uid, NOBODY);
  EXPECT_EQ(sshfx::read_file(remote_.keys()), public_line("deploy") + "\n");

  auto before = stat_of(remote_.keys());
  auto second = install("deploy");
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(*second, "already");
  EXPECT_EQ(stat_of(remote_.keys()).inode, before.inode);
  EXPECT_EQ(sshfx::read_file(remote_.keys()), public_line("deploy") + "\n");
  EXPECT_EQ(names_in(remote_.ssh()), std::vector<std::string>{"authorized_keys"});
}

TEST_F(KeysE2E, ExistingKeysStayByteForByteAndTheInstalledKeyLogsIn) {
  ASSERT_TRUE(app_.call("ssh_key_generate", {{"name", "laptop"}, {"passphrase", "open sesame"}, {"comment", "new"}}));
  // sshd reads the account's own file from now on; it holds the login key, a comment, a line with a
  // byte that is not UTF-8 and no line feed at the end.
  const std::string existing = "# managed by hand\n" + login_.public_line() + "\nfrom=\"10.0.0.1\" ssh-rsa AAAA \xff odd";
  remote_.write_keys(existing);
  fs::remove(sshd_.dir() / "authorized_keys");
  fs::create_symlink(remote_.keys(), sshd_.dir() / "authorized_keys");

  auto r = install("laptop");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, "added");
  EXPECT_EQ(sshfx::read_file(remote_.keys()), existing + "\n" + public_line("laptop") + "\n");
  EXPECT_EQ(stat_of(remote_.keys()).mode, 0600u);
  EXPECT_EQ(names_in(remote_.ssh()), std::vector<std::string>{"authorized_keys"});

  // The key we generated and installed opens a session (its passphrase through our own format).
  auto conn = sshfx::connect({sshfx::hop(sshd_.port(), ssh::AuthMethod::key_file(
                                                           (local_home_.path() / ".ssh" / "laptop").string(), "open sesame"))});
  ASSERT_TRUE(conn) << sshfx::error_text(conn);
  sshfx::run_sync((*conn)->disconnect());
}

TEST_F(KeysE2E, AnUnreadableKeyFileIsRefusedAndLeftAlone) {
  ASSERT_TRUE(app_.call("ssh_key_generate", {{"name", "blocked"}, {"comment", ""}}));
  const std::string existing = "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIOMqqnkVzrm0SdG6UOoqKLsabgH5C9okWi0dh2l9GKJl keep\n";
  remote_.write_keys(existing, 0);  // root's file, mode 0600: nobody may not read it
  auto before = stat_of(remote_.keys());

  auto r = install("blocked");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("ermission denied"), std::string::npos) << r.error();
  EXPECT_EQ(sshfx::read_file(remote_.keys()), existing);
  EXPECT_EQ(stat_of(remote_.keys()).inode, before.inode);
  EXPECT_EQ(names_in(remote_.ssh()), std::vector<std::string>{"authorized_keys"});
}

TEST_F(KeysE2E, WithoutPosixRenameTheOldFileStaysUntilTheNewOneIsInPlace) {
  RemoteHome home;
  sshfx::Sshd strict(as_nobody(home.path, "-P posix-rename"));  // offers the extension, then refuses it
  strict.authorize(login_);
  trust_host(strict);
  std::string id = save_session(strict.port(), login_.private_key.string());
  ASSERT_TRUE(app_.call("ssh_key_generate", {{"name", "k2"}, {"comment", "two"}}));
  const std::string existing = "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIOMqqnkVzrm0SdG6UOoqKLsabgH5C9okWi0dh2l9GKJl keep\n";
  home.write_keys(existing);

  auto r = install("k2", id);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, "added");
  EXPECT_EQ(sshfx::read_file(home.keys()), existing + public_line("k2") + "\n");
  EXPECT_EQ(stat_of(home.keys()).mode, 0600u);
  EXPECT_EQ(names_in(home.ssh()), std::vector<std::string>{"authorized_keys"});
  EXPECT_EQ(*install("k2", id), "already");
}

TEST_F(KeysE2E, AServerWithoutSftpIsToldAboutAndNoKeyIsSent) {
  sshfx::Sshd::Options o;
  o.sftp_subsystem = "";
  sshfx::Sshd bare(o);
  bare.authorize(login_);
  trust_host(bare);
  std::string id = save_session(bare.port(), login_.private_key.string());
  ASSERT_TRUE(app_.call("ssh_key_generate", {{"name", "k"}, {"comment", ""}}));
  auto before = bare.session_processes();

  auto r = install("k", id);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("this host has no SFTP, so the key cannot be installed automatically (")) << r.error();
  EXPECT_TRUE(r.error().ends_with("). Copy the public key and add it to ~/.ssh/authorized_keys by hand.")) << r.error();
  // The command's own connection is gone again.
  EXPECT_TRUE(eventually([&] { return bare.session_processes() <= before; }));

  // A key name that breaks the rule fails before anything connects.
  EXPECT_EQ(install("../k", id).error(), "could not read private key: invalid key name");
}

// Dropbear runs the SFTP server through the account's login shell. A start-up file that writes
// to standard error leaves SFTP as it is; where SFTP cannot start, the sentence says why, and says
// "no SFTP" only when the server refused it: a shell's status 127 does not tell which program was
// missing.
TEST_F(KeysE2E, DropbearTakesTheKeyThroughANoisyLoginShellAndSaysWhyWhenItCannot) {
  ASSERT_TRUE(app_.call("ssh_key_generate", {{"name", "k"}, {"comment", ""}}));
  const std::string tail = "). Copy the public key and add it to ~/.ssh/authorized_keys by hand.";
  struct Case {
    const char* name;
    sshfx::Account account;
    std::string answer;  // "added", or the failure's sentence
  } cases[] = {
      {"stty in .bashrc", {.shell = "/bin/bash", .files = {{".bashrc", "stty erase ^H\n"}}}, "added"},
      {"no SFTP server program",
       {.shell = "/bin/sh", .without_sftp_server = true},
       "SFTP could not start on this host, so the key cannot be installed automatically (the account's login "
       "shell stopped with status 127, as a shell does when it cannot find a program (it said \"sh: 1: "
       "/usr/lib/sftp-server: not found\"): the server may have no SFTP server program, a command it forces on "
       "this key or account (command= in authorized_keys, or ForceCommand) may not be found, or a login file of the "
       "account may stop the shell with this status" + tail},
      {"a login file that ends the shell",
       {.shell = "/bin/bash", .files = {{".bashrc", "echo 'disk quota exceeded' >&2\nexit 1\n"}}},
       "SFTP could not start on this host, so the key cannot be installed automatically (the "
       "account's login shell, the server's SFTP program or a command the server runs in its place stopped with "
       "status 1 (it said \"disk quota exceeded\")" +
           tail},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    sshfx::Dropbear server(c.account);
    server.authorize(login_);
    trust_host(server);
    auto r = install("k", save_session(server.port(), login_.private_key.string()));
    EXPECT_EQ(r ? r->get<std::string>() : r.error(), c.answer) << server.log();
    if (c.answer == "added") {
      EXPECT_NE(sshfx::read_file(server.home() / ".ssh" / "authorized_keys").find(public_line("k")), std::string::npos);
    }
  }
}

}  // namespace
