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
  enum { Password, EmptyPassword, Key, Agent } auth;
  bool otp;
  bool with_prompter;
  std::vector<Answers> answers;
  std::string expect;
  std::vector<std::vector<std::string>> asked;  // the prompt texts of each call
};

std::vector<Case> cases() {
  const auto pw_round = round({{"Password:", false}}, {PASSWORD});
  std::vector<Case> c;
  c.push_back({"password refused, keyboard-interactive answers with it",
               {{"kbd_rounds", rounds({pw_round})}},
               Case::Password,
               false,
               true,
               {},
               "connected",
               {}});
  c.push_back({"without otp every question gets the password",
               {{"kbd_rounds", rounds({round({{"Verification code:", true}}, {PASSWORD})})}},
               Case::Password,
               false,
               true,
               {},
               "connected",
               {}});
  c.push_back({"with otp only the code goes to the user",
               {{"kbd_rounds", rounds({round({{"Password:", false}, {"Verification code:", true}},
                                             {PASSWORD, "123456"}, "Login", "Enter both")})}},
               Case::Password,
               true,
               true,
               {std::vector<std::string>{"123456"}},
               "connected",
               {{"Verification code:"}}});
  c.push_back({"with otp and no stored password both go to the user",
               {{"kbd_rounds", rounds({round({{"Password:", false}, {"Verification code:", true}},
                                             {PASSWORD, "123456"})})}},
               Case::EmptyPassword,
               true,
               true,
               {std::vector<std::string>{PASSWORD, "123456"}},
               "connected",
               {{"Password:", "Verification code:"}}});
  c.push_back({"a round without questions is answered empty",
               {{"kbd_rounds", rounds({round({}, {}), pw_round})}},
               Case::Password,
               false,
               true,
               {},
               "connected",
               {}});
  c.push_back(
      {"a code question without a prompter",
       {{"kbd_rounds", rounds({round({{"Verification code:", true}}, {"1"})})}},
       Case::Password,
       true,
       false,
       {},
       "authentication failed (this host asks for a verification code, but no prompt is available (automatic "
       "reconnects cannot enter one: restart the tunnel))",
       {}});
  c.push_back({"password questions only need no prompter",
               {{"kbd_rounds", rounds({pw_round})}},
               Case::Password,
               true,
               false,
               {},
               "connected",
               {}});
  c.push_back({"the user cancels",
               {{"kbd_rounds", rounds({round({{"Verification code:", true}}, {"1"})})}},
               Case::Password,
               true,
               true,
               {std::nullopt},
               "authentication failed (verification cancelled)",
               {{"Verification code:"}}});
  c.push_back({"two answers for one question",
               {{"kbd_rounds", rounds({round({{"Verification code:", true}}, {"1"})})}},
               Case::Password,
               true,
               true,
               {std::vector<std::string>{"1", "2"}},
               "authentication failed (verification cancelled)",
               {{"Verification code:"}}});
  c.push_back({"a wrong code",
               {{"kbd_rounds", rounds({round({{"Verification code:", true}}, {"1"})})}},
               Case::Password,
               true,
               true,
               {std::vector<std::string>{"2"}},
               "authentication failed (the password or verification code was rejected)",
               {{"Verification code:"}}});
  c.push_back({"a wrong answer without otp",
               {{"kbd_rounds", rounds({round({{"Verification code:", true}}, {"not the password"})})}},
               Case::Password,
               false,
               true,
               {},
               "authentication failed (keyboard-interactive rejected)",
               {}});
  c.push_back({"five rounds complete",
               {{"kbd_rounds", rounds(std::vector<nlohmann::json>(5, pw_round))}},
               Case::Password,
               false,
               true,
               {},
               "connected",
               {}});
  c.push_back({"a sixth round does not complete",
               {{"kbd_rounds", rounds(std::vector<nlohmann::json>(6, pw_round))}},
               Case::Password,
               false,
               true,
               {},
               "authentication failed (keyboard-interactive did not complete)",
               {}});
  c.push_back(
      {"a refused key falls back on an otp hop",
       {{"publickey", true}, {"kbd_rounds", rounds({round({{"Verification code:", true}}, {"777"})})}},
       Case::Key,
       true,
       true,
       {std::vector<std::string>{"777"}},
       "connected",
       {{"Verification code:"}}});
  c.push_back(
      {"a refused key does not fall back without otp",
       {{"publickey", true}, {"kbd_rounds", rounds({round({{"Verification code:", true}}, {"777"})})}},
       Case::Key,
       false,
       true,
       {},
       "authentication failed (key rejected)",
       {}});
  c.push_back({"a refused agent key falls back on an otp hop",
               {{"publickey", true}, {"kbd_rounds", rounds({round({{"Token:", false}}, {"t0k"})})}},
               Case::Agent,
               true,
               true,
               {std::vector<std::string>{"t0k"}},
               "connected",
               {{"Token:"}}});
  return c;
}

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
