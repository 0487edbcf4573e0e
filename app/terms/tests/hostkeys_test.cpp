// The rules of trusted host keys that do not need a vault: the name behind the blind id, when a
// stored record trusts an offered key, and the order and shape of the list.
#include <gtest/gtest.h>

#include "app/core/tests/tabs_support.h"
#include "app/terms/hostkeys.h"

using namespace zd;
using namespace zd::commands;

namespace {

TEST(HostKeyName, LowerCasesTheHostAndKeepsThePortApart) {
  EXPECT_EQ(hostkey_name("Server.Example", 22), "server.example:22");
  EXPECT_EQ(hostkey_name("server.example", 22), hostkey_name("SERVER.example", 22));
  EXPECT_NE(hostkey_name("server.example", 22), hostkey_name("server.example", 2222));
  EXPECT_EQ(hostkey_name("::1", 2200), "::1:2200");
}

TEST(JudgeHostKey, SameFingerprintTrustsAnythingElseNamesWhatItReplaces) {
  struct Case {
    const char* what;
    std::optional<Json> stored;
    bool trusted;
    std::optional<std::string> changed_from;
  } cases[] = {
      {"no record", std::nullopt, false, std::nullopt},
      {"same key", Json{{"fingerprint", "SHA256:a"}}, true, std::nullopt},
      {"changed key", Json{{"fingerprint", "SHA256:b"}}, false, "SHA256:b"},
      {"case differs", Json{{"fingerprint", "sha256:a"}}, false, "sha256:a"},
      {"no fingerprint", Json{{"host", "h"}}, false, ""},
      {"fingerprint not text", Json{{"fingerprint", 7}}, false, ""},
      {"data not an object", Json::array({"SHA256:a"}), false, ""},
  };
  for (const auto& c : cases) {
    auto v = judge_hostkey(c.stored, "SHA256:a");
    EXPECT_EQ(v.trusted, c.trusted) << c.what;
    EXPECT_EQ(v.changed_from, c.changed_from) << c.what;
  }
}

TEST(HostKeyList, EntriesCopyTheDataAndSortByLowerCasedHostThenPort) {
  EXPECT_EQ(hostkey_entry("r1", Json{{"host", "H"}, {"port", 22}, {"algorithm", "ssh-rsa"}, {"extra", 1}}),
            (Json{{"id", "r1"}, {"host", "H"}, {"port", 22}, {"algorithm", "ssh-rsa"}, {"fingerprint", nullptr}}));
  EXPECT_EQ(hostkey_entry("r2", Json("text")),
            (Json{{"id", "r2"}, {"host", nullptr}, {"port", nullptr}, {"algorithm", nullptr}, {"fingerprint", nullptr}}));

  std::vector<Json> entries = {
      hostkey_entry("b22", Json{{"host", "b"}, {"port", 22}}),
      hostkey_entry("a2222", Json{{"host", "a"}, {"port", 2222}}),
      hostkey_entry("A2222", Json{{"host", "A"}, {"port", 2222}}),
      hostkey_entry("a22", Json{{"host", "a"}, {"port", 22}}),
      hostkey_entry("nohost", Json{{"port", 1}}),
      hostkey_entry("badport", Json{{"host", "a"}, {"port", -5}}),
  };
  sort_hostkey_entries(entries);
  std::vector<std::string> ids;
  for (const auto& e : entries) ids.push_back(e.at("id"));
  EXPECT_EQ(ids, (std::vector<std::string>{"nohost", "badport", "a22", "a2222", "A2222", "b22"}));
}

}  // namespace

namespace {

using namespace zd::testing;

class HostKeyCommandsTest : public ::testing::Test {
 protected:
  HostKeyCommandsTest() : t_(dir_.path() / "vault.json") { give_vault(t_, dir_.path() / "vault.json"); }

  std::string trust(const std::string& host, std::uint16_t port, const std::string& fp) {
    return *with_vault(t_.state(), [&](vault::Vault& v) -> std::expected<std::string, vault::VaultError> {
      auto id = v.blind_id(HOSTKEY_KIND, hostkey_name(host, port));
      if (!id) return std::unexpected(id.error());
      if (auto r = v.put(*id, HOSTKEY_KIND, hostkey_data(host, port, "ssh-ed25519", fp)); !r)
        return std::unexpected(r.error());
      return *id;
    });
  }

  TempDir dir_;
  TabsApp t_;
};

TEST_F(HostKeyCommandsTest, ListIsSortedAndForgetTakesOnlyHostKeys) {
  std::string b = trust("b", 22, "SHA256:b");
  std::string a2222 = trust("A", 2222, "SHA256:a2222");
  std::string a22 = trust("a", 22, "SHA256:a22");
  // Same host in another letter case is the same record: the key is replaced, not added.
  EXPECT_EQ(trust("B", 22, "SHA256:b2"), b);
  ASSERT_TRUE(with_vault(t_.state(), [](vault::Vault& v) {
    return v.put("aaaaaaaaaaaaaaaaaaaaaaaa", "session", Json{{"name", "not a key"}});
  }));

  auto list = t_.call("hostkeys_list");
  ASSERT_TRUE(list) << list.error();
  ASSERT_EQ(list->size(), 3u);
  EXPECT_EQ(list->at(0).at("id"), a22);
  EXPECT_EQ(list->at(1).at("id"), a2222);
  EXPECT_EQ(list->at(2), (Json{{"id", b}, {"host", "B"}, {"port", 22}, {"algorithm", "ssh-ed25519"}, {"fingerprint", "SHA256:b2"}}));

  EXPECT_EQ(t_.call("hostkey_forget", {{"id", "aaaaaaaaaaaaaaaaaaaaaaaa"}}).error(), "not a trusted host key");
  EXPECT_EQ(t_.call("hostkey_forget", {{"id", "ffffffffffffffffffffffffffffffff"}}).error(), "not a trusted host key");
  EXPECT_EQ(t_.call("hostkey_forget", {{"id", b}}).value(), nullptr);
  EXPECT_EQ(t_.call("hostkeys_list")->size(), 2u);
  EXPECT_TRUE(with_vault(t_.state(), [](vault::Vault& v) { return v.get("aaaaaaaaaaaaaaaaaaaaaaaa"); })->has_value());
}

TEST(HostKeyCommands, WithoutAVaultTheVaultsSentenceIsTheAnswer) {
  TabsApp t;
  EXPECT_EQ(t.call("hostkeys_list").error(), "vault not created");
  EXPECT_EQ(t.call("hostkey_forget", {{"id", "x"}}).error(), "vault not created");
}

}  // namespace

namespace {

using namespace zd::testing;

// Without a vault nothing is trusted, so the user is asked; an accepted key still lets the
// connection go on although there is nowhere to keep it.
TEST(AskHostKey, WithoutAVaultTheUserDecidesForThisConnectionOnly) {
  TabsApp t;
  std::size_t seen = 0;
  for (bool accept : {true, false}) {
    auto answer = run_task(ask_hostkey(t.app(), t.state_ptr(), {"Server.Example", 22, "ssh-ed25519", "SHA256:k"}));
    auto ev = t.app().wait_event("hostkey-prompt", 5s, seen++);
    ASSERT_TRUE(ev);
    EXPECT_TRUE(ev->payload.at("changed_from").is_null());
    t.call("hostkey_decide", {{"requestId", ev->payload.at("request_id")}, {"accept", accept}});
    EXPECT_EQ(answer.get(), accept);
  }
}

// A locked vault knows which key is trusted but cannot say: the key is refused without a prompt and
// the open learns why, instead of the user being shown a changed key as a first-seen host.
TEST(AskHostKey, ALockedVaultFailsTheCheckWithoutAskingAndSaysWhy) {
  TempDir dir;
  TabsApp t(dir.path() / "vault.json");
  give_vault(t, dir.path() / "vault.json");
  ASSERT_TRUE(with_vault(t.state(), [](vault::Vault& v) -> vault::VResult<std::uint64_t> {
    auto id = v.blind_id(HOSTKEY_KIND, hostkey_name("server.example", 22));
    if (!id) return std::unexpected(id.error());
    return v.put(*id, HOSTKEY_KIND, hostkey_data("server.example", 22, "ssh-ed25519", "SHA256:trusted"));
  }));
  auto locked = std::make_shared<std::atomic<bool>>(false);
  auto check = hostkey_check(t.app(), t.state_ptr(), locked);
  EXPECT_TRUE(run_task(check({"server.example", 22, "ssh-ed25519", "SHA256:trusted"})).get());
  EXPECT_FALSE(locked->load());

  t.state().vault.with([](std::shared_ptr<vault::Vault>& v) { v->lock(); });
  auto answer = run_task(check({"server.example", 22, "ssh-ed25519", "SHA256:changed"}));
  ASSERT_EQ(answer.wait_for(10s), std::future_status::ready) << "a prompt was shown";
  EXPECT_FALSE(answer.get());
  EXPECT_TRUE(locked->load());
  EXPECT_EQ(locked_text(), "vault is locked");
  EXPECT_FALSE(t.app().wait_event("hostkey-prompt", 100ms));
}

}  // namespace
