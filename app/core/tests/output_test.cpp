#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <set>
#include <thread>

#include "app/core/output.h"
#include "app/core/state.h"
#include "shell/headless/headless.h"

using namespace zd;
using shell::headless::MemoryChannel;

namespace {
Bytes seq(std::size_t n, std::size_t start = 0) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>((start + i) * 7 % 251);
  return b;
}

std::string log_of(const std::vector<std::string>& chunks) {
  std::FILE* f = std::tmpfile();
  auto owner = Output::create(nullptr);
  Output& out = *owner;
  out.start_log(f);
  // Read through a second handle: the Output owns and closes the first.
  int fd = dup(fileno(f));
  for (const auto& c : chunks) out.emit(to_bytes(c));
  out.stop_log();
  std::string text;
  lseek(fd, 0, SEEK_SET);
  char buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) text.append(buf, static_cast<std::size_t>(n));
  close(fd);
  return text;
}

// A transport's reader thread: `text` into the output in reads of 4 KiB.
class Reader {
 public:
  std::atomic<bool> done{false};
  std::atomic<std::size_t> reads{0};

  Reader(std::shared_ptr<Output> out, const std::string& text)
      : chunk_(emit_output(std::move(out))), thread_([this, &text] {
          for (std::size_t at = 0; at < text.size(); at += 4096) {
            chunk_(to_bytes(text.substr(at, 4096)));
            ++reads;
          }
          done = true;
        }) {}
  ~Reader() { thread_.join(); }

 private:
  decltype(emit_output(nullptr)) chunk_;
  std::thread thread_;
};

// The page: acknowledges what it got every `every` until the reader is done and every byte of
// `total` was acknowledged or dropped; false when that takes over a minute.
bool page_consumes_all(MemoryChannel& page, const Output& out, const Reader& reader, std::size_t total,
                       std::chrono::milliseconds every) {
  const auto& w = page.send_window();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  std::size_t acked = 0;
  while (!reader.done || w->outstanding() || acked + out.dropped() < total) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(every);
    const std::size_t n = w->outstanding();
    page.ack(n);
    acked += n;
  }
  return true;
}
}  // namespace

TEST(Output, ScrollbackKeepsTheNewest512KiBAndReplaysThemAsOneMessage) {
  auto first = std::make_shared<MemoryChannel>(1);
  auto owner = Output::create(first);
  Output& out = *owner;
  Bytes all = seq(600'000);
  // Uneven chunks so the ring wraps at odd places.
  for (std::size_t off = 0; off < all.size();) {
    std::size_t n = std::min<std::size_t>(all.size() - off, 1 + (off * 31) % 70'000);
    out.emit(Bytes(all.begin() + off, all.begin() + off + n));
    off += n;
  }
  EXPECT_EQ(first->all_bytes(), all);  // everything went live to the first channel
  auto second = std::make_shared<MemoryChannel>(2);
  out.attach(second);
  auto msgs = second->messages();
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(msgs[0], Bytes(all.end() - SCROLLBACK_LIMIT_BYTES, all.end()));
  // A single chunk larger than the limit keeps only its tail.
  Bytes big = seq(SCROLLBACK_LIMIT_BYTES + 10, 3);
  out.emit(big);
  EXPECT_EQ(out.scrollback(), Bytes(big.begin() + 10, big.end()));
  // After the switch, new output goes only to the new channel.
  out.emit(to_bytes("x"));
  EXPECT_EQ(first->all_bytes().size(), all.size());
}

TEST(Output, AttachToAnEmptyTabSendsNoReplay) {
  auto owner = Output::create(nullptr);
  Output& out = *owner;
  out.emit(Bytes{});  // nothing produced yet
  auto ch = std::make_shared<MemoryChannel>(1);
  out.attach(ch);
  EXPECT_TRUE(ch->messages().empty());
  out.emit(to_bytes("hi"));
  EXPECT_EQ(ch->messages().size(), 1u);
}

TEST(Output, NoChunkIsLostOrDuplicatedAcrossAnAttachUnderLoad) {
  constexpr int LINES = 20'000;
  auto a = std::make_shared<MemoryChannel>(1);
  auto owner = Output::create(a);
  Output& out = *owner;
  std::atomic<int> emitted{0};
  std::atomic<bool> attached{false};
  std::thread producer([&] {
    for (int i = 0; i < LINES; ++i) {
      // The attach must land while output still flows: hold back the last lines until it has.
      if (i == LINES - 1'000)
        while (!attached.load()) std::this_thread::yield();
      out.emit(to_bytes(std::to_string(i) + "\n"));
      emitted.store(i + 1);
    }
  });
  while (emitted.load() < 1'000) std::this_thread::yield();
  auto b = std::make_shared<MemoryChannel>(2);
  out.attach(b);
  attached.store(true);
  producer.join();
  std::string expect;
  for (int i = 0; i < LINES; ++i) expect += std::to_string(i) + "\n";

  // The old page got a beginning, the new one a replay of it followed by the rest, live: together
  // every chunk exactly once, in order.
  std::string before(as_chars(a->all_bytes()));
  auto msgs = b->messages();
  ASSERT_GE(msgs.size(), 2u);
  std::string replay(as_chars(msgs[0]));
  std::string after;
  for (std::size_t i = 1; i < msgs.size(); ++i) after += std::string(as_chars(msgs[i]));
  EXPECT_GE(before.size(), 1'000u * 2);  // at least the first thousand lines went to the old page
  EXPECT_FALSE(after.empty());           // and the last thousand to the new one
  EXPECT_EQ(before + after, expect);
  EXPECT_EQ(replay, before);  // everything so far fits in the scrollback
  EXPECT_EQ(out.scrollback().size(), std::min(expect.size(), SCROLLBACK_LIMIT_BYTES));
}

TEST(Output, AReaderWaitsForThePageAndAnAttachedChannelWithRoomReleasesIt) {
  constexpr std::size_t WINDOW = 64 * 1024;
  auto slow = std::make_shared<MemoryChannel>(1, WINDOW);
  auto out = Output::create(slow);
  auto reader_chunk = emit_output(out);  // what a transport's reader thread calls per read
  std::atomic<int> reads{0};
  std::thread reader([&] {
    for (int i = 0; i < 4; ++i) {
      reader_chunk(Bytes(WINDOW / 2));
      ++reads;
    }
  });
  // Two chunks fill the window: the reader is held inside the second call, before its next read.
  for (int i = 0; i < 200 && reads < 1; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(reads.load(), 1);
  EXPECT_EQ(slow->all_bytes().size(), WINDOW);
  slow->ack(WINDOW / 2);  // the page consumed one chunk: one more read, held again
  for (int i = 0; i < 200 && reads < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(reads.load(), 2);
  EXPECT_EQ(slow->all_bytes().size(), WINDOW + WINDOW / 2);
  // Re-attached elsewhere (a detached window): the old page no longer holds the reader.
  out->attach(std::make_shared<MemoryChannel>(2));
  reader.join();
  EXPECT_EQ(reads.load(), 4);
}

// A flood of text to a page that is behind: the source is not held back by the page, what would
// scroll out of the page's scrollback unseen never travels (colours kept), and the page ends with the
// flood's last lines, whole and in order. Other sequences, or a page that keeps everything, stop it.
TEST(Output, AFloodToASlowPageDropsWhatWouldScrollOutAndKeepsItsLastLines) {
  struct Case {
    const char* name;
    std::string before, after;  // around each line's number
    std::size_t lines;          // the page's scrollback and screen, in line feeds
    bool drops;
  };
  const std::vector<Case> cases = {
      {"plain text", "", "", 500, true},
      {"coloured text", "\x1b[32m", "", 500, true},
      {"text with erase to the line end", "", "\x1b[K", 500, false},
      {"a page that keeps everything", "", "", 0, false},
  };
  constexpr int LINES = 400'000;
  for (const auto& c : cases) {
    auto page = std::make_shared<MemoryChannel>(1, 64 << 10);
    const auto& w = page->send_window();
    w->set_scroll_out_lines(c.lines);
    auto out = Output::create(page);
    std::string expect;
    for (int i = 0; i < LINES; ++i) expect += c.before + std::to_string(i) + c.after + "\r\n";
    Reader reader(out, expect);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    if (!c.drops) {
      // Output that cannot be dropped: a page that consumes nothing holds the source back.
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      EXPECT_LT(reader.reads * 4096, std::size_t{1} << 20) << c.name;
    } else {
      // A page that consumes nothing meanwhile does not hold a plain flood back.
      while (!reader.done) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << c.name;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      EXPECT_LT(w->outstanding(), std::size_t{1} << 20) << c.name;
    }
    ASSERT_TRUE(page_consumes_all(*page, *out, reader, expect.size(), std::chrono::milliseconds(10))) << c.name;
    const std::string got(as_chars(page->all_bytes()));
    EXPECT_EQ(got.size() + out->dropped(), expect.size()) << c.name;
    if (!c.drops) {
      EXPECT_EQ(out->dropped(), 0u) << c.name;
      EXPECT_TRUE(got == expect) << c.name;
      continue;
    }
    EXPECT_GT(out->dropped(), expect.size() / 2) << c.name;
    // Whole lines in rising order, ending with the last 500 one after another.
    std::vector<int> numbers;
    for (std::size_t at = 0; at < got.size();) {
      const std::size_t end = got.find("\r\n", at);
      ASSERT_NE(end, std::string::npos) << c.name;
      std::string text = got.substr(at, end - at);
      for (std::size_t p; !c.before.empty() && (p = text.find(c.before)) != std::string::npos;) text.erase(p, c.before.size());
      numbers.push_back(std::stoi(text));
      at = end + 2;
    }
    ASSERT_GE(numbers.size(), 500u) << c.name;
    EXPECT_TRUE(std::is_sorted(numbers.begin(), numbers.end())) << c.name;
    EXPECT_EQ(std::adjacent_find(numbers.begin(), numbers.end()), numbers.end()) << c.name;
    for (int i = 0; i < 500; ++i) EXPECT_EQ(numbers[numbers.size() - 500 + i], LINES - 500 + i) << c.name;
  }
}

// While dropping, a page that has consumed only a little of what is on its way gets no top-up of a
// few lines (each would cost it a parse and a frame); once half the window is free it gets a slice.
TEST(Output, WhileDroppingThePageGetsNoSmallTopUps) {
  auto page = std::make_shared<MemoryChannel>(1, 256 << 10);
  const auto& w = page->send_window();
  w->set_scroll_out_lines(5'000);  // more than the window's worth of lines stays
  auto out = Output::create(page);
  std::string lines;
  // Few more than stay: a round must be quick to tell anything.
  for (int i = 0; i < 7'000; ++i) lines += "line " + std::to_string(i) + "\r\n";
  int checked = 0;
  for (int round = 0; round < 20 && checked < 5; ++round) {
    const auto t0 = std::chrono::steady_clock::now();
    out->emit(to_bytes(lines));
    const std::size_t sent = page->messages().size(), on_way = w->outstanding();
    page->ack(1024);
    const std::size_t sent_after_little = page->messages().size(), on_way_after_little = w->outstanding();
    page->ack(FLOOD_WINDOW_BYTES / 2);
    const std::size_t sent_after_half = page->messages().size();
    // The round began before the dropping did: within FLOOD_QUIET of it, the flood was still on.
    const bool quick = std::chrono::steady_clock::now() - t0 < FLOOD_QUIET;
    // The next round starts with nothing on the way (what was held goes out once the flood is quiet).
    while (w->outstanding()) page->ack(w->outstanding());
    // Dropping counts as going on for FLOOD_QUIET after the last drop; a slower round proves nothing.
    if (!quick) continue;
    ++checked;
    EXPECT_GT(on_way, FLOOD_WINDOW_BYTES / 2);
    EXPECT_LE(on_way, FLOOD_WINDOW_BYTES + 64);  // a line past the window at most
    EXPECT_EQ(sent_after_little, sent);
    EXPECT_EQ(on_way_after_little, on_way - 1024);
    EXPECT_EQ(sent_after_half, sent + 1);
  }
  if (!checked) GTEST_SKIP() << "no round was quick enough to tell";
}

// Held output that stays beyond the lines the page keeps could not be dropped: the page's pace holds
// the source back then, as it does for output that is never held, and nothing is lost.
TEST(Output, AFloodThatCannotBeDroppedWaitsForThePage) {
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"bare line feeds", "a line without a carriage return\n"},
      {"colours that are never reset", "\x1b[32mgreen\x1b[39m and \x1b[1mbold\x1b[22m\r\n"},
  };
  for (const auto& [name, line] : cases) {
    auto page = std::make_shared<MemoryChannel>(1, 64 << 10);
    const auto& w = page->send_window();
    w->set_scroll_out_lines(500);
    auto out = Output::create(page);
    std::string expect;
    while (expect.size() < (8u << 20)) expect += line;
    Reader reader(out, expect);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_LT(reader.reads * 4096, std::size_t{1} << 20) << name;
    ASSERT_TRUE(page_consumes_all(*page, *out, reader, expect.size(), std::chrono::milliseconds(2))) << name;
    EXPECT_EQ(page->all_bytes().size() + out->dropped(), expect.size()) << name;
  }
}

TEST(Output, LogStripsEscapesAcrossChunksAndAppliesTheBackspaceRules) {
  struct Case {
    const char* name;
    std::vector<std::string> chunks;
    std::string logged;
  } cases[] = {
      {"backspace removes the previous byte", {"a\bb"}, "b"},
      {"backspace never removes a line end", {"\n\b"}, "\n"},
      {"backspace first in a chunk removes nothing", {"xy", "\bz"}, "xyz"},
      {"colour split inside the sequence", {"\x1b[3", "1mred"}, "red"},
      {"window title ended by BEL", {"a\x1b]0;title\x07" "b"}, "ab"},
      {"string ended by ESC backslash", {"a\x1b]0;t\x1b", "\\b"}, "ab"},
      {"ESC inside a string stays in the string", {"\x1bP\x1b\x1bq\x1b\\c"}, "c"},
      {"charset designation removes three bytes", {"\x1b(Bok"}, "ok"},
      {"CR LF becomes LF; BEL is dropped", {"one\r\ntwo\a\r\n"}, "one\ntwo\n"},
      {"other escapes take one byte", {"\x1b" "7saved"}, "saved"},
      {"high bytes and tabs pass", {"\t\xc3\xa9"}, "\t\xc3\xa9"},
  };
  for (const auto& c : cases) EXPECT_EQ(log_of(c.chunks), c.logged) << c.name;
}

TEST(Output, StopLogReportsWhetherALogWasOpenAndAFailingLogStopsOnlyLogging) {
  auto owner = Output::create(nullptr);
  Output& out = *owner;
  out.start_log(std::tmpfile());
  EXPECT_TRUE(out.is_logging());
  EXPECT_TRUE(out.stop_log());
  EXPECT_FALSE(out.stop_log());

  std::FILE* full = std::fopen("/dev/full", "w");
  ASSERT_NE(full, nullptr);
  auto ch = std::make_shared<MemoryChannel>(1);
  out.attach(ch);
  out.start_log(full);
  out.emit(to_bytes("cannot be written"));
  EXPECT_FALSE(out.is_logging());
  out.emit(to_bytes("!"));
  EXPECT_EQ(as_chars(ch->all_bytes()), "cannot be written!");
  EXPECT_EQ(as_chars(out.scrollback()), "cannot be written!");
}

TEST(AppState, TabIdsStartAtOneAndAreUniqueAcrossThreads) {
  auto st = AppState::create("/nonexistent/vault.json");
  EXPECT_EQ(st->take_tab_id(), 1u);
  std::vector<std::thread> threads;
  std::vector<std::vector<std::uint32_t>> got(8);
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 1000; ++i) got[t].push_back(st->take_tab_id());
    });
  for (auto& t : threads) t.join();
  std::set<std::uint32_t> all;
  for (auto& v : got) all.insert(v.begin(), v.end());
  EXPECT_EQ(all.size(), 8000u);
  EXPECT_EQ(*all.begin(), 2u);
}
