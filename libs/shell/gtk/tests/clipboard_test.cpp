// The desktop's clipboard and primary selection on a private X server: text this program wrote and
// text another program (xclip) holds, read on the main thread and off it, and texts that are not
// read, with the reason: longer than the reader takes, not UTF-8, or with a NUL inside.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <chrono>
#include <cstdio>
#include <future>
#include <optional>
#include <string>
#include <thread>

#include "gtk_display.h"
#include "shell/gtk/clipboard.h"

namespace zd {
namespace {

using namespace std::chrono_literals;
using platform::ReadText;
using platform::Selection;

class DesktopClipboard : public zd::testing::GtkDisplaySuite {
 protected:
  // Lets the main loop, this thread's, run for a while: it serves what this program owns.
  static void pump(std::chrono::milliseconds d) {
    auto end = std::chrono::steady_clock::now() + d;
    while (std::chrono::steady_clock::now() < end) {
      while (g_main_context_iteration(nullptr, FALSE)) {
      }
      std::this_thread::sleep_for(1ms);
    }
  }
  // A read on another thread while the main loop goes on here.
  static ReadText off_main(platform::Clipboard& cb, Selection which, std::size_t max) {
    auto f = std::async(std::launch::async, [&] { return cb.read_text(which, max); });
    while (f.wait_for(0s) != std::future_status::ready) pump(5ms);
    return f.get();
  }
  static void xclip_in(Selection which, const std::string& text) {
    std::string cmd = std::string("xclip -selection ") + (which == Selection::Primary ? "primary" : "clipboard") +
                      " -i >/dev/null 2>&1";
    FILE* f = ::popen(cmd.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fwrite(text.data(), 1, text.size(), f);
    ::pclose(f);
  }
};

TEST_F(DesktopClipboard, TextOfThisProgramAndOfAnotherOnAndOffTheMainThreadWithinTheLimit) {
  auto cb = shell::gtk::gtk_clipboard();
  constexpr std::size_t MAX = 100;
  using platform::Unread;
  struct Case {
    bool ours;
    Selection which;
    std::string text;
    std::optional<std::string> want;
    Unread unread = Unread::Nothing;
  } cases[] = {
      {true, Selection::Clipboard, "copied here", "copied here"},
      {true, Selection::Primary, "selected here", "selected here"},
      {false, Selection::Clipboard, "copied \xc3\xa9lsewhere", "copied \xc3\xa9lsewhere"},
      {false, Selection::Primary, "selected elsewhere", "selected elsewhere"},
      {true, Selection::Clipboard, std::string(MAX + 1, 'a'), std::nullopt, Unread::TooLong},
      {false, Selection::Clipboard, std::string(MAX + 1, 'b'), std::nullopt, Unread::TooLong},
      {false, Selection::Primary, std::string(MAX, 'c'), std::string(MAX, 'c')},
      // Read whole or not at all, and said why: never cut at a NUL, never passed over as no text.
      {false, Selection::Clipboard, std::string("before\0after", 12), std::nullopt, Unread::Nul},
      {false, Selection::Primary, std::string("\0first", 6), std::nullopt, Unread::Nul},
      {false, Selection::Clipboard, "Latin-1 caf\xe9", std::nullopt, Unread::NotUtf8},
      {false, Selection::Clipboard, "cut \xe2\x82", std::nullopt, Unread::NotUtf8},
      // a NUL that only ends the text is a terminator, not content
      {false, Selection::Clipboard, std::string("ends here\0", 10), "ends here"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE((c.ours ? "ours: " : "theirs: ") + c.text.substr(0, 20));
    if (c.ours)
      cb->write_text(c.text, c.which);
    else
      xclip_in(c.which, c.text);
    pump(200ms);
    for (bool on_main : {true, false}) {
      SCOPED_TRACE(on_main ? "on the main thread" : "off it");
      auto t0 = std::chrono::steady_clock::now();
      ReadText got = on_main ? cb->read_text(c.which, MAX) : off_main(*cb, c.which, MAX);
      EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
      EXPECT_EQ(got.text, c.want);
      EXPECT_EQ(got.unread, c.unread);
    }
  }
}

}  // namespace
}  // namespace zd
