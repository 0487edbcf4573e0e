// The Telnet client's negotiation policy and byte handling, fed byte strings as a server would send
// them. Expected bytes are written out from RFC 854/1073/1091, not computed by the codec.
#include "term/telnet_codec.h"

#include <gtest/gtest.h>

namespace zd::term::telnet {
namespace {

Bytes B(std::initializer_list<int> v) {
  Bytes out;
  for (int x : v) out.push_back(static_cast<std::uint8_t>(x));
  return out;
}
Bytes cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}
Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }

const Bytes TTYPE_ANSWER = cat(cat(B({255, 250, 24, 0}), text("xterm-256color")), B({255, 240}));

struct Case {
  const char* name;
  std::uint16_t cols, rows;
  std::vector<Bytes> chunks;  // fed one decode() call each
  Bytes data;                 // all data delivered
  Bytes answers;              // all answers sent
};

TEST(TelnetCodec, NegotiationAndDataFollowTheClientPolicy) {
  Bytes long_sub = B({255, 250, 24, 1});
  long_sub.insert(long_sub.end(), 600, 'x');
  long_sub = cat(long_sub, cat(B({255, 240}), text("ok")));
  const Case cases[] = {
      {"terminal type is agreed, then answered",
       80,
       24,
       {B({255, 253, 24}), B({255, 250, 24, 1, 255, 240})},
       {},
       cat(B({255, 251, 24}), TTYPE_ANSWER)},
      {"window size is agreed once and reported at once",
       120,
       40,
       {B({255, 253, 31}), B({255, 253, 31})},
       {},
       B({255, 251, 31, 255, 250, 31, 0, 120, 0, 40, 255, 240})},
      {"a width of 255 is doubled in the report",
       255,
       24,
       {B({255, 253, 31})},
       {},
       B({255, 251, 31, 255, 250, 31, 0, 255, 255, 0, 24, 255, 240})},
      {"server echo on, repeated, then off",
       80,
       24,
       {B({255, 251, 1, 255, 251, 1}), B({255, 252, 1})},
       {},
       B({255, 253, 1, 255, 254, 1})},
      {"suppress-go-ahead both ways",
       80,
       24,
       {B({255, 251, 3, 255, 253, 3})},
       {},
       B({255, 253, 3, 255, 251, 3})},
      {"unsupported options are refused every time",
       80,
       24,
       {B({255, 253, 39}), B({255, 253, 39, 255, 251, 5, 255, 251, 24})},
       {},
       B({255, 252, 39, 255, 252, 39, 255, 254, 5, 255, 254, 24})},
      {"withdrawing an agreed option is confirmed, an unknown one is not",
       80,
       24,
       {B({255, 253, 24, 255, 254, 24, 255, 254, 24, 255, 252, 3})},
       {},
       B({255, 251, 24, 255, 252, 24})},
      {"a command split over three reads", 80, 24, {B({255}), B({253}), B({3})}, {}, B({255, 251, 3})},
      {"CR NUL is a bare CR, also across reads",
       80,
       24,
       {text("a\r"), B({0, 'b', '\r', '\n', '\r', '\r', 0})},
       text("a\rb\r\n\r\r"),
       {}},
      {"IAC IAC is one 255, also across reads",
       80,
       24,
       {B({'a', 255}), B({255, 'b', '\r', 255, 255})},
       B({'a', 255, 'b', '\r', 255}),
       {}},
      {"NOP and GA are ignored", 80, 24, {B({'a', 255, 241, 'b', 255, 249})}, text("ab"), {}},
      {"an over-long subnegotiation is cut, the stream goes on",
       80,
       24,
       {long_sub},
       text("ok"),
       TTYPE_ANSWER},
      {"IAC IAC inside a subnegotiation does not end it",
       80,
       24,
       {B({255, 250, 24, 1, 255, 255, 255, 240, 'z'})},
       text("z"),
       TTYPE_ANSWER},
      {"a subnegotiation of another option is not answered",
       80,
       24,
       {B({255, 250, 31, 1, 255, 240, 'q'})},
       text("q"),
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Codec codec(c.cols, c.rows);
    Bytes data, answers;
    for (const Bytes& chunk : c.chunks) {
      Decoded d = codec.decode(chunk);
      data = cat(data, d.data);
      answers = cat(answers, d.answers);
    }
    EXPECT_EQ(data, c.data);
    EXPECT_EQ(answers, c.answers);
  }
}

TEST(TelnetCodec, FlagsTrackWhatWasAgreed) {
  Codec codec(80, 24);
  codec.decode(B({255, 251, 1, 255, 253, 31}));
  EXPECT_TRUE(codec.remote(OPT_ECHO));
  EXPECT_TRUE(codec.local(OPT_NAWS));
  codec.decode(B({255, 252, 1, 255, 254, 31}));
  EXPECT_FALSE(codec.remote(OPT_ECHO));
  EXPECT_FALSE(codec.local(OPT_NAWS));
}

TEST(TelnetCodec, ReportUsesTheLatestStoredSize) {
  Codec codec(80, 24);
  codec.set_size(300, 256);
  EXPECT_EQ(codec.naws_report(), B({255, 250, 31, 1, 44, 1, 0, 255, 240}));
  codec.set_size(511, 255);
  EXPECT_EQ(codec.naws_report(), B({255, 250, 31, 1, 255, 255, 0, 255, 255, 255, 240}));
}

TEST(TelnetCodec, InputEncoding) {
  struct E {
    Bytes in, out;
  } cases[] = {
      {text("ls\r"), B({'l', 's', 13, 0})}, {text("a\r\nb"), text("a\r\nb")},
      {text("\r\r\n"), B({13, 0, 13, 10})}, {B({255, 'x', 255}), B({255, 255, 'x', 255, 255})},
      {B({0, 10, 27}), B({0, 10, 27})},
  };
  for (const auto& c : cases) EXPECT_EQ(encode(c.in), c.out);
}

TEST(TelnetCodec, LocalEcho) {
  struct E {
    Bytes in, out;
  } cases[] = {
      {B({8}), B({8, ' ', 8})},     {B({127}), B({8, ' ', 8})},
      {text("\r"), text("\r\n")},   {B({27, 10, 9, 0, 1}), {}},
      {text("ab ~"), text("ab ~")}, {B({0xc3, 0xa9, 0xff}), B({0xc3, 0xa9, 0xff})},
  };
  for (const auto& c : cases) EXPECT_EQ(local_echo(c.in), c.out);
}

}  // namespace
}  // namespace zd::term::telnet
