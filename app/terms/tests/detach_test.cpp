// Detached terminal windows on the headless shell, with real local shells: the window and its
// address, the refusals, and what happens to the tab when the window goes, released or not.
#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "app/core/tests/tabs_support.h"
#include "app/terms/detach.h"
#include "shell/headless/headless.h"

using namespace zd;
using namespace zd::commands;
using namespace zd::testing;
using shell::headless::HeadlessApp;

namespace {

class DetachTest : public ::testing::Test {
 protected:
  // An unlocked vault, as while the person works: a locked one keeps the keyboard where it is.
  DetachTest() : shell_("SHELL", "/bin/sh"), t_(vault_dir_.path() / "vault.json") { give_vault(t_, vault_dir_.path() / "vault.json"); }

  std::uint32_t open_local(const std::shared_ptr<shell::headless::MemoryChannel>& ch) {
    auto r = t_.call("term_open_local", {{"cols", 80}, {"rows", 24}, {"onData", HeadlessApp::channel_arg(*ch)}});
    EXPECT_TRUE(r) << r.error();
    return r ? r->get<std::uint32_t>() : 0;
  }
  HeadlessApp::Answer detach(std::uint32_t id, Json extra = Json::object()) {
    Json spec = {{"term_id", id}, {"title", "shell"}, {"kind", "local"}};
    spec.update(extra);
    return t_.call("detach_open", {{"spec", spec}});
  }
  bool registered(std::uint32_t id) {
    return t_.state().terms.with([&](auto& m) { return m.contains(id); });
  }
  bool in_detached_set(std::uint32_t id) {
    return t_.state().detached.with([&](auto& s) { return s.contains(id); });
  }

  ScopedEnv shell_;
  TempDir vault_dir_;
  TabsApp t_;
};

}  // namespace

TEST(DetachUrl, HexOfTheCompactSpec) {
  OJson spec = OJson::object();
  spec["term_id"] = 7;
  spec["title"] = "a";
  std::string url = detach_url(spec);
  ASSERT_TRUE(url.starts_with("index.html?detach=7b"));
  std::string hex = url.substr(std::string("index.html?detach=").size());
  EXPECT_EQ(hex.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(hex, "7b227465726d5f6964223a372c227469746c65223a2261227d");  // {"term_id":7,"title":"a"}
}

TEST_F(DetachTest, OpensTheWindowOnceAndRefusesAClosedTab) {
  t_.state().webview_store = std::array<std::uint8_t, 16>{1, 2, 3};
  auto ch = t_.app().new_channel();
  std::uint32_t id = open_local(ch);
  auto r = detach(id, {{"session_id", nullptr}, {"unknown", 1}});
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(r->is_null());
  const std::string label = "detached-" + std::to_string(id);
  EXPECT_TRUE(t_.app().has_window(label));
  EXPECT_EQ(t_.app().data_store_id(label), t_.state().webview_store);

  EXPECT_EQ(detach(id).error(), "a window labelled " + label + " already exists");
  EXPECT_TRUE(t_.app().has_window(label));
  EXPECT_EQ(detach(9999).error(), "that terminal is no longer running");
  EXPECT_FALSE(t_.app().has_window("detached-9999"));
  auto missing = t_.call("detach_open", {{"spec", {{"term_id", id}, {"kind", "local"}}}});
  EXPECT_EQ(missing.error(), shell::invalid_args_text("detach_open", "spec", "missing field `title`"));
  auto typed = t_.call("detach_open", {{"spec", {{"term_id", id}, {"title", "x"}, {"kind", "local"}, {"sftp", "yes"}}}});
  EXPECT_FALSE(typed);
  t_.app().close_window(label);
  EXPECT_TRUE(t_.term_exit(id));
}

// Keys typed into a page still loading reach nothing: the window opens without the keyboard, and
// takes it when its own page attaches; the main window takes it when it attaches a terminal handed
// back.
TEST_F(DetachTest, TheWindowTakesTheKeyboardOnceItsPageHasTheTerminal) {
  shell::WindowConfig main_cfg;
  main_cfg.label = "main";
  ASSERT_FALSE(t_.app().create_window(main_cfg, std::nullopt));
  t_.app().activate("main");
  auto ch = t_.app().new_channel();
  std::uint32_t id = open_local(ch);
  ASSERT_TRUE(detach(id));
  const std::string label = detached_label(id);
  ASSERT_EQ(label, "detached-" + std::to_string(id));
  auto cfg = t_.app().window_config(label);
  ASSERT_TRUE(cfg);
  EXPECT_FALSE(cfg->focus_on_show);
  EXPECT_TRUE(cfg->visible);
  EXPECT_TRUE(t_.app().focused().empty());
  auto own = t_.app().new_channel(label);
  auto attached = t_.app().invoke_wait("term_attach", {{"id", id}, {"onData", HeadlessApp::channel_arg(*own)}}, label);
  ASSERT_TRUE(attached) << attached.error();
  EXPECT_EQ(t_.app().focused(), std::vector<std::string>{label});
  // another tab's terminal attached in that window gives it nothing
  auto second = t_.app().new_channel();
  std::uint32_t other = open_local(second);
  auto elsewhere = t_.app().new_channel(label);
  ASSERT_TRUE(t_.app().invoke_wait("term_attach", {{"id", other}, {"onData", HeadlessApp::channel_arg(*elsewhere)}}, label));
  EXPECT_EQ(t_.app().focused(), std::vector<std::string>{label});
  // handed back from the window that has the keyboard
  ASSERT_TRUE(t_.app().invoke_wait("detach_release", {{"id", id}}, label));
  auto back = t_.app().new_channel();
  ASSERT_TRUE(t_.call("term_attach", {{"id", id}, {"onData", HeadlessApp::channel_arg(*back)}}));
  EXPECT_EQ(t_.app().focused(), (std::vector<std::string>{label, "main"}));
  // attached again with no move asked for: the keyboard stays where it is
  auto again = t_.app().new_channel();
  ASSERT_TRUE(t_.call("term_attach", {{"id", id}, {"onData", HeadlessApp::channel_arg(*again)}}));
  EXPECT_EQ(t_.app().focused(), (std::vector<std::string>{label, "main"}));
  t_.app().close_window(label);
  ASSERT_TRUE(t_.call("term_close", {{"id", id}}));
  EXPECT_TRUE(t_.term_exit(id));
}

// The keyboard follows a moving terminal only while the person's keys still go to it: once they
// went elsewhere between the move and its attach (another window, a click, a field or dialog in the
// page, the lock screen), the attaching window leaves the keyboard there, unless the page the move
// was asked from said since that they are on the moving terminal again. A click that cannot have
// moved them (the second of a double click, or one in the window handing the terminal back) leaves
// it following.
TEST_F(DetachTest, TheKeyboardStaysWhereThePersonWentDuringAMove) {
  struct Case {
    const char* what;
    std::function<void(std::uint32_t)> meanwhile;
    bool follows[2];  // moved out, handed back
  };
  auto detach_another = [this](std::uint32_t) {
    auto ch = t_.app().new_channel();
    ASSERT_TRUE(detach(open_local(ch)));
  };
  auto elsewhere = [this](std::uint32_t) { t_.app().activate("apart"); };
  // the window the move was asked from has the keyboard again, but the person was elsewhere
  auto away_and_back = [this](std::uint32_t) {
    const std::string from = t_.app().keyboard_at().label;
    t_.app().activate("apart");
    t_.app().activate(from);
  };
  // a click in the window the move was asked from: it may have gone to another pane or the lock
  auto clicked = [this](std::uint32_t) { t_.app().press(t_.app().keyboard_at().label); };
  // the press after the one that asked for the move, in the same double click
  auto clicked_again = [this](std::uint32_t) { t_.app().press(t_.app().keyboard_at().label, true); };
  auto clicked_in_main = [this](std::uint32_t) { t_.app().press("main"); };
  // the page the keys were in moved them off the terminal (a field, a dialog that opened by itself)
  auto say = [this](std::uint32_t id, bool elsewhere, const std::string& from) {
    ASSERT_TRUE(t_.app().invoke_wait("detach_keys_elsewhere", {{"id", id}, {"elsewhere", elsewhere}}, from));
  };
  auto said_elsewhere = [&](std::uint32_t id) { say(id, true, t_.app().keyboard_at().label); };
  // by the other window of the move, which did not ask for it
  auto said_by_another = [&](std::uint32_t id) {
    const std::string other = t_.app().keyboard_at().label == "main" ? detached_label(id) : "main";
    say(id, true, other);
  };
  // then the page said they are back on the moving terminal (a palette closed with Escape)
  auto said_elsewhere_and_back = [&](std::uint32_t id) {
    const std::string from = t_.app().keyboard_at().label;
    say(id, true, from);
    say(id, false, from);
  };
  auto said_back_by_another = [&](std::uint32_t id) {
    const std::string from = t_.app().keyboard_at().label;
    say(id, true, from);
    say(id, false, from == "main" ? detached_label(id) : "main");
  };
  // a click, or another window and back, then the page had the keys on the terminal
  auto clicked_and_said_back = [&](std::uint32_t id) {
    const std::string from = t_.app().keyboard_at().label;
    t_.app().press(from);
    say(id, false, from);
  };
  auto away_and_back_said = [&](std::uint32_t id) {
    const std::string from = t_.app().keyboard_at().label;
    away_and_back(id);
    say(id, false, from);
  };
  // said back while another window had the keyboard: they are not where the terminal goes
  auto said_back_while_away = [&](std::uint32_t id) {
    const std::string from = t_.app().keyboard_at().label;
    t_.app().activate("apart");
    say(id, false, from);
  };
  auto locked = [this](std::uint32_t) { ASSERT_TRUE(t_.call("vault_lock", {{"closeSessions", false}})); };
  auto locked_and_unlocked = [this](std::uint32_t) {
    ASSERT_TRUE(t_.call("vault_lock", {{"closeSessions", false}}));
    unlock_vault(t_);
  };
  auto unlocked_and_said_back = [&](std::uint32_t id) {
    const std::string from = t_.app().keyboard_at().label;
    locked_and_unlocked(id);
    say(id, false, from);
  };
  const Case cases[] = {
      {"nothing", [](std::uint32_t) {}, {true, true}},
      {"another terminal moved out", detach_another, {false, false}},
      {"another window took the keyboard", elsewhere, {false, false}},
      {"another window took it and gave it back", away_and_back, {false, false}},
      {"a click where the keys were", clicked, {false, true}},
      {"a click in the main window", clicked_in_main, {false, false}},
      {"the second press of a double click", clicked_again, {true, true}},
      {"the page the keys were in moved them elsewhere", said_elsewhere, {false, false}},
      {"the other window said its keys went elsewhere", said_by_another, {true, true}},
      {"the vault locked", locked, {false, false}},
      {"the vault locked and unlocked", locked_and_unlocked, {false, false}},
      {"the page said the keys went elsewhere and came back", said_elsewhere_and_back, {true, true}},
      {"the other window said they came back", said_back_by_another, {false, false}},
      {"a click, then the page said the keys are on the terminal", clicked_and_said_back, {true, true}},
      {"another window and back, then the page said so", away_and_back_said, {true, true}},
      {"the page said so while another window had the keyboard", said_back_while_away, {false, false}},
      {"the vault locked and unlocked, then the page said so", unlocked_and_said_back, {true, true}},
  };
  shell::WindowConfig cfg;
  for (const char* label : {"main", "apart"}) {
    cfg.label = label;
    ASSERT_FALSE(t_.app().create_window(cfg, std::nullopt));
  }
  // Each both ways: moved out of the main window, and handed back from its own.
  for (const bool from_detached : {false, true})
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.what) + (from_detached ? ", handed back" : ", moved out"));
      t_.app().activate("main");
      auto ch = t_.app().new_channel();
      std::uint32_t id = open_local(ch);
      const std::string label = detached_label(id);
      std::string to = label;
      if (from_detached) {
        ASSERT_TRUE(detach(id));
        t_.app().activate(label);
        ASSERT_TRUE(t_.app().invoke_wait("detach_release", {{"id", id}}, label));
        to = "main";
      } else {
        ASSERT_TRUE(detach(id));
      }
      c.meanwhile(id);
      const auto before = t_.app().focused().size();
      auto own = t_.app().new_channel(to);
      ASSERT_TRUE(t_.app().invoke_wait("term_attach", {{"id", id}, {"onData", HeadlessApp::channel_arg(*own)}}, to));
      const auto after = t_.app().focused();
      const bool follows = c.follows[from_detached];
      EXPECT_EQ(after.size() > before, follows);
      if (follows && after.size() > before) {
        EXPECT_EQ(after.back(), to);
      }
      // the page that attached asks whether the keys came with the terminal, once
      auto came = t_.app().invoke_wait("detach_keyboard_came", {{"id", id}}, to);
      ASSERT_TRUE(came) << came.error();
      EXPECT_EQ(*came, Json(follows));
      EXPECT_EQ(*t_.app().invoke_wait("detach_keyboard_came", {{"id", id}}, to), Json(false));
      for (const auto& l : t_.app().window_labels())
        if (l.starts_with("detached-")) t_.app().close_window(l);
      if (!t_.state().vault.with([](const auto& v) { return v->is_unlocked(); })) unlock_vault(t_);
    }
}

// A window handing its terminal back that closes with the keyboard (the main window never took it)
// gives it to the main window, where the terminal went, not to a window the desktop would pick.
TEST_F(DetachTest, AWindowHandingBackGivesTheKeyboardItHadToTheMainWindow) {
  struct Case {
    const char* what;
    bool released;
    const char* keyboard;  // where it is as the window goes; "" for the closing window
    bool to_main;
  };
  const Case cases[] = {
      {"handed back, with the keyboard", true, "", true},
      {"handed back, the keyboard elsewhere", true, "apart", false},
      {"closed without a hand-back, with the keyboard", false, "", false},
  };
  shell::WindowConfig cfg;
  for (const char* label : {"main", "apart"}) {
    cfg.label = label;
    ASSERT_FALSE(t_.app().create_window(cfg, std::nullopt));
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto ch = t_.app().new_channel();
    std::uint32_t id = open_local(ch);
    const std::string label = detached_label(id);
    ASSERT_TRUE(detach(id));
    t_.app().activate(*c.keyboard ? c.keyboard : label.c_str());
    if (c.released) {
      ASSERT_TRUE(t_.app().invoke_wait("detach_release", {{"id", id}}, label));
    }
    const auto before = t_.app().focused().size();
    t_.app().close_window(label);
    const auto after = t_.app().focused();
    EXPECT_EQ(after.size() > before, c.to_main);
    if (after.size() > before) {
      EXPECT_EQ(after.back(), "main");
    }
    if (c.released) {
      EXPECT_TRUE(eventually([&] { return !in_detached_set(id); }));
      ASSERT_TRUE(t_.call("term_close", {{"id", id}}));
    }
    EXPECT_TRUE(t_.term_exit(id));
  }
}

TEST_F(DetachTest, ClosingTheWindowClosesTheTabUnlessItWasReleased) {
  auto ch = t_.app().new_channel();
  std::uint32_t kept = open_local(ch);
  ASSERT_TRUE(t_.call("term_write", {{"id", kept}, {"data", "echo mark-$((6*7))\n"}}));
  ASSERT_TRUE(ch->wait_for("mark-42", 10s));

  // Released first: the window goes, the tab stays, and the next window for it is a plain one.
  ASSERT_TRUE(detach(kept));
  ASSERT_TRUE(t_.call("detach_release", {{"id", kept}}));
  t_.app().close_window("detached-" + std::to_string(kept));
  EXPECT_TRUE(eventually([&] { return !in_detached_set(kept); }));
  EXPECT_TRUE(registered(kept));
  auto again = t_.app().new_channel();
  ASSERT_TRUE(t_.call("term_attach", {{"id", kept}, {"onData", HeadlessApp::channel_arg(*again)}}));
  EXPECT_TRUE(again->wait_for("mark-42", 10s));  // the same tab: its scrollback replays

  // Not released: the window's end closes the tab.
  ASSERT_TRUE(detach(kept));
  t_.app().close_window("detached-" + std::to_string(kept));
  auto exit = t_.term_exit(kept);
  ASSERT_TRUE(exit);
  EXPECT_TRUE(eventually([&] { return !registered(kept); }));
}

// Reattach after the main window was closed (the application goes on with the detached one): no
// window would take the terminal, and the detached window's close would end it. Refused, so the
// window stays with it; once the main window is back, the hand-back goes.
TEST_F(DetachTest, AHandBackWithTheMainWindowClosedIsRefused) {
  shell::WindowConfig main_cfg;
  main_cfg.label = "main";
  ASSERT_FALSE(t_.app().create_window(main_cfg, std::nullopt));
  auto ch = t_.app().new_channel();
  std::uint32_t id = open_local(ch);
  const std::string label = detached_label(id);
  ASSERT_TRUE(detach(id));
  t_.app().close_window("main");
  auto refused = t_.app().invoke_wait("detach_release", {{"id", id}}, label);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), NO_MAIN_WINDOW);
  EXPECT_FALSE(in_detached_set(id));
  EXPECT_TRUE(registered(id));

  ASSERT_FALSE(t_.app().create_window(main_cfg, std::nullopt));
  ASSERT_TRUE(t_.app().invoke_wait("detach_release", {{"id", id}}, label));
  EXPECT_TRUE(in_detached_set(id));
  t_.app().close_window(label);
  EXPECT_TRUE(eventually([&] { return !in_detached_set(id); }));
  EXPECT_TRUE(registered(id));
  ASSERT_TRUE(t_.call("term_close", {{"id", id}}));
  EXPECT_TRUE(t_.term_exit(id));
}

// Reattach, then detach again at once: the window that handed the terminal back is still closing.
// The new window waits for it rather than failing, and its own end is not taken for a release.
TEST_F(DetachTest, DetachingRightAfterAHandBackWaitsForTheOldWindowToGo) {
  auto ch = t_.app().new_channel();
  std::uint32_t id = open_local(ch);
  const std::string label = detached_label(id);
  ASSERT_TRUE(detach(id));
  ASSERT_TRUE(t_.call("detach_release", {{"id", id}}));
  std::thread closer([&] {
    std::this_thread::sleep_for(200ms);
    t_.app().close_window(label);
  });
  auto again = detach(id);
  closer.join();
  ASSERT_TRUE(again) << again.error();
  EXPECT_TRUE(t_.app().has_window(label));
  EXPECT_TRUE(eventually([&] { return !in_detached_set(id); }));
  t_.app().close_window(label);
  EXPECT_TRUE(t_.term_exit(id));

  // a window that is not handing its terminal back is not waited for
  auto second = t_.app().new_channel();
  std::uint32_t other = open_local(second);
  ASSERT_TRUE(detach(other));
  auto twice = detach(other);
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error(), "a window labelled " + detached_label(other) + " already exists");
  t_.app().close_window(detached_label(other));
  EXPECT_TRUE(t_.term_exit(other));
}

TEST_F(DetachTest, AReleaseBeforeAnyWindowCoversItsFirstDestruction) {
  auto ch = t_.app().new_channel();
  std::uint32_t id = open_local(ch);
  ASSERT_TRUE(t_.call("detach_release", {{"id", id}}));
  ASSERT_TRUE(t_.call("detach_release", {{"id", id}}));  // twice changes nothing
  EXPECT_TRUE(in_detached_set(id));
  ASSERT_TRUE(t_.call("detach_release", {{"id", 4242}}));  // never checked
  EXPECT_TRUE(in_detached_set(4242));

  ASSERT_TRUE(detach(id));
  t_.app().close_window("detached-" + std::to_string(id));
  EXPECT_TRUE(eventually([&] { return !in_detached_set(id); }));
  EXPECT_TRUE(registered(id));
  ASSERT_TRUE(detach(id));
  t_.app().close_window("detached-" + std::to_string(id));
  EXPECT_TRUE(t_.term_exit(id));
}
