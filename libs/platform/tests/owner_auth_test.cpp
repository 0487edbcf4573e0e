// The polkit owner question through a stand-in for pkcheck (test builds): every exit code of
// pkcheck mapped to its answer, and the arguments the program is started with.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/owner_auth.h"

namespace fs = std::filesystem;
using zd::platform::OwnerAuth;

namespace {

class FakePkcheck : public ::testing::Test {
 protected:
  void SetUp() override {
#ifndef ZD_TEST_HOOKS
    GTEST_SKIP() << "the pkcheck stand-in is honoured by test builds only";
#endif
    char tmpl[] = "/tmp/zd-pkcheck-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "ZAVIKTERM_TEST_PKCHECK"}) {
      const char* v = std::getenv(name);
      saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
    }
    setenv("DISPLAY", ":99", 1);
    unsetenv("WAYLAND_DISPLAY");
  }
  void TearDown() override {
    for (const auto& [name, v] : saved_) {
      if (v) setenv(name.c_str(), v->c_str(), 1);
      else unsetenv(name.c_str());
    }
    std::error_code ec;
    if (!dir_.empty()) fs::remove_all(dir_, ec);
  }

  // A program that writes its arguments, one a line, to `args` and exits with `interactive_code`
  // when asked to interact, else with `quiet_code`.
  fs::path program(int interactive_code, int quiet_code = 0) {
    fs::path p = dir_ / ("pkcheck-" + std::to_string(interactive_code) + "-" + std::to_string(quiet_code));
    std::ofstream(p) << "#!/bin/sh\n"
                     << "printf '%s\\n' \"$@\" > '" << (dir_ / "args").string() << "'\n"
                     << "for a; do [ \"$a\" = --allow-user-interaction ] && exit " << interactive_code << "; done\n"
                     << "exit " << quiet_code << "\n";
    fs::permissions(p, fs::perms::owner_all);
    return p;
  }
  std::vector<std::string> last_args() {
    std::ifstream in(dir_ / "args");
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }

  fs::path dir_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST_F(FakePkcheck, ExitCodesMapToTheAnswer) {
  using O = OwnerAuth::Outcome;
  struct Case {
    int code;
    O outcome;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {0, O::Granted, ""},
      {3, O::Cancelled, ""},
      {2, O::Failed, "no authentication agent is running"},
      {1, O::Failed, "authentication failed"},
      {127, O::Failed, "authentication failed"},
  };
  for (const auto& c : cases) {
    setenv("ZAVIKTERM_TEST_PKCHECK", program(c.code).c_str(), 1);
    auto auth = zd::platform::polkit_owner_auth("org.example.check");
    auto answer = auth->authenticate("unlock your vault");
    EXPECT_EQ(answer.outcome, c.outcome) << c.code;
    EXPECT_EQ(answer.reason, c.reason) << c.code;
    EXPECT_EQ(last_args(), (std::vector<std::string>{"--action-id", "org.example.check", "--process",
                                                     std::to_string(getpid()), "--allow-user-interaction"}));
  }
  setenv("ZAVIKTERM_TEST_PKCHECK", (dir_ / "no-such-program").c_str(), 1);
  auto missing = zd::platform::polkit_owner_auth()->authenticate("x");
  EXPECT_EQ(missing.outcome, O::Failed);
  EXPECT_EQ(missing.reason, "the polkit check could not be started");
}

// Available: a display and a check that answers without asking (authorized, not, or only with an agent).
TEST_F(FakePkcheck, AvailableNeedsADisplayAndAnAnsweringCheck) {
  struct Case {
    int quiet_code;
    bool available;
  };
  for (const auto& c : std::vector<Case>{{0, true}, {1, true}, {2, true}, {3, false}, {127, false}}) {
    setenv("ZAVIKTERM_TEST_PKCHECK", program(0, c.quiet_code).c_str(), 1);
    EXPECT_EQ(zd::platform::polkit_owner_auth()->available(), c.available) << c.quiet_code;
    EXPECT_EQ(last_args(), (std::vector<std::string>{"--action-id", "org.freedesktop.policykit.exec", "--process",
                                                     std::to_string(getpid())}));
  }
  setenv("ZAVIKTERM_TEST_PKCHECK", program(0, 0).c_str(), 1);
  unsetenv("DISPLAY");
  fs::remove(dir_ / "args");
  EXPECT_FALSE(zd::platform::polkit_owner_auth()->available());
  EXPECT_TRUE(last_args().empty());  // not even asked
  setenv("WAYLAND_DISPLAY", "wayland-0", 1);
  EXPECT_TRUE(zd::platform::polkit_owner_auth()->available());
}

}  // namespace
