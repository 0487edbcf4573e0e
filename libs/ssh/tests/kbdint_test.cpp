// Keyboard-interactive logins against a scripted server: which questions the stored password
// answers, which go to the user, and how every way of failing reads.
#include "ssh/tests/e2e_util.h"

using namespace zd;
using namespace zd::ssh;
using namespace zd::ssh::testing;

namespace {

constexpr const char* PASSWORD = "s3cret pass";
using Answers = std::optional<std::vector<std::string>>;

struct Case {
  const char* name;
  nlohmann::json server;
  enum { Password, EmptyPassword, Key, Agent } auth = Password;
  bool otp = false;
  bool with_prompter = true;
  std::vector<Answers> answers = {};  // the prompter's answer to each call
  std::string expect = "connected";
  std::vector<std::vector<std::string>> asked = {};  // the prompt texts of each call
};

using Strings = std::vector<std::string>;

// clang-format off
std::vector<Case> cases() {
  const auto pw_round = round({{"Password:", false}}, {PASSWORD});
  const auto code_round = rounds({round({{"Verification code:", true}}, {"1"})});
  const auto both_round = rounds({round({{"Password:", false}, {"Verification code:", true}}, {PASSWORD, "123456"})});
  return {
    {.name = "password refused, keyboard-interactive answers with it",
     .server = {{"kbd_rounds", rounds({pw_round})}}},
    {.name = "without otp every question gets the password",
     .server = {{"kbd_rounds", rounds({round({{"Verification code:", true}}, {PASSWORD})})}}},
    {.name = "with otp only the code goes to the user",
     .server = {{"kbd_rounds", both_round}},
     .otp = true, .answers = {Strings{"123456"}}, .asked = {{"Verification code:"}}},
    {.name = "with otp and no stored password both go to the user",
     .server = {{"kbd_rounds", both_round}}, .auth = Case::EmptyPassword,
     .otp = true, .answers = {Strings{PASSWORD, "123456"}}, .asked = {{"Password:", "Verification code:"}}},
    {.name = "a round without questions is answered empty",
     .server = {{"kbd_rounds", rounds({round({}, {}), pw_round})}}},
    {.name = "a code question without a prompter",
     .server = {{"kbd_rounds", code_round}}, .otp = true, .with_prompter = false,
     .expect = "authentication failed (this host asks for a verification code, but no prompt is available "
               "(automatic reconnects cannot enter one: restart the tunnel))"},
    {.name = "password questions only need no prompter",
     .server = {{"kbd_rounds", rounds({pw_round})}}, .otp = true, .with_prompter = false},
    {.name = "the user cancels",
     .server = {{"kbd_rounds", code_round}}, .otp = true, .answers = {std::nullopt},
     .expect = "authentication failed (verification cancelled)", .asked = {{"Verification code:"}}},
    {.name = "two answers for one question",
     .server = {{"kbd_rounds", code_round}}, .otp = true, .answers = {Strings{"1", "2"}},
     .expect = "authentication failed (verification cancelled)", .asked = {{"Verification code:"}}},
    {.name = "a wrong code",
     .server = {{"kbd_rounds", code_round}}, .otp = true, .answers = {Strings{"2"}},
     .expect = "authentication failed (the password or verification code was rejected)",
     .asked = {{"Verification code:"}}},
    {.name = "a wrong answer without otp",
     .server = {{"kbd_rounds", rounds({round({{"Verification code:", true}}, {"not the password"})})}},
     .expect = "authentication failed (keyboard-interactive rejected)"},
    {.name = "five rounds complete",
     .server = {{"kbd_rounds", rounds(std::vector<nlohmann::json>(5, pw_round))}}},
    {.name = "a sixth round does not complete",
     .server = {{"kbd_rounds", rounds(std::vector<nlohmann::json>(6, pw_round))}},
     .expect = "authentication failed (keyboard-interactive did not complete)"},
    {.name = "a refused key falls back on an otp hop",
     .server = {{"publickey", true}, {"kbd_rounds", rounds({round({{"Verification code:", true}}, {"777"})})}},
     .auth = Case::Key, .otp = true, .answers = {Strings{"777"}}, .asked = {{"Verification code:"}}},
    {.name = "a refused key does not fall back without otp",
     .server = {{"publickey", true}, {"kbd_rounds", rounds({round({{"Verification code:", true}}, {"777"})})}},
     .auth = Case::Key, .expect = "authentication failed (key rejected)"},
    {.name = "a refused agent key falls back on an otp hop",
     .server = {{"publickey", true}, {"kbd_rounds", rounds({round({{"Token:", false}}, {"t0k"})})}},
     .auth = Case::Agent, .otp = true, .answers = {Strings{"t0k"}}, .asked = {{"Token:"}}},
  };
}
// clang-format on

TEST(KeyboardInteractive, AnswersFromThePasswordAndTheUser) {
  TempDir dir;
  auto key = make_key(dir.path(), "id");
  SshAgent agent;
  ASSERT_EQ(agent.add({key.private_key.string()}).status, 0);
  for (auto& c : cases()) {
    SCOPED_TRACE(c.name);
    ScriptedServer server(c.server);
    AuthMethod auth = c.auth == Case::Password        ? AuthMethod::password(PASSWORD)
                      : c.auth == Case::EmptyPassword ? AuthMethod::password("")
                      : c.auth == Case::Key           ? AuthMethod::key_file(key.private_key.string())
                                                      : AuthMethod::agent();
    auto h = hop(server.port(), std::move(auth));
    h.otp = c.otp;
    auto script = std::make_shared<PromptScript>();
    script->answers = c.answers;
    auto r = connect({h}, accept_any(), c.with_prompter ? prompter(script) : OtpPrompter{});
    EXPECT_EQ(error_text(r), c.expect) << server.events();
    std::lock_guard l(script->m);
    ASSERT_EQ(script->asked.size(), c.asked.size());
    for (std::size_t i = 0; i < c.asked.size(); ++i) {
      const auto& p = script->asked[i];
      EXPECT_EQ(p.host, "127.0.0.1");
      EXPECT_EQ(p.port, server.port());
      EXPECT_EQ(p.user, current_user());
      std::vector<std::string> texts;
      for (auto& item : p.prompts) texts.push_back(item.text);
      EXPECT_EQ(texts, c.asked[i]);
    }
  }
}

TEST(KeyboardInteractive, ThePromptCarriesTheRoundAsTheServerSentIt) {
  ScriptedServer server(Json{{"kbd_rounds", rounds({round({{"Password:", false}, {"Code:", true}},
                                                          {PASSWORD, "9"}, "Corp login", "Two steps")})}});
  auto h = hop(server.port(), AuthMethod::password(PASSWORD));
  h.otp = true;
  auto script = std::make_shared<PromptScript>();
  script->answers = {std::vector<std::string>{"9"}};
  auto r = connect({h}, accept_any(), prompter(script));
  ASSERT_TRUE(r) << error_text(r);
  ASSERT_EQ(script->calls(), 1u);
  EXPECT_EQ(
      script->asked[0].to_json().dump(),
      R"({"host":"127.0.0.1","port":)" + std::to_string(server.port()) + R"(,"user":")" + current_user() +
          R"(","name":"Corp login","instructions":"Two steps","prompts":[{"text":"Code:","echo":true}]})");
  // Both answers reached the server in its order: one round, accepted.
  EXPECT_NE(server.events().find("kbd round 1 ok"), std::string::npos) << server.events();
}

}  // namespace
