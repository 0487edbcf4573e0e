// Tab registrations, attach with replay, logging and close, through the dispatcher. These tabs
// have an output but no transport; the transports' own tests open real ones.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "app/core/commands_app.h"
#include "app/core/tests/tabs_support.h"
#include "app/terms/terms.h"

using namespace zd;
using namespace zd::commands;
using namespace zd::testing;

namespace {

std::string read_file(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// "<title>-YYYYMMDD-HHMMSS.log"
bool stamped(const std::string& name, const std::string& title) {
  std::string rest = name.substr(std::min(name.size(), title.size()));
  if (!name.starts_with(title) || rest.size() != 20 || rest[0] != '-' || rest[9] != '-' || !rest.ends_with(".log"))
    return false;
  for (std::size_t i = 1; i < 16; ++i)
    if (i != 9 && !std::isdigit(static_cast<unsigned char>(rest[i]))) return false;
  return true;
}

unsigned mode_of(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

TEST(LogTitle, KeepsLettersDigitsAndUnderscoreTrimsDashesAndCuts) {
  struct Case {
    std::string name, expected;
  } cases[] = {
      {"prod: web/01 (main)", "prod--web-01--main"},
      {"!!!", "terminal"},
      {"", "terminal"},
      {"db_1", "db_1"},
      {std::string(100, 'a'), std::string(40, 'a')},
      {"Grüße 東京", "Grüße-東京"},
      {"../../etc/passwd", "etc-passwd"},
      {"--a--", "a"},
  };
  for (const auto& c : cases) EXPECT_EQ(log_title(c.name), c.expected) << c.name;
}

class TermsTest : public ::testing::Test {
 protected:
  TermsTest() : home_("HOME", tmp_.path().string()), state_home_("XDG_STATE_HOME", std::nullopt) {}

  // A tab that has an output and nothing else.
  std::shared_ptr<Output> open_bare_tab(std::uint32_t id, std::shared_ptr<shell::headless::MemoryChannel> ch) {
    auto out = Output::create(ch);
    register_tab(t_.state(), id, out, std::nullopt, "saved-" + std::to_string(id));
    return out;
  }

  TempDir tmp_;
  ScopedEnv home_, state_home_;
  TabsApp t_;
};

TEST_F(TermsTest, AttachReplaysTheScrollbackOnceMarksItsEndThenMovesTheStream) {
  auto first = t_.app().new_channel();
  auto out = open_bare_tab(7, first);
  EXPECT_EQ(t_.call("term_attach", {{"id", 8}, {"onData", HeadlessApp::channel_arg(*first)}}).error(),
            "no such terminal");
  out->emit(to_bytes("hello "));
  out->emit(to_bytes("world"));
  auto second = t_.app().new_channel();
  EXPECT_EQ(t_.call("term_attach", {{"id", 7}, {"onData", HeadlessApp::channel_arg(*second)}}).value(), nullptr);
  out->emit(to_bytes("!"));
  ASSERT_EQ(second->messages().size(), 2u);
  EXPECT_EQ(as_chars(second->messages()[0]), "hello world");
  EXPECT_EQ(as_chars(second->messages()[1]), "!");
  // the page answers no query before the mark: only "!" came live
  EXPECT_EQ(second->marks(), std::vector<std::size_t>{11});
  EXPECT_EQ(as_chars(first->all_bytes()), "hello world");  // nothing more after the switch
  EXPECT_TRUE(first->marks().empty());  // a fresh tab replays nothing
  // The mark says how much the page before was sent, so that the page after can tell what of
  // the replay no page took in: none was held back here.
  EXPECT_EQ(second->notes().at(0).dump(), R"({"before":11,"unsent":0})");
  // At quit the output goes to nobody: nothing more reaches the page, and nothing is marked.
  out->attach(nullptr);
  out->emit(to_bytes("?"));
  out->emit(to_bytes("?"));
  EXPECT_EQ(as_chars(second->all_bytes()), "hello world!");
  EXPECT_EQ(second->marks(), std::vector<std::size_t>{11});
  // What came while nobody received is the replay's end that no page was sent.
  auto fourth = t_.app().new_channel();
  t_.call("term_attach", {{"id", 7}, {"onData", HeadlessApp::channel_arg(*fourth)}});
  EXPECT_EQ(as_chars(fourth->all_bytes()), "hello world!??");
  EXPECT_EQ(fourth->notes().at(0).dump(), R"({"before":0,"unsent":2})");
  out->emit(to_bytes("."));
  auto fifth = t_.app().new_channel();
  t_.call("term_attach", {{"id", 7}, {"onData", HeadlessApp::channel_arg(*fifth)}});
  EXPECT_EQ(fifth->notes().at(0).dump(), R"({"before":15,"unsent":0})");

  // A tab that has produced nothing replays nothing, and says so at once.
  auto quiet = open_bare_tab(9, first);
  auto third = t_.app().new_channel();
  t_.call("term_attach", {{"id", 9}, {"onData", HeadlessApp::channel_arg(*third)}});
  EXPECT_TRUE(third->messages().empty());
  EXPECT_EQ(third->marks(), std::vector<std::size_t>{0});
}

TEST_F(TermsTest, LogIsPrivateStrippedAndStartsOnlyOnce) {
  auto out = open_bare_tab(1, t_.app().new_channel());
  auto r = t_.call("term_log_start", {{"id", 1}, {"name", "prod: web/01 (main)"}});
  ASSERT_TRUE(r) << r.error();
  fs::path path = r->get<std::string>();
  fs::path folder = tmp_.path() / ".local" / "state" / "Zavik Deck" / "logs";
  EXPECT_EQ(path.parent_path(), folder);
  EXPECT_TRUE(stamped(path.filename().string(), "prod--web-01--main")) << path;
  EXPECT_EQ(mode_of(folder), 0700u);
  EXPECT_EQ(mode_of(path), 0600u);
  EXPECT_EQ(t_.call("term_log_start", {{"id", 1}, {"name", "x"}}).error(), "this terminal is already being logged");

  out->emit(to_bytes("\x1b[31mred\x1b[0m line\r\n"));
  out->emit(to_bytes("\x1b]0;title\x07next\r\n"));
  EXPECT_EQ(t_.call("term_log_stop", {{"id", 1}}).value(), nullptr);
  out->emit(to_bytes("not logged\n"));
  EXPECT_EQ(read_file(path), "red line\nnext\n");

  // Stopping again, or an unknown id, is fine; starting again makes a new file.
  EXPECT_EQ(t_.call("term_log_stop", {{"id", 1}}).value(), nullptr);
  EXPECT_EQ(t_.call("term_log_stop", {{"id", 99}}).value(), nullptr);
  auto again = t_.call("term_log_start", {{"id", 1}, {"name", "other"}});
  ASSERT_TRUE(again) << again.error();
  EXPECT_NE(again->get<std::string>(), path.string());
  EXPECT_EQ(t_.call("term_log_start", {{"id", 2}, {"name", "x"}}).error(), "no such terminal");
}

TEST_F(TermsTest, LogFolderFollowsXdgStateHomeAndNeverReusesAFile) {
  TempDir state;
  ScopedEnv xdg("XDG_STATE_HOME", state.path().string());
  open_bare_tab(1, t_.app().new_channel());
  fs::path folder = state.path() / "Zavik Deck" / "logs";
  // The names this second and the next few would take already exist.
  fs::create_directories(folder);
  for (std::uint64_t s = now_secs(); s < now_secs() + 5; ++s) std::ofstream(folder / ("same-" + log_stamp(s) + ".log"));
  EXPECT_EQ(t_.call("term_log_start", {{"id", 1}, {"name", "same"}}).error(), "File exists (os error 17)");
  auto r = t_.call("term_log_start", {{"id", 1}, {"name", "other"}});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(fs::path(r->get<std::string>()).parent_path(), folder);
}

TEST_F(TermsTest, CloseRemovesEveryRegistrationAndClosesTheLog) {
  auto ch = t_.app().new_channel();
  auto out = open_bare_tab(3, ch);
  auto log = t_.call("term_log_start", {{"id", 3}, {"name", "closing"}});
  ASSERT_TRUE(log);
  std::weak_ptr<Output> weak = out;
  out.reset();
  EXPECT_EQ(t_.call("term_close", {{"id", 3}}).value(), nullptr);
  EXPECT_TRUE(weak.expired());  // the last reference went with the tab, and its log with it
  EXPECT_FALSE(t_.state().outputs.with([](auto& m) { return m.contains(3); }));
  EXPECT_FALSE(t_.state().tab_sessions.with([](auto& m) { return m.contains(3); }));
  EXPECT_EQ(t_.call("term_attach", {{"id", 3}, {"onData", HeadlessApp::channel_arg(*ch)}}).error(),
            "no such terminal");
  // Unknown ids and a second close answer null.
  EXPECT_EQ(t_.call("term_close", {{"id", 3}}).value(), nullptr);
  EXPECT_EQ(t_.call("term_close", {{"id", 4000}}).value(), nullptr);
}

TEST(TermExit, PayloadCarriesIdAndCodeOrNull) {
  // Compared as the text the page receives: "id" comes first.
  EXPECT_EQ(term_exit_payload(4, 3).dump(), R"({"id":4,"code":3})");
  EXPECT_EQ(term_exit_payload(5, std::nullopt).dump(), R"({"id":5,"code":null})");
}

}  // namespace
