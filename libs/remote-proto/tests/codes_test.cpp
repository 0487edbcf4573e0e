// IDs and session codes as people type them, and the two derivations checked against hashlib.
#include "remote-proto/codes.h"

#include <gtest/gtest.h>

#include "base/base64.h"
#include "base/random.h"
#include "remote-proto/tests/oracle.h"

using namespace zd;
using namespace zd::remote_proto;
using zd::remote_proto::testing::hx;
using zd::remote_proto::testing::run_oracle;

namespace {

Key32 key(std::uint8_t fill) {
  Key32 k;
  k.fill(fill);
  return k;
}

}  // namespace

TEST(Codes, TypedIdsAndCodesKeepOnlyTheirDigits) {
  struct Case {
    const char* typed;
    const char* id;    // nullptr: refused
    const char* code;  // nullptr: refused
  } cases[] = {
      {" 123-456 789 ", "123456789", nullptr},
      {"123\u00a0456\u3000789", "123456789", nullptr},
      {"123\t456\n789", "123456789", nullptr},
      {"023456789", nullptr, nullptr},
      {"12345678", nullptr, "12345678"},
      {"1234567890", nullptr, nullptr},
      {"12345a789", nullptr, nullptr},
      {"\uff11\uff12\uff13456789", nullptr, nullptr},  // full-width digits are not digits here
      {"0012-3456", nullptr, "00123456"},
      {"0012 3456", nullptr, "00123456"},
      {"0012\u00a03456", nullptr, "00123456"},
      {"1234567", nullptr, nullptr},
      {"", nullptr, nullptr},
  };
  for (const Case& c : cases) {
    auto id = parse_id(c.typed);
    auto code = parse_code(c.typed);
    if (c.id) {
      EXPECT_EQ(id.value_or("refused"), c.id) << c.typed;
    } else {
      ASSERT_FALSE(id) << c.typed;
      EXPECT_EQ(id.error().text(), "that is not an ID (9 digits)");
    }
    if (c.code) {
      EXPECT_EQ(code.value_or("refused"), c.code) << c.typed;
    } else {
      ASSERT_FALSE(code) << c.typed;
      EXPECT_EQ(code.error().text(), "that is not a session code (8 digits)");
    }
  }
}

TEST(Codes, FormattingGroupsCharacters) {
  EXPECT_EQ(format_id("123456789"), "123 456 789");
  EXPECT_EQ(format_id("12345678"), "123 456 78");
  EXPECT_EQ(format_id(""), "");
  EXPECT_EQ(format_code("12345678"), "1234 5678");
  EXPECT_EQ(format_code("00123456"), "0012 3456");
  EXPECT_EQ(format_code("123"), "123");
}

TEST(Codes, SessionCodesAndMatchNumbersAgreeWithHashlib) {
  Json reqs = Json::array();
  std::vector<std::string> ours;
  for (int i = 0; i < 40; ++i) {
    Key32 s, x;
    Salt salt;
    random_bytes(s);
    random_bytes(x);
    random_bytes(salt);
    reqs.push_back({{"op", "session_code"}, {"sign_pk", hx(s)}, {"seal_pk", hx(x)}, {"salt", hx(salt)}});
    ours.push_back(session_code(s, x, salt));
  }
  std::vector<Bytes> inputs = {{}, to_bytes("{\"type\":\"offer\",\"sdp\":\"v=0\\r\\no=- 1 2 IN IP4 127.0.0.1\"}"),
                               to_bytes("Büro \u00e9\U0001F600")};
  for (int i = 0; i < 30; ++i) inputs.push_back(random_bytes(static_cast<std::size_t>(i * 37)));
  for (const Bytes& in : inputs) {
    reqs.push_back({{"op", "match_number"}, {"data", hx(in)}});
    ours.push_back(match_number(in));
  }
  Json answers = run_oracle(reqs);
  ASSERT_EQ(answers.size(), ours.size());
  for (std::size_t i = 0; i < ours.size(); ++i) {
    const Json& a = answers[i];
    std::string theirs = a.contains("code") ? a["code"].get<std::string>() : a["number"].get<std::string>();
    EXPECT_EQ(ours[i], theirs) << i;
  }
  EXPECT_EQ(ours[0].size(), 8u);
  EXPECT_EQ(ours.back().size(), 4u);
}

TEST(Codes, CheckCodeAcceptsTheDerivedCodeHoweverGrouped) {
  Key32 s = key(1), x = key(2);
  Salt salt{};
  // A salt whose code starts with a zero shows that leading zeros are part of the code.
  std::string code;
  for (std::uint8_t i = 0;; ++i) {
    salt.fill(i);
    code = session_code(s, x, salt);
    if (code[0] == '0') break;
  }
  std::string sign_b64 = b64_encode(s), seal_b64 = b64_encode(x), salt_b64 = b64_encode(salt);
  for (std::string typed : {code, format_code(code), code.substr(0, 4) + "-" + code.substr(4), " " + code + "\n"}) {
    auto keys = check_code(sign_b64, seal_b64, salt_b64, typed);
    ASSERT_TRUE(keys) << typed << ": " << keys.error().text();
    EXPECT_EQ(keys->first, s);
    EXPECT_EQ(keys->second, x);
  }
  std::string wrong = code;
  wrong[7] = wrong[7] == '9' ? '0' : static_cast<char>(wrong[7] + 1);
  struct Case {
    std::string sign, seal, salt, typed, error;
  } cases[] = {
      {sign_b64, seal_b64, salt_b64, code.substr(1), "that is not a session code (8 digits)"},
      {sign_b64, seal_b64, salt_b64, wrong,
       "the session code does not match this computer: check it with the person at it"},
      // The same code under other keys: a meeting point that swapped them is caught.
      {b64_encode(key(3)), seal_b64, salt_b64, code,
       "the session code does not match this computer: check it with the person at it"},
      {sign_b64, seal_b64, b64_encode(ByteView(salt).first(15)), code, "malformed message"},
      {"not base64!", seal_b64, salt_b64, code, "malformed key or signature"},
      {b64_encode(ByteView(s).first(31)), seal_b64, salt_b64, code, "malformed key or signature"},
      {sign_b64, seal_b64, "***", code, "malformed key or signature"},
      // The typed code is looked at first.
      {"not base64!", seal_b64, salt_b64, "12", "that is not a session code (8 digits)"},
  };
  for (const Case& c : cases) {
    auto keys = check_code(c.sign, c.seal, c.salt, c.typed);
    ASSERT_FALSE(keys) << c.typed;
    EXPECT_EQ(keys.error().text(), c.error) << c.sign << " " << c.salt << " " << c.typed;
  }
}
