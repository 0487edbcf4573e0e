// Which meeting-point addresses a client accepts and how the address is stored.
#include <gtest/gtest.h>

#include "remote/address.h"
#include "remote/signal.h"

namespace zd::remote {
namespace {

DeviceKeys fresh_keys() { return *DeviceKeys::generate(); }

TEST(Address, PlainHttpOnlyToThisComputer) {
  struct Case {
    const char* address;
    bool accepted;
  };
  const Case cases[] = {
      {"https://mp.example.net", true},
      {"https://mp.example.net:8443/prefix", true},
      {"https://localhost.example.net", true},
      {"http://127.0.0.1", true},
      {"http://127.0.0.1:8080", true},
      {"http://127.0.0.1:8080/mp", true},
      {"http://localhost", true},
      {"http://localhost:65535", true},
      {"http://localhost/mp?x=1", true},
      {"http://[::1]", true},
      {"http://[::1]:9000/mp", true},
      // The prefix alone is not enough: the host must be exactly one of the three.
      {"http://localhost.example.net", false},
      {"http://localhost@example.net", false},
      {"http://localhost:80@example.net", false},
      {"http://127.0.0.1.example.net", false},
      {"http://127.0.0.1@example.net/", false},
      {"http://127.0.0.10", false},
      {"http://localhost:", false},
      {"http://localhost:99999", false},
      {"http://localhost:80x", false},
      {"http://[::1]x", false},
      {"http://[::2]", false},
      {"http://127.0.0.1\\@example.net", false},
      {"http://example.net", false},
      {"http://", false},
      {"HTTPS://mp.example.net", false},
      {"HTTP://127.0.0.1", false},
      {"ftp://127.0.0.1", false},
      {"", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(allowed_base(c.address), c.accepted) << c.address;
    auto s = Signal::create(c.address, fresh_keys());
    EXPECT_EQ(s.has_value(), c.accepted) << c.address;
    if (!s) {
      EXPECT_EQ(s.error().kind(), Error::Kind::Invalid);
      EXPECT_EQ(s.error().text(), "the meeting point must be an https:// address");
    }
  }
}

TEST(Address, TrimmedAndTrailingSlashesDropped) {
  const std::pair<const char*, const char*> cases[] = {
      {"  https://mp.example.net///  ", "https://mp.example.net"},
      {"\thttp://127.0.0.1:8080/\n", "http://127.0.0.1:8080"},
      {"https://mp.example.net/base/", "https://mp.example.net/base"},
      {"http://localhost/", "http://localhost"},
  };
  for (const auto& [typed, stored] : cases) {
    auto s = Signal::create(typed, fresh_keys());
    ASSERT_TRUE(s.has_value()) << typed;
    EXPECT_EQ((*s)->base(), stored);
  }
  EXPECT_FALSE(Signal::create("   ", fresh_keys()).has_value());
  EXPECT_FALSE(Signal::create(" http://example.net/ ", fresh_keys()).has_value());
}

}  // namespace
}  // namespace zd::remote
