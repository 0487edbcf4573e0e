// Prompts are a round trip keyed by request id: the event carries the id, the answering command
// names it, and a prompt nobody answers expires as a refusal (host key) or a cancel (codes).
#include <gtest/gtest.h>

#include "app/core/tests/tabs_support.h"
#include "app/terms/prompts.h"

using namespace zd;
using namespace zd::commands;
using namespace zd::testing;

namespace {

HostKeyQuestion question(std::optional<std::string> changed_from = std::nullopt) {
  return {"Server.Example", 2222, "ssh-ed25519", "SHA256:abc", std::move(changed_from)};
}

class PromptsTest : public ::testing::Test {
 protected:
  void TearDown() override { set_prompt_expiry(PROMPT_EXPIRY); }
  TabsApp t;
};

TEST_F(PromptsTest, HostKeyPromptCarriesTheFactsAndTheAnswerByItsId) {
  for (bool accept : {true, false}) {
    std::size_t before = t.app().events().size();
    auto result = run_task(prompt_hostkey(t.app(), t.state_ptr(), question("SHA256:old")));
    auto ev = t.app().wait_event("hostkey-prompt", 5s, before ? 1 : 0);
    ASSERT_TRUE(ev);
    const Json& p = ev->payload;
    EXPECT_EQ(ev->target, "");
    std::string id = p.at("request_id");
    EXPECT_EQ(id.size(), 24u);
    EXPECT_EQ(p.at("host"), "Server.Example");
    EXPECT_EQ(p.at("port"), 2222);
    EXPECT_EQ(p.at("algorithm"), "ssh-ed25519");
    EXPECT_EQ(p.at("fingerprint"), "SHA256:abc");
    EXPECT_EQ(p.at("changed_from"), "SHA256:old");
    // The page receives the keys in this order.
    EXPECT_EQ(ev->text, R"({"request_id":")" + id +
                            R"(","host":"Server.Example","port":2222,"algorithm":"ssh-ed25519",)"
                            R"("fingerprint":"SHA256:abc","changed_from":"SHA256:old"})");
    // An answer for another id changes nothing.
    EXPECT_EQ(t.call("hostkey_decide", {{"requestId", "000000000000000000000000"}, {"accept", true}}).value(), nullptr);
    EXPECT_EQ(result.wait_for(50ms), std::future_status::timeout);
    EXPECT_EQ(t.call("hostkey_decide", {{"requestId", id}, {"accept", accept}}).value(), nullptr);
    EXPECT_EQ(result.get(), accept);
    EXPECT_TRUE(t.state().hostkey_requests.with([](auto& m) { return m.empty(); }));
  }
}

TEST_F(PromptsTest, NewKeyPromptHasNullChangedFrom) {
  auto result = run_task(prompt_hostkey(t.app(), t.state_ptr(), question()));
  auto ev = t.app().wait_event("hostkey-prompt", 5s);
  ASSERT_TRUE(ev);
  EXPECT_TRUE(ev->payload.at("changed_from").is_null());
  t.call("hostkey_decide", {{"requestId", ev->payload.at("request_id")}, {"accept", false}});
  EXPECT_FALSE(result.get());
}

TEST_F(PromptsTest, UnansweredPromptsExpireAndLateAnswersChangeNothing) {
  set_prompt_expiry(150ms);
  auto key = run_task(prompt_hostkey(t.app(), t.state_ptr(), question()));
  auto codes = run_task(prompt_codes(t.app(), t.state_ptr(), Json{{"host", "h"}, {"prompts", Json::array()}}));
  auto key_ev = t.app().wait_event("hostkey-prompt", 5s);
  auto code_ev = t.app().wait_event("otp-prompt", 5s);
  ASSERT_TRUE(key_ev && code_ev);
  ASSERT_EQ(key.wait_for(5s), std::future_status::ready);
  ASSERT_EQ(codes.wait_for(5s), std::future_status::ready);
  EXPECT_FALSE(key.get());  // expiry refuses the key
  EXPECT_EQ(codes.get(), std::nullopt);
  EXPECT_TRUE(t.state().hostkey_requests.with([](auto& m) { return m.empty(); }));
  EXPECT_TRUE(t.state().code_requests.with([](auto& m) { return m.empty(); }));
  EXPECT_EQ(t.call("hostkey_decide", {{"requestId", key_ev->payload.at("request_id")}, {"accept", true}}).value(),
            nullptr);
  EXPECT_EQ(t.call("otp_answer", {{"requestId", code_ev->payload.at("request_id")}, {"answers", {"1"}}}).value(),
            nullptr);
}

TEST_F(PromptsTest, CodePromptSpreadsTheRoundAndAnswersListEmptyListOrCancel) {
  // The round in the connection layer's order, which the event keeps after its request id.
  OJson round{{"host", "otp.example"},
              {"port", 22},
              {"user", "alice"},
              {"name", ""},
              {"instructions", "Enter the code"},
              {"prompts", OJson::array({OJson{{"text", "Verification code:"}, {"echo", false}}})}};
  struct Case {
    Json answers;  // as sent by otp_answer
    std::optional<std::vector<std::string>> expected;
  } cases[] = {
      {Json::array({"123456"}), std::vector<std::string>{"123456"}},
      {Json::array(), std::vector<std::string>{}},  // an empty list is an answer, not a cancel
      {nullptr, std::nullopt},
  };
  std::size_t seen = 0;
  for (const auto& c : cases) {
    auto result = run_task(prompt_codes(t.app(), t.state_ptr(), round));
    auto ev = t.app().wait_event("otp-prompt", 5s, seen++);
    ASSERT_TRUE(ev);
    OJson expected_event{{"request_id", ev->payload.at("request_id")}};
    for (auto it = round.begin(); it != round.end(); ++it) expected_event[it.key()] = it.value();
    EXPECT_EQ(ev->text, expected_event.dump());
    t.call("otp_answer", {{"requestId", ev->payload.at("request_id")}, {"answers", c.answers}});
    EXPECT_EQ(result.get(), c.expected);
  }
  // An absent `answers` is a cancel as well.
  auto result = run_task(prompt_codes(t.app(), t.state_ptr(), round));
  auto ev = t.app().wait_event("otp-prompt", 5s, seen);
  ASSERT_TRUE(ev);
  t.call("otp_answer", {{"requestId", ev->payload.at("request_id")}});
  EXPECT_EQ(result.get(), std::nullopt);
}

TEST_F(PromptsTest, SeveralPendingPromptsAreAnsweredEachByItsOwnId) {
  auto a = run_task(prompt_hostkey(t.app(), t.state_ptr(), question()));
  auto b = run_task(prompt_hostkey(t.app(), t.state_ptr(), question()));
  auto ea = t.app().wait_event("hostkey-prompt", 5s, 0);
  auto eb = t.app().wait_event("hostkey-prompt", 5s, 1);
  ASSERT_TRUE(ea && eb);
  EXPECT_NE(ea->payload.at("request_id"), eb->payload.at("request_id"));
  EXPECT_EQ(t.state().hostkey_requests.with([](auto& m) { return m.size(); }), 2u);
  // Which future belongs to which event is not known; answer one yes and one no and count.
  t.call("hostkey_decide", {{"requestId", ea->payload.at("request_id")}, {"accept", true}});
  t.call("hostkey_decide", {{"requestId", eb->payload.at("request_id")}, {"accept", false}});
  EXPECT_EQ(int(a.get()) + int(b.get()), 1);
}

TEST_F(PromptsTest, AnsweringCommandsCheckTheirArguments) {
  EXPECT_EQ(t.call("hostkey_decide", {{"requestId", "x"}}).error(),
            "invalid args `accept` for command `hostkey_decide`: missing required key accept");
  EXPECT_EQ(t.call("otp_answer", {{"requestId", "x"}, {"answers", {1}}}).error(),
            "invalid args `answers` for command `otp_answer`: invalid type: expected a list of strings or null");
}

}  // namespace
