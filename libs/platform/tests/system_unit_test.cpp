// The program a unit file's ExecStart runs, read as systemd reads the first word: every line of the
// table is a unit file and the program it names, or none where systemd would not run that path as
// written.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <string>

#include "base/tests/temp_dir.h"
#include "platform/system_unit.h"

namespace {

TEST(SystemUnit, TheProgramExecStartRuns) {
  struct Case {
    std::string text;
    std::optional<std::string> program;
  };
  const Case cases[] = {
      {"[Service]\nExecStart=\"/opt/Zavik Deck.app/helper\" daemon\n", "/opt/Zavik Deck.app/helper"},
      {"[Service]\nExecStart=/opt/zd/helper daemon\n", "/opt/zd/helper"},
      {"[Service]\n  ExecStart = /opt/zd/helper\n", "/opt/zd/helper"},
      {"[Service]\nExecStart=\"/opt/a \\\"b\\\" \\\\ 100%% $$x/helper\" daemon\n", "/opt/a \"b\" \\ 100% $x/helper"},
      {"[Service]\nExecStart=\"/opt/it's/helper\"\n", "/opt/it's/helper"},
      {"[Service]\nType=simple\n", std::nullopt},
      {"[Service]\nExecStart=/opt/zd/helper\nExecStart=/home/u/helper\n", std::nullopt},
      {"[Service]\nExecStart=-/opt/zd/helper\n", std::nullopt},
      {"[Service]\nExecStart=%h/helper\n", std::nullopt},
      {"[Service]\nExecStart=$HOME/helper\n", std::nullopt},
      {"[Service]\nExecStart=\"/opt/zd/helper\n", std::nullopt},
      {"[Service]\nExecStart=helper daemon\n", std::nullopt},
      {"[Service]\nExecStart=/opt/zd/helper \\\n  daemon\n", std::nullopt},
  };
  zd::testing::TempDir dir;
  const auto file = dir.path() / "x.service";
  for (const auto& c : cases) {
    std::ofstream(file, std::ios::trunc) << c.text;
    auto got = zd::platform::unit_program(file);
    EXPECT_EQ(got ? std::optional<std::string>(got->string()) : std::nullopt, c.program) << c.text;
  }
  EXPECT_FALSE(zd::platform::unit_program(dir.path() / "missing.service"));
}

// A program's output and status; with a time bound, one that hangs (or leaves a child holding its
// output open, or closes its output and runs on) is killed and refused in about that time.
TEST(RunCapture, OutputStatusAndTheTimeBound) {
  using namespace std::chrono_literals;
  auto ran = zd::platform::run_capture({"sh", "-c", "echo out; echo err >&2; exit 3"});
  ASSERT_TRUE(ran) << ran.error();
  EXPECT_EQ(ran->out, "out\n");
  EXPECT_EQ(ran->status, 3);
  EXPECT_TRUE(zd::platform::run_capture({"sh", "-c", "echo quick"}, 5000ms));
  for (const char* script : {"sleep 30", "sleep 2 & echo parent done", "exec >&-; sleep 30"}) {
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_FALSE(zd::platform::run_capture({"sh", "-c", script}, 300ms)) << script;
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s) << script;
  }
}


}  // namespace
