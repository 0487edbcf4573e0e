// Saved tunnels driven through the dispatcher against OpenSSH's sshd on loopback: start, list,
// stop and delete with what they leave behind, a reconnect at the real timings after the
// session's server process is killed, and a second start or a stop while a start is still
// waiting for the user.
#include <gtest/gtest.h>

#include "app/core/tests/records_support.h"
#include "app/records/sessions.h"
#include "app/terms/hostkeys.h"
#include "ssh/tests/e2e_util.h"
#include "ssh/tests/fixtures/loopback.h"
#include "ssh/tests/fixtures/sshd.h"
#include "vault/vault.h"

using namespace zd;
using namespace zd::commands;
using namespace zd::testing;
namespace sshfx = zd::ssh::testing;

namespace {

class TunnelsE2E : public ::testing::Test {
 protected:
  TunnelsE2E() {
    key_ = sshfx::make_key(keys_.path(), "id");
    sshd_.authorize(key_);
    Json session = {{"name", "box"},
                    {"kind", "ssh"},
                    {"host", "127.0.0.1"},
                    {"port", sshd_.port()},
                    {"user", sshfx::current_user()},
                    {"auth", {{"type", "key_file"}, {"path", key_.private_key.string()}, {"passphrase", nullptr}}}};
    session_id_ = app_.ok_text(app_.call("session_save", {{"session", session}}));
  }

  // Trusts the server's key as an earlier accepted prompt would have.
  void trust_host() { trust(sshd_); }
  void trust(const sshfx::Sshd& server) {
    std::string name = hostkey_name("127.0.0.1", server.port());
    auto id = app_.with_vault([&](vault::Vault& v) { return v.blind_id(HOSTKEY_KIND, name); });
    ASSERT_TRUE(id);
    app_.put(*id, HOSTKEY_KIND, hostkey_data("127.0.0.1", server.port(), "ssh-ed25519", server.host_fingerprint()));
  }

  std::string save_local() {
    Json t = {{"name", "echo"},      {"session_id", session_id_}, {"kind", "local"},
              {"bind_port", 0},      {"dest_host", "127.0.0.1"}, {"dest_port", echo_.port()}};
    return app_.ok_text(app_.call("tunnel_save", {{"tunnel", t}}));
  }

  Json item(const std::string& id) {
    auto list = app_.call("tunnel_list");
    EXPECT_TRUE(list) << list.error();
    for (const auto& i : *list)
      if (i.at("id") == id) return i;
    return nullptr;
  }

  std::string echo_through(std::uint16_t port, const std::string& text) {
    int fd = sshfx::tcp_dial(port);
    if (fd < 0) return "refused";
    sshfx::send_all(fd, text);
    std::string got = sshfx::recv_some(fd, text.size());
    ::close(fd);
    return got;
  }

  sshfx::TempDir keys_;
  sshfx::KeyPair key_;
  sshfx::Sshd sshd_;
  sshfx::EchoServer echo_;
  RecordsApp app_;
  std::string session_id_;
};

TEST_F(TunnelsE2E, StartListStopAndDeleteLeaveNothingRunning) {
  trust_host();
  std::string id = save_local();
  auto before = sshfx::Baseline::take();

  auto port = app_.call("tunnel_start", {{"id", id}});
  ASSERT_TRUE(port) << port.error();
  ASSERT_TRUE(port->is_number_unsigned());
  std::uint16_t p = port->get<std::uint16_t>();
  EXPECT_NE(p, 0);
  Json listed = item(id);
  EXPECT_EQ(listed["running"], true);
  EXPECT_EQ(listed["state"], "running");
  EXPECT_EQ(listed["active_port"], p);
  EXPECT_EQ(listed["last_error"], nullptr);
  EXPECT_EQ(echo_through(p, "hello through the tunnel"), "hello through the tunnel");
  EXPECT_EQ(app_.call("tunnel_start", {{"id", id}}).error(), "already running");

  EXPECT_EQ(app_.ok_text(app_.call("tunnel_stop", {{"id", id}})), "null");
  EXPECT_EQ(sshfx::tcp_dial(p), -1);
  EXPECT_EQ(item(id)["state"], "stopped");
  EXPECT_TRUE(sshfx::wait_for([&] { return sshd_.session_processes() == 0; }));
  sshfx::expect_nothing_left(before);

  auto second = app_.call("tunnel_start", {{"id", id}});
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(app_.ok_text(app_.call("tunnel_delete", {{"id", id}})), "null");
  EXPECT_EQ(sshfx::tcp_dial(second->get<std::uint16_t>()), -1);
  EXPECT_FALSE(app_.get(id));
  sshfx::expect_nothing_left(before);
}

// A bind address typed with spaces listens on that address alone: another loopback address
// finds nobody there.
TEST_F(TunnelsE2E, TheBindAddressIsTrimmedAndNoOtherIsListenedOn) {
  trust_host();
  Json t = {{"name", "spaced"},   {"session_id", session_id_}, {"kind", "local"}, {"bind_host", " 127.0.0.1\t"},
            {"bind_port", 0},     {"dest_host", "127.0.0.1"}, {"dest_port", echo_.port()}};
  std::string id = app_.ok_text(app_.call("tunnel_save", {{"tunnel", t}}));
  auto port = app_.call("tunnel_start", {{"id", id}});
  ASSERT_TRUE(port) << port.error();
  std::uint16_t p = port->get<std::uint16_t>();
  EXPECT_EQ(echo_through(p, "through"), "through");
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in other{};
  other.sin_family = AF_INET;
  other.sin_port = htons(p);
  other.sin_addr.s_addr = htonl(0x7F000002);  // 127.0.0.2
  EXPECT_NE(::connect(fd, reinterpret_cast<sockaddr*>(&other), sizeof other), 0);
  EXPECT_EQ(errno, ECONNREFUSED);
  ::close(fd);
  EXPECT_EQ(app_.ok_text(app_.call("tunnel_stop", {{"id", id}})), "null");
}

TEST_F(TunnelsE2E, ALostSessionReconnectsAtTheRealTimings) {
  trust_host();
  std::string id = save_local();
  auto port = app_.call("tunnel_start", {{"id", id}});
  ASSERT_TRUE(port) << port.error();
  ASSERT_TRUE(sshfx::wait_for([&] { return sshd_.session_processes() > 0; }));

  sshd_.kill_sessions();
  // Noticed within one watch interval; the first attempt waits a second before it connects.
  ASSERT_TRUE(sshfx::wait_for([&] { return item(id)["state"] == "reconnecting"; }, 10s));
  Json during = item(id);
  EXPECT_EQ(during["running"], true);
  EXPECT_EQ(during["last_error"], "connection lost");
  EXPECT_EQ(during["attempt"], 1);
  ASSERT_TRUE(sshfx::wait_for([&] { return item(id)["state"] == "running"; }, 20s));
  Json after = item(id);
  EXPECT_EQ(after["reconnects"], 1);
  EXPECT_EQ(after["attempt"], 0);
  EXPECT_EQ(after["last_error"], nullptr);
  std::uint16_t p = after["active_port"].get<std::uint16_t>();
  EXPECT_EQ(echo_through(p, "back again"), "back again");
  EXPECT_EQ(app_.ok_text(app_.call("tunnel_stop", {{"id", id}})), "null");
  EXPECT_EQ(sshfx::tcp_dial(p), -1);
}

// A start that is still connecting (here: waiting on the host-key question) holds its id: a second
// start is refused at once, and a stop makes the first give up whatever it made.
TEST_F(TunnelsE2E, AStartUnderWayHoldsItsIdAndAStopEndsIt) {
  std::string id = save_local();
  auto first = app_.app().invoke("tunnel_start", {{"id", id}});
  auto prompt = app_.app().wait_event("hostkey-prompt", 30s);
  ASSERT_TRUE(prompt);
  EXPECT_EQ(app_.call("tunnel_start", {{"id", id}}).error(), "already running");
  auto prompts = [&] {
    std::size_t n = 0;
    for (const auto& e : app_.app().events()) n += e.name == "hostkey-prompt";
    return n;
  };
  EXPECT_EQ(prompts(), 1u) << "the second start asked nothing";
  app_.call("hostkey_decide", {{"requestId", prompt->payload.at("request_id")}, {"accept", true}});
  auto started = first.get();
  ASSERT_TRUE(started) << started.error();

  EXPECT_EQ(app_.ok_text(app_.call("tunnel_stop", {{"id", id}})), "null");
  // Untrust the key again so that the next start waits at the question.
  std::string name = hostkey_name("127.0.0.1", sshd_.port());
  app_.with_vault([&](vault::Vault& v) { return v.delete_record(*v.blind_id(HOSTKEY_KIND, name)); });
  auto third = app_.app().invoke("tunnel_start", {{"id", id}});
  auto prompt2 = app_.app().wait_event("hostkey-prompt", 30s, 1);
  ASSERT_TRUE(prompt2);
  EXPECT_EQ(app_.ok_text(app_.call("tunnel_stop", {{"id", id}})), "null");
  app_.call("hostkey_decide", {{"requestId", prompt2->payload.at("request_id")}, {"accept", true}});
  auto given_up = third.get();
  ASSERT_FALSE(given_up);
  EXPECT_EQ(given_up.error(), "cancelled");
  EXPECT_EQ(item(id)["state"], "stopped");
  EXPECT_TRUE(sshfx::wait_for([&] { return sshd_.session_processes() == 0; }));
}

}  // namespace

// The host of a tunnel imported with a key file, behind a jump host that the import made with
// agent login and no agent running: the failure names the jump host and what it lacked, at the
// start and in the list, and nothing is left running.
TEST_F(TunnelsE2E, AJumpHostThatCannotLogInIsNamed) {
  zd::testing::TempDir home;  // no default key files for the agent login to fall back on
  ScopedEnv home_env("HOME", home.path().string());
  ScopedEnv no_agent("SSH_AUTH_SOCK", std::nullopt);
  sshfx::Sshd jump;
  jump.authorize(key_);
  trust_host();
  trust(jump);
  const std::string user = sshfx::current_user();
  const fs::path config = home.path() / "config";
  std::ofstream(config) << "Host jump9\n  HostName 127.0.0.1\n  Port " << jump.port() << "\n  User " << user
                        << "\nHost db9\n  HostName 127.0.0.1\n  Port " << sshd_.port() << "\n  User " << user
                        << "\n  IdentityFile " << key_.private_key.string() << "\n  ProxyJump jump9\n";
  auto candidates = app_.call("import_preview", {{"path", config.string()}});
  ASSERT_TRUE(candidates) << candidates.error();
  ASSERT_EQ(candidates->size(), 2u);
  // db9 alone is ticked: the import makes its jump host, with the agent login.
  auto imported = app_.call("import_commit", {{"candidates", Json::array({candidates->at(1)})}});
  ASSERT_TRUE(imported) << imported.error();
  ASSERT_EQ((*imported)["jump_hosts_created"], 1);
  std::string db9;
  for (const auto& r : app_.list(SESSION_KIND))
    if (r.data.at("name") == "db9") db9 = r.id;
  ASSERT_FALSE(db9.empty());

  Json t = {{"name", "through"}, {"session_id", db9},         {"kind", "local"},
            {"bind_port", 0},    {"dest_host", "127.0.0.1"}, {"dest_port", echo_.port()}};
  std::string id = app_.ok_text(app_.call("tunnel_save", {{"tunnel", t}}));
  auto before = sshfx::Baseline::take();
  auto started = app_.call("tunnel_start", {{"id", id}});
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(), "could not connect through jump host `jump9` (" + user + "@127.0.0.1:" +
                                 std::to_string(jump.port()) + "): ssh-agent unavailable: SSH_AUTH_SOCK is not set");
  EXPECT_EQ(item(id)["state"], "stopped");
  EXPECT_EQ(sshd_.session_processes(), 0u);
  sshfx::expect_nothing_left(before);
}

// A tunnel through a jump host runs; then the jump host's key file goes and its session drops. The
// reconnects fail on the jump host, and the list says so while it keeps trying.
TEST_F(TunnelsE2E, AReconnectThatFailsOnTheJumpHostNamesIt) {
  trust_host();
  sshfx::Sshd jump;
  jump.authorize(key_);
  trust(jump);
  const fs::path jump_key = keys_.path() / "jump_key";
  fs::copy_file(key_.private_key, jump_key);
  const std::string user = sshfx::current_user();
  Json gate = {{"name", "jump9"},
               {"kind", "ssh"},
               {"host", "127.0.0.1"},
               {"port", jump.port()},
               {"user", user},
               {"auth", {{"type", "key_file"}, {"path", jump_key.string()}, {"passphrase", nullptr}}}};
  std::string gate_id = app_.ok_text(app_.call("session_save", {{"session", gate}}));
  Json target = {{"name", "db9"},
                 {"kind", "ssh"},
                 {"host", "127.0.0.1"},
                 {"port", sshd_.port()},
                 {"user", user},
                 {"jump", {gate_id}},
                 {"auth", {{"type", "key_file"}, {"path", key_.private_key.string()}, {"passphrase", nullptr}}}};
  std::string target_id = app_.ok_text(app_.call("session_save", {{"session", target}}));
  Json t = {{"name", "through"}, {"session_id", target_id},   {"kind", "local"},
            {"bind_port", 0},    {"dest_host", "127.0.0.1"}, {"dest_port", echo_.port()}};
  std::string id = app_.ok_text(app_.call("tunnel_save", {{"tunnel", t}}));
  auto port = app_.call("tunnel_start", {{"id", id}});
  ASSERT_TRUE(port) << port.error();
  EXPECT_EQ(echo_through(port->get<std::uint16_t>(), "via jump9"), "via jump9");

  fs::remove(jump_key);
  jump.kill_sessions();
  const std::string failed = "could not connect through jump host `jump9` (" + user + "@127.0.0.1:" +
                             std::to_string(jump.port()) + "): could not read private key: ";
  ASSERT_TRUE(sshfx::wait_for(
      [&] {
        Json i = item(id);
        return i["last_error"].is_string() && i["last_error"].get<std::string>().starts_with(failed);
      },
      20s))
      << item(id).dump();
  EXPECT_EQ(item(id)["state"], "reconnecting");
  EXPECT_EQ(app_.ok_text(app_.call("tunnel_stop", {{"id", id}})), "null");
}
