// SSH tabs as the interface drives them, through the dispatcher, against real servers on loopback:
// OpenSSH sshd for shells and jump hosts, the scripted asyncssh server for code rounds and exit
// statuses. Host keys are trusted in a real vault.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>

#include "app/core/tests/tabs_support.h"
#include "app/terms/hostkeys.h"
#include "app/terms/prompts.h"
#include "app/terms/ssh_tabs.h"
#include "base/unicode.h"
#include "ssh/connection.h"
#include "ssh/tests/fixtures/other_sshd.h"
#include "ssh/tests/fixtures/scripted_server.h"
#include "ssh/tests/fixtures/sshd.h"
#include "term/tests/support.h"
#include "vault/vault.h"

using namespace zd;
using namespace zd::commands;
using namespace zd::testing;
namespace sshfx = zd::ssh::testing;
namespace tt = zd::term::test;
using shell::headless::MemoryChannel;

namespace {

Json key_session(const std::string& name, std::uint16_t port, const sshfx::KeyPair& key,
                 std::vector<std::string> jump = {}) {
  return Json{{"name", name},
              {"kind", "ssh"},
              {"host", "127.0.0.1"},
              {"port", port},
              {"user", sshfx::current_user()},
              {"jump", jump},
              {"auth", {{"type", "key_file"}, {"path", key.private_key.string()}, {"passphrase", nullptr}}}};
}

class SshTabsTest : public ::testing::Test {
 protected:
  SshTabsTest()
      : home_("HOME", home_dir_.path().string()), state_home_("XDG_STATE_HOME", std::nullopt),
        t_(vault_dir_.path() / "vault.json") {
    user_key_ = sshfx::make_key(home_dir_.path(), "id_ed25519");
    give_vault(t_, vault_dir_.path() / "vault.json");
  }
  ~SshTabsTest() override { set_prompt_expiry(PROMPT_EXPIRY); }

  std::string save(const Json& session) {
    auto r = t_.call("session_save", {{"session", session}});
    EXPECT_TRUE(r) << r.error();
    return r ? r->get<std::string>() : "";
  }

  // Starts term_open_ssh and accepts each host-key prompt that comes, checking the hosts asked.
  HeadlessApp::Answer open_accepting(const std::string& session_id, const std::shared_ptr<MemoryChannel>& ch,
                                     const std::vector<std::pair<std::uint16_t, std::string>>& expected_prompts) {
    std::size_t seen = count_events("hostkey-prompt");
    auto answer = t_.app().invoke("term_open_ssh", {{"sessionId", session_id},
                                                    {"cols", 80},
                                                    {"rows", 24},
                                                    {"onData", HeadlessApp::channel_arg(*ch)}});
    for (const auto& [port, fingerprint] : expected_prompts) {
      auto ev = t_.app().wait_event("hostkey-prompt", 30s, seen++);
      if (!ev) return std::unexpected(std::string("no host-key prompt"));
      EXPECT_EQ(ev->payload.at("host"), "127.0.0.1");
      EXPECT_EQ(ev->payload.at("port"), port);
      EXPECT_EQ(ev->payload.at("algorithm"), "ssh-ed25519");
      EXPECT_EQ(ev->payload.at("fingerprint"), fingerprint);
      t_.call("hostkey_decide", {{"requestId", ev->payload.at("request_id")}, {"accept", true}});
    }
    if (answer.wait_for(60s) != std::future_status::ready) return std::unexpected(std::string("no answer"));
    return answer.get();
  }

  std::uint32_t uses(const std::string& session_id) {
    auto list = t_.call("session_list");
    for (const auto& s : *list)
      if (s.at("id") == session_id) return s.at("uses");
    return 0;
  }

  std::size_t count_events(std::string_view name) {
    std::size_t n = 0;
    for (const auto& e : t_.app().events()) n += e.name == name;
    return n;
  }

  Json stored_hostkey(std::uint16_t port) {
    return with_vault(t_.state(), [&](vault::Vault& v) -> std::expected<Json, std::string> {
             auto id = v.blind_id(HOSTKEY_KIND, hostkey_name("127.0.0.1", port));
             auto rec = v.get(*id);
             if (!rec || !*rec) return Json(nullptr);
             return (*rec)->data;
           })
        .value_or(Json(nullptr));
  }

  TempDir home_dir_, vault_dir_;
  ScopedEnv home_, state_home_;
  TabsApp t_;
  sshfx::KeyPair user_key_;
};

TEST_F(SshTabsTest, JumpChainShellResizeAttachLogCloseAndTrustedKeys) {
  sshfx::Sshd jump, target;
  jump.authorize(user_key_);
  target.authorize(user_key_);
  std::string jump_id = save(key_session("jump", jump.port(), user_key_));
  // The target takes its jump host and its key from its group.
  auto group = t_.call("group_save", {{"group", {{"name", "lab"}, {"jump", {jump_id}}, {"auth", key_session("", 0, user_key_).at("auth")}}}});
  ASSERT_TRUE(group) << group.error();
  Json member = key_session("target", target.port(), user_key_);
  member["auth"] = {{"type", "agent"}};
  member["group"] = *group;
  member["inherit"] = {"jump", "auth"};
  std::string target_id = save(member);

  // The runtime's threads and its timer descriptors come with the first task and the first timer;
  // have them before anyone counts.
  run_task([]() -> rt::Task<int> {
    co_await rt::sleep_for(1ms);
    co_return 0;
  }()).get();
  std::size_t threads_before = tt::threads(), fds_before = tt::open_fds();

  // First open: one host-key prompt per hop, jump host first.
  auto ch = t_.app().new_channel();
  auto opened = open_accepting(target_id, ch,
                               {{jump.port(), jump.host_fingerprint()}, {target.port(), target.host_fingerprint()}});
  ASSERT_TRUE(opened) << opened.error();
  auto id = opened->get<std::uint32_t>();
  EXPECT_EQ(t_.state().tab_sessions.with([&](auto& m) { return m.at(id); }), target_id);

  // The shell answers on the tab's channel.
  ASSERT_TRUE(t_.call("term_write", {{"id", id}, {"data", "echo zd-$((6*7))\n"}}));
  ASSERT_TRUE(ch->wait_for("zd-42", 20s)) << as_chars(ch->all_bytes());

  ASSERT_EQ(t_.call("term_resize", {{"id", id}, {"cols", 132}, {"rows", 43}}).value(), nullptr);
  t_.call("term_write", {{"id", id}, {"data", "stty size\n"}});
  ASSERT_TRUE(ch->wait_for("43 132", 20s)) << as_chars(ch->all_bytes());

  // A second channel first receives everything so far, then the stream moves to it.
  auto second = t_.app().new_channel();
  ASSERT_EQ(t_.call("term_attach", {{"id", id}, {"onData", HeadlessApp::channel_arg(*second)}}).value(), nullptr);
  ASSERT_FALSE(second->messages().empty());
  EXPECT_NE(as_chars(second->messages()[0]).find("zd-42"), std::string_view::npos);

  auto log = t_.call("term_log_start", {{"id", id}, {"name", "target shell"}});
  ASSERT_TRUE(log) << log.error();
  t_.call("term_write", {{"id", id}, {"data", "printf '\\033[1mlogged\\033[0m-%s\\n' line\n"}});
  // the whole line, its end included: the log is read once it has stopped
  ASSERT_TRUE(second->wait_for("logged\x1b[0m-line\r\n", 20s));
  t_.call("term_log_stop", {{"id", id}});
  fs::path log_path = log->get<std::string>();
  EXPECT_TRUE(log_path.filename().string().starts_with("target-shell-")) << log_path;
  EXPECT_EQ(fs::status(log_path.parent_path()).permissions() & fs::perms::all, fs::perms::owner_all);
  std::string logged = sshfx::read_file(log_path);
  EXPECT_NE(logged.find("logged-line\n"), std::string::npos) << logged;
  EXPECT_EQ(logged.find('\x1b'), std::string::npos);
  EXPECT_EQ(logged.find('\r'), std::string::npos);

  // Closing ends the stream with "term-exit" and lets the connection go.
  std::weak_ptr<ssh::SshConnection> conn =
      t_.state().terms.with([&](auto& m) { return std::get<SshTerm>(m.at(id)).connection; });
  t_.close_tab(id);
  EXPECT_EQ(t_.term_exit(id), (Json{{"id", id}, {"code", nullptr}}));
  EXPECT_TRUE(eventually([&] { return conn.expired(); }));
  // Its I/O thread, output pump and sockets are gone too.
  EXPECT_TRUE(eventually([&] { return tt::threads() <= threads_before && tt::open_fds() <= fds_before; }))
      << tt::threads() << "/" << threads_before << " threads, " << tt::open_fds() << "/" << fds_before << " descriptors";
  EXPECT_FALSE(t_.state().terms.with([&](auto& m) { return m.contains(id); }));
  EXPECT_FALSE(t_.state().outputs.with([&](auto& m) { return m.contains(id); }));
  EXPECT_FALSE(t_.state().tab_sessions.with([&](auto& m) { return m.contains(id); }));
  EXPECT_EQ(t_.call("term_write", {{"id", id}, {"data", "x"}}).error(), "no such terminal");

  // Both keys are trusted now: the second open asks nothing and gets a new id.
  auto keys = t_.call("hostkeys_list");
  ASSERT_TRUE(keys) << keys.error();
  ASSERT_EQ(keys->size(), 2u);
  EXPECT_EQ(stored_hostkey(target.port()).at("fingerprint"), target.host_fingerprint());
  std::size_t prompts = count_events("hostkey-prompt");
  auto again = open_accepting(target_id, t_.app().new_channel(), {});
  ASSERT_TRUE(again) << again.error();
  EXPECT_GT(again->get<std::uint32_t>(), id);
  EXPECT_EQ(count_events("hostkey-prompt"), prompts);
  EXPECT_EQ(uses(target_id), 2u);
  EXPECT_EQ(uses(jump_id), 0u);  // a jump host is not opened as a tab of its own

  // Locking the vault with its tabs closes this one as term_close would.
  auto again_id = again->get<std::uint32_t>();
  conn = t_.state().terms.with([&](auto& m) { return std::get<SshTerm>(m.at(again_id)).connection; });
  ASSERT_EQ(t_.call("vault_lock", {{"closeSessions", true}}).value(), nullptr);
  EXPECT_EQ(t_.term_exit(again_id), (Json{{"id", again_id}, {"code", nullptr}}));
  EXPECT_TRUE(eventually([&] { return conn.expired(); }));
  EXPECT_TRUE(t_.state().terms.with([](auto& m) { return m.empty(); }));
  ASSERT_TRUE(t_.call("vault_unlock", {{"passphrase", "correct horse battery staple"}}));

  // The target's key changes: refused until the user accepts it again. The jump host is not asked.
  ASSERT_TRUE(with_vault(t_.state(), [&](vault::Vault& v) {
    return v.put(*v.blind_id(HOSTKEY_KIND, hostkey_name("127.0.0.1", target.port())), HOSTKEY_KIND,
                 hostkey_data("127.0.0.1", target.port(), "ssh-ed25519", "SHA256:formerkey"));
  }));
  for (bool accept : {false, true}) {
    std::size_t seen = count_events("hostkey-prompt");
    auto answer = t_.app().invoke("term_open_ssh", {{"sessionId", target_id},
                                                    {"cols", 80},
                                                    {"rows", 24},
                                                    {"onData", HeadlessApp::channel_arg(*t_.app().new_channel())}});
    auto ev = t_.app().wait_event("hostkey-prompt", 30s, seen);
    ASSERT_TRUE(ev);
    EXPECT_EQ(ev->payload.at("port"), target.port());
    EXPECT_EQ(ev->payload.at("changed_from"), "SHA256:formerkey");
    t_.call("hostkey_decide", {{"requestId", ev->payload.at("request_id")}, {"accept", accept}});
    auto r = answer.get();
    if (!accept) {
      EXPECT_EQ(r.error(), "host key rejected");
      EXPECT_EQ(stored_hostkey(target.port()).at("fingerprint"), "SHA256:formerkey");
    } else {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(stored_hostkey(target.port()).at("fingerprint"), target.host_fingerprint());
      t_.close_tab(r->get<std::uint32_t>());
    }
    EXPECT_EQ(count_events("hostkey-prompt"), seen + 1);
  }

  // Forgetting a key asks again next time; other kinds of record are not host keys.
  std::string key_id = keys->at(0).at("id");
  EXPECT_EQ(t_.call("hostkey_forget", {{"id", target_id}}).error(), "not a trusted host key");
  EXPECT_EQ(t_.call("hostkey_forget", {{"id", key_id}}).value(), nullptr);
  EXPECT_EQ(t_.call("hostkeys_list")->size(), 1u);
  EXPECT_EQ(t_.call("hostkey_forget", {{"id", key_id}}).error(), "not a trusted host key");
}

// Locking the vault with closeSessions while a tab is still opening (its host-key prompt open) cancels
// the open: even a prompt accepted afterwards leaves no shell on the server and no tab behind.
TEST_F(SshTabsTest, LockingDuringAnOpenLeavesNoShellBehind) {
  sshfx::Sshd server;
  server.authorize(user_key_);
  std::string id = save(key_session("late", server.port(), user_key_));
  run_task([]() -> rt::Task<int> {
    co_await rt::sleep_for(1ms);
    co_return 0;
  }()).get();
  std::size_t threads_before = tt::threads(), fds_before = tt::open_fds();
  auto answer = t_.app().invoke("term_open_ssh", {{"sessionId", id},
                                                  {"cols", 80},
                                                  {"rows", 24},
                                                  {"onData", HeadlessApp::channel_arg(*t_.app().new_channel())}});
  auto prompt = t_.app().wait_event("hostkey-prompt", 30s);
  ASSERT_TRUE(prompt);
  ASSERT_EQ(t_.call("vault_lock", {{"closeSessions", true}}).value(), nullptr);
  // The dialog was still on screen and the user accepts it.
  t_.call("hostkey_decide", {{"requestId", prompt->payload.at("request_id")}, {"accept", true}});
  ASSERT_EQ(answer.wait_for(60s), std::future_status::ready);
  auto r = answer.get();
  EXPECT_EQ(r ? std::string("opened tab ") + r->dump() : r.error(), "cancelled");
  EXPECT_TRUE(t_.state().terms.with([](auto& m) { return m.empty(); }));
  EXPECT_EQ(t_.call("vault_status").value(), (Json{{"exists", true}, {"unlocked", false}}));
  // Give a shell that was started anyway time to show up on the server, then count.
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(server.shells(), 0u);
  EXPECT_TRUE(eventually([&] { return tt::threads() <= threads_before && tt::open_fds() <= fds_before; }))
      << tt::threads() << "/" << threads_before << " threads, " << tt::open_fds() << "/" << fds_before << " descriptors";
}

TEST_F(SshTabsTest, UnansweredHostKeyExpiresAsARefusalAndTakesNoTabId) {
  sshfx::Sshd server;
  server.authorize(user_key_);
  std::string id = save(key_session("quiet", server.port(), user_key_));
  set_prompt_expiry(300ms);
  std::uint32_t next = t_.state().next_tab_id.load();
  auto r = t_.call("term_open_ssh",
                   {{"sessionId", id}, {"cols", 80}, {"rows", 24}, {"onData", HeadlessApp::channel_arg(*t_.app().new_channel())}});
  EXPECT_EQ(r.error(), "host key rejected");
  EXPECT_EQ(count_events("hostkey-prompt"), 1u);
  EXPECT_TRUE(t_.state().hostkey_requests.with([](auto& m) { return m.empty(); }));
  EXPECT_EQ(t_.state().next_tab_id.load(), next);
  EXPECT_EQ(t_.call("hostkeys_list")->size(), 0u);
}

TEST_F(SshTabsTest, CodeRoundGoesToTheUserAndTheShellsEndCarriesItsStatus) {
  // The stored password answers the password question; only the code question reaches the user.
  sshfx::ScriptedServer server({{"password", nullptr},
                                {"shell_status", 3},
                                {"kbd_rounds", Json::array({Json{{"name", "otp"},
                                                                 {"instructions", "Two factors"},
                                                                 {"prompts", Json::array({Json::array({"Password:", false}),
                                                                                          Json::array({"Verification code:", true})})},
                                                                 {"answers", {"pw", "123456"}}}})}});
  std::string id = save({{"name", "otp"},
                         {"host", "127.0.0.1"},
                         {"port", server.port()},
                         {"user", "alice"},
                         {"otp", true},
                         {"auth", {{"type", "password"}, {"password", "pw"}}}});
  auto ch = t_.app().new_channel();
  auto answer = t_.app().invoke("term_open_ssh",
                                {{"sessionId", id}, {"cols", 80}, {"rows", 24}, {"onData", HeadlessApp::channel_arg(*ch)}});
  auto key = t_.app().wait_event("hostkey-prompt", 30s);
  ASSERT_TRUE(key);
  t_.call("hostkey_decide", {{"requestId", key->payload.at("request_id")}, {"accept", true}});
  auto otp = t_.app().wait_event("otp-prompt", 30s);
  ASSERT_TRUE(otp);
  EXPECT_EQ(otp->payload.at("host"), "127.0.0.1");
  EXPECT_EQ(otp->payload.at("port"), server.port());
  EXPECT_EQ(otp->payload.at("user"), "alice");
  EXPECT_EQ(otp->payload.at("name"), "otp");
  EXPECT_EQ(otp->payload.at("instructions"), "Two factors");
  EXPECT_EQ(otp->payload.at("prompts"), Json::array({Json{{"text", "Verification code:"}, {"echo", true}}}));
  t_.call("otp_answer", {{"requestId", otp->payload.at("request_id")}, {"answers", {"123456"}}});
  auto r = answer.get();
  ASSERT_TRUE(r) << r.error() << "\n" << server.events();
  EXPECT_EQ(t_.term_exit(r->get<std::uint32_t>()), (Json{{"id", *r}, {"code", 3}}));
  // The tab stays until it is closed.
  EXPECT_TRUE(t_.state().terms.with([&](auto& m) { return m.contains(r->get<std::uint32_t>()); }));
  t_.close_tab(r->get<std::uint32_t>());

  // Cancelling the code fails the open with the SSH layer's sentence.
  std::size_t seen = count_events("otp-prompt");
  answer = t_.app().invoke("term_open_ssh",
                           {{"sessionId", id}, {"cols", 80}, {"rows", 24}, {"onData", HeadlessApp::channel_arg(*ch)}});
  otp = t_.app().wait_event("otp-prompt", 30s, seen);
  ASSERT_TRUE(otp);
  t_.call("otp_answer", {{"requestId", otp->payload.at("request_id")}, {"answers", nullptr}});
  EXPECT_EQ(answer.get().error(), "authentication failed (verification cancelled)");

  // A shell that ends without reporting a status ends its tab with a null code.
  sshfx::ScriptedServer silent({{"password", "pw"}, {"shell_status", "none"}});
  std::string quiet = save({{"name", "quiet"},
                            {"host", "127.0.0.1"},
                            {"port", silent.port()},
                            {"user", "bob"},
                            {"auth", {{"type", "password"}, {"password", "pw"}}}});
  auto opened = open_accepting(quiet, ch, {{silent.port(), silent.host_fingerprint()}});
  ASSERT_TRUE(opened) << opened.error() << "\n" << silent.events();
  EXPECT_EQ(t_.term_exit(opened->get<std::uint32_t>()), (Json{{"id", *opened}, {"code", nullptr}}));
}

TEST_F(SshTabsTest, JumpListMistakesFailBeforeAnyNetworkActivity) {
  std::string self_id = "aaaaaaaaaaaaaaaaaaaaaaaa";
  Json self = key_session("self", 1, user_key_, {self_id});
  self["id"] = self_id;
  save(self);
  std::string dangling = save(key_session("dangling", 1, user_key_, {"bbbbbbbbbbbbbbbbbbbbbbbb"}));
  auto ch = HeadlessApp::channel_arg(*t_.app().new_channel());
  std::uint32_t next = t_.state().next_tab_id.load();
  struct Case {
    std::string id, error;
  } cases[] = {
      {self_id, "a session cannot jump through itself"},
      {dangling, "a configured jump host no longer exists"},
      {"cccccccccccccccccccccccc", "session not found"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(t_.call("term_open_ssh", {{"sessionId", c.id}, {"cols", 80}, {"rows", 24}, {"onData", ch}}).error(),
              c.error);
  EXPECT_EQ(t_.state().next_tab_id.load(), next);
  EXPECT_EQ(count_events("hostkey-prompt"), 0u);
}

}  // namespace

namespace {

// A local account whose login shell is `shell`, made once and kept (its home holds nothing else
// of ours between runs); an unlocked account with no password, so that sshd lets a key in.
struct Account {
  std::string name;
  fs::path home;
  uid_t uid;
};

Account account(const std::string& name, const std::string& shell) {
  int lock = ::open("/tmp/zd-accounts.lock", O_CREAT | O_RDWR | O_CLOEXEC, 0600);
  ::flock(lock, LOCK_EX);
  if (!::getpwnam(name.c_str())) sshfx::run_checked({"/usr/sbin/useradd", "-m", "-U", "-s", shell, name});
  sshfx::run_checked({"/usr/sbin/usermod", "-s", shell, "-p", "*", name});
  ::flock(lock, LOCK_UN);
  ::close(lock);
  passwd* pw = ::getpwnam(name.c_str());
  return {name, pw->pw_dir, pw->pw_uid};
}

// busybox picks its applet by the name it runs under.
std::string busybox_ash() {
  fs::path dir = "/var/lib/zd-test-shells";
  fs::create_directories(dir);
  std::error_code ec;
  fs::create_symlink("/usr/bin/busybox", dir / "ash", ec);
  return (dir / "ash").string();
}

// The folders every process of the account (but sshd's own) runs in now.
std::set<std::string> cwds_of(uid_t uid) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator("/proc")) {
    struct stat st {};
    if (!std::isdigit(static_cast<unsigned char>(e.path().filename().string()[0])) || ::stat(e.path().c_str(), &st) != 0 ||
        st.st_uid != uid)
      continue;
    if (sshfx::read_file(e.path() / "comm") == "sshd\n") continue;
    std::error_code ec;
    fs::path cwd = fs::read_symlink(e.path() / "cwd", ec);
    if (!ec) out.insert(cwd.string());
  }
  return out;
}

std::string listed(const std::set<std::string>& folders) {
  std::string out;
  for (const auto& f : folders) out += unicode::lossy(f).substr(0, 80) + "\n";
  return out.empty() ? "(no process)" : out;
}

constexpr std::string_view OPEN_MARK = "\x1b]133;O;zd=";

}  // namespace

// "Open terminal here" with hostile folder names, against real accounts whose login shells differ:
// each tab starts in the folder, or in the home folder with the sentence, and nothing in a name
// ever runs. A forced command that echoes the command line it was asked for never shows the mark.
TEST_F(SshTabsTest, AStartFolderIsOnlyANameWhateverTheLoginShell) {
  if (::geteuid() != 0) GTEST_SKIP() << "making the login accounts of this test needs root";
  sshfx::Sshd::Options opt;
  opt.plain_shell = false;
  opt.extra_config = {"Match User zd-open-forced",
                      R"(  ForceCommand printf 'menu for %s\n' "$SSH_ORIGINAL_COMMAND"; exec /bin/sh)"};
  sshfx::Sshd server(opt);
  // the accounts read the server's key list with their own rights
  fs::permissions(server.dir(), fs::perms(0711));
  server.authorize(user_key_);
  fs::permissions(server.dir() / "authorized_keys", fs::perms(0644));

  std::vector<std::string> names = {"it's",      "back\\slash", "ends in\\", "q\\'",        "bang!x", "$(touch PWNED1)",
                                    "`touch PWNED2`", "a;touch PWNED3", "new\nline", "-leading", "\xff\xfe not utf-8",
                                    "proj\\';touch PWNED4;exec $SHELL -l;#", "\"dq\" *", "\x1b]0;title\x07",
                                    "100%s %n\\c", "trailing newline\n"};
  std::string mark = "0123456789abcdef0123456789abcdef";
  std::string want_mark = std::string(OPEN_MARK) + mark + ";";
  bool asked_key = false;
  auto open_in = [&](const std::string& sid, const std::shared_ptr<MemoryChannel>& ch, const std::string& raw_dir) {
    auto answer = t_.app().invoke("term_open_ssh", {{"sessionId", sid},
                                                    {"cols", 120},
                                                    {"rows", 30},
                                                    {"onData", HeadlessApp::channel_arg(*ch)},
                                                    {"dir", unicode::escape_raw(raw_dir)},
                                                    {"mark", mark}});
    if (!asked_key) {
      auto ev = t_.app().wait_event("hostkey-prompt", 30s, 0);
      EXPECT_TRUE(ev);
      if (ev) t_.call("hostkey_decide", {{"requestId", ev->payload.at("request_id")}, {"accept", true}});
      asked_key = true;
    }
    EXPECT_EQ(answer.wait_for(60s), std::future_status::ready);
    auto r = answer.get();
    EXPECT_TRUE(r) << r.error();
    return r ? r->get<std::uint32_t>() : 0u;
  };

  for (auto [user, shell] : std::vector<std::pair<std::string, std::string>>{{"zd-open-bash", "/bin/bash"},
                                                                           {"zd-open-dash", "/bin/dash"},
                                                                           {"zd-open-fish", "/usr/bin/fish"},
                                                                           {"zd-open-tcsh", "/bin/tcsh"},
                                                                           {"zd-open-zsh", "/usr/bin/zsh"},
                                                                           {"zd-open-ash", busybox_ash()}}) {
    SCOPED_TRACE(shell);
    // a missing shell is a broken set-up, never a case to pass over
    ASSERT_EQ(::access(shell.c_str(), X_OK), 0) << shell << " is missing: scripts/deps/term.apt installs it";
    Account acc = account(user, shell);
    fs::path base = acc.home / "names";
    fs::remove_all(base);
    std::vector<std::string> dirs;
    for (const auto& n : names) dirs.push_back((base / n).string());
    // as long as a folder to start in may be
    std::string deep = base.string();
    while (OPEN_DIR_MAX_BYTES - deep.size() > 202) deep += "/" + std::string(200, 'd');
    deep += "/" + std::string(OPEN_DIR_MAX_BYTES - deep.size() - 1, 'd');
    dirs.push_back(deep);
    for (const auto& d : dirs) fs::create_directories(d);
    Json rec = key_session(user, server.port(), user_key_);
    rec["user"] = user;
    std::string sid = save(rec);

    // what an earlier failed run left would fail every later one
    for (const auto& e : fs::directory_iterator(acc.home))
      if (e.path().filename().string().starts_with("PWNED")) fs::remove(e.path());
    auto ran = [&] {
      std::vector<std::string> found;
      for (const auto& e : fs::recursive_directory_iterator(acc.home))
        if (e.path().filename().string().starts_with("PWNED")) found.push_back(e.path().string());
      return found;
    };
    for (const auto& d : dirs) {
      SCOPED_TRACE(unicode::lossy(d.substr(base.string().size())).substr(0, 60));
      auto ch = t_.app().new_channel();
      auto id = open_in(sid, ch, d);
      EXPECT_TRUE(ch->wait_for(want_mark + "here\x07", 30s)) << as_chars(ch->all_bytes());
      EXPECT_TRUE(eventually([&] { return cwds_of(acc.uid) == std::set<std::string>{d}; }, 20s)) << listed(cwds_of(acc.uid));
      t_.close_tab(id);
      EXPECT_TRUE(eventually([&] { return cwds_of(acc.uid).empty(); }, 20s));
      // whatever else failed, nothing of the name ran
      ASSERT_EQ(ran(), std::vector<std::string>{});
    }

    // A folder removed since it was listed: the home folder, and the terminal says why.
    auto ch = t_.app().new_channel();
    auto id = open_in(sid, ch, (base / "gone").string());
    ASSERT_TRUE(ch->wait_for(want_mark + "home\x07", 30s)) << as_chars(ch->all_bytes());
    EXPECT_NE(as_chars(ch->all_bytes()).find("The folder asked for could not be entered (it is not there"), std::string_view::npos);
    EXPECT_TRUE(eventually([&] { return cwds_of(acc.uid) == std::set<std::string>{acc.home.string()}; }, 20s));
    t_.close_tab(id);

    EXPECT_EQ(ran(), std::vector<std::string>{});
    fs::remove_all(base);
  }

  // No shell to run the command: the tab ends at once, no mark.
  Account none = account("zd-open-false", "/bin/false");
  Json rec = key_session("no shell", server.port(), user_key_);
  rec["user"] = none.name;
  auto ch = t_.app().new_channel();
  auto id = open_in(save(rec), ch, none.home.string());
  EXPECT_TRUE(t_.term_exit(id, 20s));
  EXPECT_EQ(as_chars(ch->all_bytes()).find(OPEN_MARK), std::string_view::npos);
  t_.close_tab(id);

  // A forced command runs instead, and shows the command line it was asked for: no mark.
  Account forced = account("zd-open-forced", "/bin/sh");
  rec = key_session("forced", server.port(), user_key_);
  rec["user"] = forced.name;
  ch = t_.app().new_channel();
  id = open_in(save(rec), ch, forced.home.string());
  ASSERT_TRUE(ch->wait_for("menu for exec /bin/sh", 30s)) << as_chars(ch->all_bytes());
  ASSERT_TRUE(ch->wait_for(mark.substr(16), 10s));
  EXPECT_EQ(as_chars(ch->all_bytes()).find(mark), std::string_view::npos);
  EXPECT_EQ(as_chars(ch->all_bytes()).find(OPEN_MARK), std::string_view::npos);
  t_.close_tab(id);
}

// A server that runs no command on a terminal: the tab is its plain shell all the same, and says
// that it does not start in the folder asked for; no mark comes.
TEST_F(SshTabsTest, AServerThatRefusesTheStartFolderGivesItsPlainShell) {
  sshfx::ScriptedServer server({{"password", "pw"}, {"refuse_exec", true}});
  std::string sid = save({{"name", "appliance"},
                          {"host", "127.0.0.1"},
                          {"port", server.port()},
                          {"user", "admin"},
                          {"auth", {{"type", "password"}, {"password", "pw"}}}});
  auto ch = t_.app().new_channel();
  auto answer = t_.app().invoke("term_open_ssh", {{"sessionId", sid},
                                                  {"cols", 80},
                                                  {"rows", 24},
                                                  {"onData", HeadlessApp::channel_arg(*ch)},
                                                  {"dir", "/srv/www"},
                                                  {"mark", "00112233445566778899aabbccddeeff"}});
  auto key = t_.app().wait_event("hostkey-prompt", 30s);
  ASSERT_TRUE(key);
  t_.call("hostkey_decide", {{"requestId", key->payload.at("request_id")}, {"accept", true}});
  auto r = answer.get();
  ASSERT_TRUE(r) << r.error() << "\n" << server.events();
  ASSERT_TRUE(ch->wait_for("plain shell", 20s)) << as_chars(ch->all_bytes());
  std::string shown(as_chars(ch->all_bytes()));
  EXPECT_NE(shown.find("this shell starts where the server puts it, not in the folder asked for"), std::string::npos) << shown;
  EXPECT_EQ(shown.find(OPEN_MARK), std::string::npos);
  EXPECT_NE(server.events().find("exec refused"), std::string::npos);
  t_.close_tab(r->get<std::uint32_t>());

  auto refused = t_.call("term_open_ssh", {{"sessionId", sid},
                                           {"cols", 80},
                                           {"rows", 24},
                                           {"onData", HeadlessApp::channel_arg(*t_.app().new_channel())},
                                           {"dir", "srv/www"},
                                           {"mark", "00112233445566778899aabbccddeeff"}});
  EXPECT_EQ(refused.error(), "the folder to start in must be a whole path");

  // A path one byte longer than may be asked for is never sent (Dropbear drops the whole connection
  // for a command much longer than what carries the longest): the tab is a plain shell that says why.
  auto exec_requests = [&] {
    std::string ev = server.events();
    std::size_t n = 0;
    for (std::size_t at = ev.find("exec"); at != std::string::npos; at = ev.find("exec", at + 1)) ++n;
    return n;
  };
  const std::size_t before = exec_requests();
  auto long_ch = t_.app().new_channel();
  auto long_answer = t_.app().invoke("term_open_ssh", {{"sessionId", sid},
                                                       {"cols", 80},
                                                       {"rows", 24},
                                                       {"onData", HeadlessApp::channel_arg(*long_ch)},
                                                       {"dir", "/" + std::string(OPEN_DIR_MAX_BYTES, 'd')},
                                                       {"mark", "00112233445566778899aabbccddeeff"}});
  for (auto until = std::chrono::steady_clock::now() + 30s;
       long_answer.wait_for(100ms) != std::future_status::ready && std::chrono::steady_clock::now() < until;)
    if (auto again = t_.app().wait_event("hostkey-prompt", 100ms))
      t_.call("hostkey_decide", {{"requestId", again->payload.at("request_id")}, {"accept", true}});
  ASSERT_EQ(long_answer.wait_for(0s), std::future_status::ready);
  auto long_tab = long_answer.get();
  ASSERT_TRUE(long_tab) << long_tab.error();
  ASSERT_TRUE(long_ch->wait_for("plain shell", 20s)) << as_chars(long_ch->all_bytes());
  std::string long_shown(as_chars(long_ch->all_bytes()));
  EXPECT_NE(long_shown.find("The folder's path is too long to ask the server for (over 1,536 bytes)"), std::string::npos)
      << long_shown;
  EXPECT_EQ(long_shown.find(OPEN_MARK), std::string::npos);
  EXPECT_EQ(exec_requests(), before) << server.events();
  t_.close_tab(long_tab->get<std::uint32_t>());
}

// Dropbear, whose limit on a command is the smallest we know, starts a tab in the longest folder
// that may be asked for.
TEST_F(SshTabsTest, DropbearStartsATabInTheLongestFolderThatMayBeAskedFor) {
  if (::geteuid() != 0) GTEST_SKIP() << "the Dropbear account's own home needs root";
  sshfx::Dropbear server(sshfx::Account{.shell = "/bin/bash"});
  server.authorize(user_key_);
  std::string far = "/home/zd";  // the home as the server sees it
  while (OPEN_DIR_MAX_BYTES - far.size() > 202) far += "/" + std::string(200, 'd');
  far += "/" + std::string(OPEN_DIR_MAX_BYTES - far.size() - 1, 'd');
  ASSERT_EQ(far.size(), OPEN_DIR_MAX_BYTES);
  fs::create_directories(server.home() / far.substr(std::string("/home/zd/").size()));
  std::string sid = save(key_session("dropbear", server.port(), user_key_));
  std::string mark = "0123456789abcdef0123456789abcdef";
  auto ch = t_.app().new_channel();
  auto answer = t_.app().invoke("term_open_ssh", {{"sessionId", sid},
                                                  {"cols", 80},
                                                  {"rows", 24},
                                                  {"onData", HeadlessApp::channel_arg(*ch)},
                                                  {"dir", far},
                                                  {"mark", mark}});
  auto key = t_.app().wait_event("hostkey-prompt", 30s);
  ASSERT_TRUE(key);
  t_.call("hostkey_decide", {{"requestId", key->payload.at("request_id")}, {"accept", true}});
  ASSERT_EQ(answer.wait_for(60s), std::future_status::ready);
  auto r = answer.get();
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(ch->wait_for(std::string(OPEN_MARK) + mark + ";here\x07", 30s)) << as_chars(ch->all_bytes()) << server.log();
  t_.close_tab(r->get<std::uint32_t>());
}
