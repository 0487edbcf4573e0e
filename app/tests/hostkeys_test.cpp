// The rules of trusted host keys that do not need a vault: the name behind the blind id, when a
// stored record trusts an offered key, and the order and shape of the list.
#include <gtest/gtest.h>

#include "app/hostkeys.h"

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
