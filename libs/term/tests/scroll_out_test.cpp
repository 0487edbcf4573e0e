#include "term/scroll_out.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace zd::term {
namespace {

struct StateCase {
  const char* name;
  std::string bytes;
  bool at_rest;
  bool line_start;
};

TEST(SentState, FollowsSequencesScreensMarginsAndLineEndsWholeOrByteByByte) {
  const std::vector<StateCase> cases = {
      {"nothing sent", "", true, true},
      {"text", "abc", true, false},
      {"text and CR LF", "abc\r\n", true, true},
      {"bare line feed", "abc\n", true, false},
      {"CR alone", "abc\r", true, false},
      {"colours", "\x1b[1;31mred\x1b[0m\r\n", true, true},
      {"alternate screen", "\x1b[?1049h", false, false},
      {"alternate screen among modes", "\x1b[?1;1049;25h", false, false},
      {"alternate screen left", "\x1b[?1049hvim\x1b[?1049l\r\n", true, true},
      {"old alternate screen", "\x1b[?47h", false, false},
      {"bracketed paste is no screen", "\x1b[?2004h\r\n", true, true},
      {"scroll margins", "\x1b[5;20r\r\n", false, false},
      {"margins reset", "\x1b[5;20r\x1b[r\r\n", true, true},
      {"soft reset", "\x1b[2;9r\x1b[!p\r\n", true, true},
      {"full reset", "\x1b[?1049h\x1b[3;4r\x1b" "c\r\n", true, true},
      {"title unfinished", "\x1b]0;title", false, false},
      {"line ends inside a title", "\x1b]0;a\r\nb\r\n", false, false},
      {"title ended by BEL", "\x1b]0;t\x07\r\n", true, true},
      {"title ended by ESC backslash", "\x1b]0;t\x1b\\\r\n", true, true},
      {"CSI unfinished around a line end", "\x1b[1\r\n", false, false},
      {"CAN cancels a sequence", "\x1b[12\x18\r\n", true, true},
      {"DCS string", "\x1bPq#0;2;0;0;0\x1b\\\r\n", true, true},
      {"DCS unfinished", "\x1bPqabc\r\n", false, false},
      {"C1 CSI in UTF-8", "\xc2\x9b?1049h", false, false},
      {"C1 OSC in UTF-8 ended by C1 ST", "\xc2\x9d" "0;t\xc2\x9c\r\n", true, true},
      {"latin text is printable", "caf\xc3\xa9 \xc2\xa0x\r\n", true, true},
      {"a character cut short", "caf\xc3", false, false},
      {"wide characters", "\xe4\xb8\xad\xf0\x9f\x98\x80\r\n", true, true},
      {"charset designation", "\x1b(B\r\n", true, true},
      {"long malformed private mode set", "\x1b[?1049$h\r\n", false, false},
      {"intermediate r is not margins", "\x1b[1;2$r\r\n", true, true},
  };
  for (const auto& c : cases) {
    for (bool bytewise : {false, true}) {
      SentState s;
      if (bytewise)
        for (char ch : c.bytes) s.feed(as_bytes(std::string_view(&ch, 1)));
      else
        s.feed(as_bytes(c.bytes));
      EXPECT_EQ(s.at_rest(), c.at_rest) << c.name << (bytewise ? " (byte by byte)" : "");
      EXPECT_EQ(s.line_start(), c.line_start) << c.name << (bytewise ? " (byte by byte)" : "");
    }
  }
}

bool plain_byte(const std::string& s, std::size_t i) {
  const auto c = static_cast<std::uint8_t>(s[i]);
  if (c == 0x7f) return false;
  if (c == 0xc2 && i + 1 < s.size() && static_cast<std::uint8_t>(s[i + 1]) >= 0x80 &&
      static_cast<std::uint8_t>(s[i + 1]) <= 0x9f)
    return false;
  return c >= 0x20 || c == '\n' || c == '\r' || c == '\t';
}

// Length of the colour sequence (ESC [ digits ; : m) at s[i]; 0 when there is none.
std::size_t sgr_at(const std::string& s, std::size_t i) {
  if (s.compare(i, 2, "\x1b[") != 0) return 0;
  std::size_t j = i + 2;
  while (j < s.size() && j - i <= 48 && s[j] >= '0' && s[j] <= ';') ++j;
  return j < s.size() && s[j] == 'm' ? j + 1 - i : 0;
}

// Plain line feeds in s[from..) before its first byte that is neither plain nor colour; `whole`:
// whether the run reaches the end of s.
std::size_t run_lfs(const std::string& s, std::size_t from, bool* whole = nullptr) {
  std::size_t n = 0, i = from;
  while (i < s.size()) {
    if (std::size_t k = sgr_at(s, i)) {
      i += k;
      continue;
    }
    if (!plain_byte(s, i)) break;
    n += s[i++] == '\n';
  }
  if (whole) *whole = i == s.size();
  return n;
}

// The colour sequences of a stretch from the last one that resets every attribute, without repeats
// in a row.
std::string kept_colours(const std::string& stretch) {
  std::vector<std::string> sgrs;
  for (std::size_t i = 0; i < stretch.size();) {
    std::size_t k = sgr_at(stretch, i);
    if (k) sgrs.push_back(stretch.substr(i, k));
    i += k ? k : 1;
  }
  std::size_t last = 0;
  for (std::size_t k = 0; k < sgrs.size(); ++k) {
    std::string params = sgrs[k].substr(2, sgrs[k].size() - 3);
    std::string first = params.substr(0, params.find(';'));
    if (first.empty() || first == "0") last = k;
  }
  std::string out;
  for (std::size_t k = last; k < sgrs.size(); ++k)
    if (k == last || sgrs[k] != sgrs[k - 1]) out += sgrs[k];
  return out;
}

std::string random_stream(std::mt19937& rng, std::size_t pieces) {
  const std::vector<std::string> plain = {
      "a plain log line with some words in it\r\n", "x\r\n", "tab\tseparated\tfields\r\n",
      "bare line feed\n", "no line end ", "caf\xc3\xa9 \xe4\xb8\xad\r\n", std::string(300, 'w') + "\r\n",
      "\x1b[32mgreen\x1b[0m\r\n", "\x1b[1;31mbold red ", "\x1b[m", "\x1b[38;5;200mpink\x1b[39m\r\n",
      "\x1b[0;44mblue ground\r\n",
  };
  const std::vector<std::string> special = {
      "\x1b[?1049h", "\x1b[?1049l", "\x1b[3;10r", "\x1b[r", "\x1b]0;title\x07", "\x1b]0;open title ",
      "\x07", "\xc2\x85", "\x7f", "\x1b[1", "\xc2", "\x1b[2J", "\x1b",
  };
  std::uniform_int_distribution<std::size_t> pick_plain(0, plain.size() - 1), pick_special(0, special.size() - 1);
  std::uniform_int_distribution<int> permille(0, 999);
  std::string out;
  for (std::size_t i = 0; i < pieces; ++i) {
    const int p = permille(rng);
    out += p < 4 ? special[pick_special(rng)] : p < 700 ? plain[0] : plain[pick_plain(rng)];
  }
  return out;
}

// Whatever the chunking and the order of pushes, drops and takes: what comes out is the stream
// with stretches replaced by their colour sequences (from the last reset), in order, and every
// stretch is text and colour from a line start at rest to a CR LF, with at least `lines` plain line
// feeds queued behind it.
TEST(ScrollOutQueue, DropsOnlyTextThatEnoughQueuedLinesScrollOutAndKeepsItsColours) {
  int seeds_with_drops = 0;
  for (unsigned seed = 1; seed <= 40; ++seed) {
    std::mt19937 rng(seed);
    const std::string in = random_stream(rng, 3000);
    const std::size_t lines = std::uniform_int_distribution<std::size_t>(1, 60)(rng);
    ScrollOutQueue q;
    SentState sent;
    std::string model;  // what the queue must hold
    std::size_t pushed = 0, dropped = 0;
    std::uniform_int_distribution<int> action(0, 10);
    std::uniform_int_distribution<std::size_t> chunk(1, 700);
    while (pushed < in.size() || !model.empty()) {
      const int a = pushed < in.size() ? action(rng) : 6 + action(rng) % 5;
      if (a < 5) {
        const std::size_t n = std::min(chunk(rng), in.size() - pushed);
        q.push(as_bytes(std::string_view(in).substr(pushed, n)));
        model += in.substr(pushed, n);
        pushed += n;
      } else if (a < 8) {
        const auto d = q.drop(lines, sent);
        if (d.stretch) {
          const std::string gone = model.substr(0, d.stretch);
          ASSERT_TRUE(sent.line_start()) << "seed " << seed;
          ASSERT_TRUE(gone.size() >= 2 && gone.ends_with("\r\n")) << "seed " << seed;
          bool whole = false;
          run_lfs(gone, 0, &whole);
          ASSERT_TRUE(whole) << "seed " << seed;
          ASSERT_GE(run_lfs(model, d.stretch), lines) << "seed " << seed;
          const std::string kept = kept_colours(gone);
          ASSERT_EQ(d.kept, kept.size()) << "seed " << seed;
          model = kept + model.substr(d.stretch);
          dropped += d.stretch - d.kept;
        }
      } else {
        Bytes b = a == 10 ? q.take_line() : q.take(chunk(rng) * 4, a == 8);
        if (a == 10 && !b.empty()) {
          ASSERT_TRUE(as_chars(b).ends_with("\r\n")) << "seed " << seed;
        }
        ASSERT_EQ(as_chars(b), std::string_view(model).substr(0, b.size())) << "seed " << seed;
        sent.feed(b);
        model.erase(0, b.size());
      }
      ASSERT_EQ(q.size(), model.size()) << "seed " << seed;
    }
    seeds_with_drops += dropped > 0;
  }
  EXPECT_GE(seeds_with_drops, 30);  // a stream left in the alternate screen drops nothing
}

TEST(ScrollOutQueue, AFloodKeepsItsLastLinesAndNothingIsDroppedOffTheNormalScreen) {
  auto line = [](int i, bool colour) {
    return colour ? "\x1b[32m" + std::to_string(i) + "\x1b[0m\r\n" : std::to_string(i) + "\r\n";
  };
  struct Case {
    const char* name;
    std::string before;
    bool drops;
    bool colour = false;
  };
  const std::vector<Case> cases = {
      {"at a prompt", "$ seq 5000\r\n", true},
      {"coloured lines", "$ cat log\r\n", true, true},
      {"in the alternate screen", "\x1b[?1049h", false},
      {"with scroll margins", "\x1b[1;20r", false},
      {"mid-line", "$ seq", true},  // the first line goes whole, the rest can drop behind it
  };
  for (const auto& c : cases) {
    std::string flood;
    for (int i = 1; i <= 5000; ++i) flood += line(i, c.colour);
    ScrollOutQueue q;
    SentState sent;
    q.push(as_bytes(c.before));
    Bytes head = q.take(1 << 20, true);
    sent.feed(head);
    std::string out(as_chars(head));
    std::size_t dropped = 0;
    for (std::size_t at = 0; at < flood.size(); at += 4096) {
      q.push(as_bytes(std::string_view(flood).substr(at, 4096)));
      const auto d = q.drop(100, sent);
      dropped += d.stretch - d.kept;
      if (!sent.line_start()) {  // send up to a line end so that dropping can begin
        Bytes b = q.take(64, true);
        sent.feed(b);
        out.append(as_chars(b));
      }
    }
    Bytes rest = q.take(1 << 30, false);
    out.append(as_chars(rest));
    if (!c.drops) {
      EXPECT_EQ(dropped, 0u) << c.name;
      EXPECT_EQ(out, c.before + flood) << c.name;
      continue;
    }
    EXPECT_GT(dropped, flood.size() / 2) << c.name;
    EXPECT_EQ(out.size() + dropped, c.before.size() + flood.size()) << c.name;
    // the last 100 lines at least, in order and whole
    std::string tail;
    for (int i = 4901; i <= 5000; ++i) tail += line(i, c.colour);
    EXPECT_TRUE(out.ends_with(tail)) << c.name;
  }
}

TEST(ScrollOutQueue, BareLineFeedsNeverBoundADrop) {
  ScrollOutQueue q;
  SentState sent;
  std::string lines;
  for (int i = 0; i < 20000; ++i) lines += "line\n";
  for (std::size_t at = 0; at < lines.size(); at += 1000) {
    q.push(as_bytes(std::string_view(lines).substr(at, 1000)));
    EXPECT_EQ(q.drop(10, sent).stretch, 0u);
  }
  EXPECT_EQ(q.size(), lines.size());
  EXPECT_TRUE(q.plain());
}

}  // namespace
}  // namespace zd::term
