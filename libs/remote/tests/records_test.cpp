// The meeting point's records: requests in their key order, replies read strictly.
#include <gtest/gtest.h>

#include "remote/records.h"

namespace zd::remote {
namespace {

TEST(Records, RequestsWriteCompactlyInTheirKeyOrder) {
  EXPECT_EQ(to_json(RegisterReq{"S", "E", "L"}).dump(), R"({"sign_pk":"S","seal_pk":"E","salt":"L"})");
  EXPECT_EQ(to_json(SendReq{"T", "B"}).dump(), R"({"to":"T","body":"B"})");
  EXPECT_EQ(to_json(SeenReq{"E"}).dump(), R"({"seal_pk":"E"})");
  EXPECT_EQ(to_json(StatusReq{{"a", "b"}}).dump(), R"({"keys":["a","b"]})");
  EXPECT_EQ(to_json(StatusReq{}).dump(), R"({"keys":[]})");
  EXPECT_EQ(to_json(TgLinkReq{"Desk"}).dump(), R"({"name":"Desk"})");
  EXPECT_EQ(to_json(TgAskReq{"Desk", "Ann", "0042"}).dump(), R"({"host":"Desk","controller":"Ann","number":"0042"})");
  EXPECT_EQ(to_json(TgAnswerReq{"q1"}).dump(), R"({"ask":"q1"})");
  EXPECT_EQ(to_json(EmptyReq{}).dump(), "{}");
}

TEST(Records, HostStatusDefaultsAndRequiredKeys) {
  auto full = read_reply<StatusResp>(
      R"({"hosts":[{"sign_pk":"k","id":"123456789","online":true,"last_seen":-5,"country":"NL","running":true,"extra":[1]}],"more":0})");
  ASSERT_TRUE(full) << full.error();
  ASSERT_EQ(full->hosts.size(), 1u);
  EXPECT_EQ(full->hosts[0].last_seen, -5);
  EXPECT_EQ(full->hosts[0].country, "NL");
  EXPECT_TRUE(full->hosts[0].running);

  auto bare = read_reply<StatusResp>(R"({"hosts":[{"sign_pk":"k","id":"1","online":false,"last_seen":7}]})");
  ASSERT_TRUE(bare) << bare.error();
  EXPECT_EQ(bare->hosts[0].country, "");
  EXPECT_FALSE(bare->hosts[0].running);

  struct Bad {
    const char* text;
    const char* message;
  };
  const Bad bad[] = {
      {R"({"hosts":[{"sign_pk":"k","id":"1","online":false}]})", "in field `hosts`: missing field `last_seen`"},
      {R"({"hosts":[{"sign_pk":"k","id":"1","online":false,"last_seen":1.5}]})",
       "in field `hosts`: invalid type for field `last_seen`: expected a signed 64-bit integer"},
      {R"({"hosts":[{"sign_pk":"k","id":"1","online":false,"last_seen":9223372036854775808}]})",
       "in field `hosts`: invalid type for field `last_seen`: expected a signed 64-bit integer"},
      {R"({"hosts":[{"sign_pk":"k","id":"1","online":"yes","last_seen":1}]})",
       "in field `hosts`: invalid type for field `online`: expected a boolean"},
      {R"({"hosts":[{"sign_pk":"k","id":"1","online":true,"last_seen":1,"country":null}]})",
       "in field `hosts`: invalid type for field `country`: expected a string"},
      {R"({"hosts":{}})", "invalid type for field `hosts`: expected a list"},
      {R"({"hosts":[1]})", "in field `hosts`: invalid type: expected an object"},
      {R"({})", "missing field `hosts`"},
  };
  for (const Bad& b : bad) {
    auto r = read_reply<StatusResp>(b.text);
    ASSERT_FALSE(r) << b.text;
    EXPECT_EQ(r.error(), b.message) << b.text;
  }
}

TEST(Records, EveryReplyRecordReadsStrictly) {
  struct Case {
    std::function<std::optional<std::string>(std::string_view)> read;  // error text, or nothing
    const char* text;
    std::optional<std::string> error;
  };
  auto err_of = [](auto r) -> std::optional<std::string> {
    if (r) return std::nullopt;
    return r.error();
  };
  auto reg = [&](std::string_view t) { return err_of(read_reply<RegisterResp>(t)); };
  auto inbox = [&](std::string_view t) { return err_of(read_reply<InboxResp>(t)); };
  auto info = [&](std::string_view t) { return err_of(read_reply<HostInfo>(t)); };
  auto tgs = [&](std::string_view t) { return err_of(read_reply<TgStatusResp>(t)); };
  auto link = [&](std::string_view t) { return err_of(read_reply<TgLinkResp>(t)); };
  auto ask = [&](std::string_view t) { return err_of(read_reply<TgAskResp>(t)); };
  auto answer = [&](std::string_view t) { return err_of(read_reply<TgAnswerResp>(t)); };
  auto any = [&](std::string_view t) { return err_of(read_reply<AnyReply>(t)); };
  const Case cases[] = {
      {reg, R"({"id":"123456789","extra":true})", std::nullopt},
      {reg, R"({})", "missing field `id`"},
      {reg, R"({"id":123456789})", "invalid type for field `id`: expected a string"},
      {reg, R"({"id":"1","id":"2"})", "duplicate field `id`"},
      {reg, R"([])", "invalid type: expected an object"},
      {inbox, R"({"messages":[]})", std::nullopt},
      {inbox, R"({"messages":["a",2]})", "invalid type for field `messages`: expected a list of strings"},
      {inbox, R"({"messages":null})", "invalid type for field `messages`: expected a list of strings"},
      {info, R"({"id":"1","sign_pk":"a","seal_pk":"b","salt":"c","online":true,"last_seen":0})", std::nullopt},
      {info, R"({"id":"1","sign_pk":"a","seal_pk":"b","online":true,"last_seen":0})", "missing field `salt`"},
      {tgs, R"({"available":true,"linked":false})", std::nullopt},
      {tgs, R"({"available":true})", "missing field `linked`"},
      {link, R"({"url":"https://t.me/x"})", std::nullopt},
      {link, R"({"url":false})", "invalid type for field `url`: expected a string"},
      {ask, R"({"ask":"q"})", std::nullopt},
      {answer, R"({"decision":"pending"})", std::nullopt},
      {answer, R"({"result":"approved"})", "missing field `decision`"},
      {any, "null", std::nullopt},
      {any, "[1,2]", std::nullopt},
      {any, R"({"ok":true})", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(c.read(c.text), c.error) << c.text;

  // Not JSON at all, an empty body included, is the reader's own message.
  auto empty = read_reply<AnyReply>("");
  ASSERT_FALSE(empty);
  EXPECT_NE(empty.error().find("end of input"), std::string::npos) << empty.error();
  EXPECT_FALSE(read_reply<AnyReply>("<html>"));
}

}  // namespace
}  // namespace zd::remote
