// Replies, passive-mode answers and listing lines as servers send them, well-formed and not.
#include <gtest/gtest.h>

#include "ftp/client.h"
#include "ftp/conn.h"
#include "ftp/listing.h"
#include "ftp/reply.h"

namespace zd::ftp {
namespace {

// 2024-06-15 12:00:00 UTC
constexpr std::time_t NOW = 1718452800;

TEST(FtpReply, SingleAndMultiLineRepliesAndWhatIsNotOne) {
  ReplyReader one;
  EXPECT_EQ(one.add("550 No such file or directory."), ReplyReader::Step::Done);
  EXPECT_EQ(one.reply().code, 550);
  EXPECT_EQ(one.reply().text(), "No such file or directory.");

  ReplyReader multi;
  EXPECT_EQ(multi.add("211-Features:"), ReplyReader::Step::More);
  EXPECT_EQ(multi.add(" MLST type*;size*;"), ReplyReader::Step::More);
  EXPECT_EQ(multi.add("211-inner line with a code"), ReplyReader::Step::More);
  EXPECT_EQ(multi.add("200 another code does not end it"), ReplyReader::Step::More);
  EXPECT_EQ(multi.add("211 End"), ReplyReader::Step::Done);
  EXPECT_EQ(multi.reply().lines.size(), 5u);
  EXPECT_EQ(multi.reply().text().substr(0, 9), "Features:");

  for (const char* bad : {"hello", "99 short", "2x0 nope", "600 out of range", "0123 x", "220x", ""}) {
    ReplyReader r;
    EXPECT_EQ(r.add(bad), ReplyReader::Step::Bad) << bad;
  }
  ReplyReader bare;
  EXPECT_EQ(bare.add("200"), ReplyReader::Step::Done);
  EXPECT_EQ(bare.reply().text(), "");
  EXPECT_EQ(refused(bare.reply()).text(), "server replied Command okay");
  ReplyReader worded;
  worded.add("550   Permission denied.  ");
  EXPECT_EQ(refused(worded.reply()).text(), "server replied: Permission denied.");
  EXPECT_TRUE(refused(worded.reply()).is_refusal());
  EXPECT_EQ(refused(worded.reply()).answer(), "550 Permission denied.");
  EXPECT_EQ(bare.reply().shown(), "200");
}

// A reply as a sentence quotes it: one line, no control characters, bounded, cut between
// characters, whatever the server sent.
TEST(FtpReply, ShownOnOneLineAndBounded) {
  ReplyReader multi;
  multi.add("450-Busy\x1b[2J");
  multi.add(" try\tlater");
  multi.add("450 end");
  EXPECT_EQ(multi.reply().shown(), "450 Busy [2J  try later end");
  ReplyReader huge;
  huge.add("421 " + std::string(299, 'x') + "\xC3\xA9" + std::string(5000, 'y'));
  EXPECT_EQ(huge.reply().shown(), "421 " + std::string(299, 'x') + "...");
}

// Whole or a byte at a time, the same text and the same refusals come out.
TEST(FtpReply, TelnetCommandsInReplies) {
  struct Case {
    const char* name;
    std::string in, text, answer;
    bool ok = true;
  };
  const std::string flood(TelnetIn::MAX_COMMAND_BYTES, '\xF1');
  const Case cases[] = {
      {"doubled 0xFF is one", "257 \"/a\xFF\xFF\xF4\" ok\r\n", "257 \"/a\xFF\xF4\" ok\r\n", ""},
      {"options refused", "\xFF\xFD\x01\xFF\xFB\x03\xFF\xFC\x05\xFF\xFE\x06" "220 hi\r\n", "220 hi\r\n",
       "\xFF\xFC\x01\xFF\xFE\x03"},
      {"commands carry no text", "2\xFF\xF1" "00\xFF\xF4 x\xFF\xFA\x18\x01\xFF\xFF\xFF\xF0y\n", "200 xy\n", ""},
      {"a lone 0xFF before text stays", "257 \"/a\xFF" "b\"\n", "257 \"/a\xFF" "b\"\n", ""},
      {"endless commands", "220 " + [&] {
         std::string nops;
         for (char c : flood) nops += std::string("\xFF") + c;
         return nops;
       }(), "", "", false},
      {"endless subnegotiation", "\xFF\xFA" + std::string(TelnetIn::MAX_COMMAND_BYTES, 'x'), "", "", false},
      {"a line end starts the count again", [&] {
         std::string nops;
         for (std::size_t i = 0; i + 8 < TelnetIn::MAX_COMMAND_BYTES; i += 2) nops += "\xFF\xF1";
         return nops + "\n" + nops + "\n" + nops + "\n";
       }(), "\n\n\n", ""},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    TelnetIn whole, bytes;
    std::string text, answer, text1, answer1;
    bool ok = whole.feed(k.in, text, answer);
    bool ok1 = true;
    for (char ch : k.in) ok1 = ok1 && bytes.feed(std::string_view(&ch, 1), text1, answer1);
    EXPECT_EQ(ok, k.ok);
    EXPECT_EQ(ok1, k.ok);
    if (!k.ok) continue;
    EXPECT_EQ(text, text1);
    EXPECT_EQ(answer, answer1);
    EXPECT_EQ(text, k.text);
    EXPECT_EQ(answer, k.answer);
  }
}

TEST(FtpReply, PassiveAnswers) {
  EXPECT_EQ(epsv_port("Entering Extended Passive Mode (|||6446|)"), 6446);
  EXPECT_EQ(epsv_port("ok (!!!21!)"), 21);
  for (const char* bad : {"no parens", "(|||0|)", "(|||65536|)", "(|||12a|)", "(||6446|)", "(|||6446|", "(1116441)", "(|||123456|)"})
    EXPECT_FALSE(epsv_port(bad)) << bad;

  EXPECT_EQ(pasv_port("Entering Passive Mode (127,0,0,1,200,10)."), 200 * 256 + 10);
  // The address is never used; only the port counts, even when it names another host.
  EXPECT_EQ(pasv_port("Entering Passive Mode (10,9,9,9,4,1)"), 4 * 256 + 1);
  EXPECT_EQ(pasv_port("=127,0,0,1,1,2"), 258);
  for (const char* bad : {"Entering Passive Mode", "(127,0,0,1,256,1)", "(1,2,3,4,5)", "(1,2,3,4,0,0)", "(1,2,,3,4,5,6)"})
    EXPECT_FALSE(pasv_port(bad)) << bad;

  EXPECT_EQ(quoted_path("\"/home/ftp\" is the current directory"), "/home/ftp");
  EXPECT_EQ(quoted_path("\"/a \"\"b\"\"\" is current"), "/a \"b\"");
  EXPECT_EQ(quoted_path("/plain"), "/plain");
}

TEST(FtpPaths, CheckAndJoin) {
  const std::string refused = ": FTP cannot send a name that holds a line break or a NUL byte";
  for (auto [bad, text] : {std::pair{std::string(""), std::string("invalid path")},
                           std::pair{std::string("a\nDELE x"), "a\\nDELE x" + refused},
                           std::pair{std::string("a\rb"), "a\\rb" + refused},
                           std::pair{std::string("a\0b", 3), "a\\0b" + refused}}) {
    auto r = check_path(bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), text);
  }
  EXPECT_TRUE(check_path("/a b/ü"));
  EXPECT_EQ(join("/pub", "x"), "/pub/x");
  EXPECT_EQ(join("/pub/", "x"), "/pub/x");
  EXPECT_EQ(join("", "x"), "/x");
  EXPECT_EQ(join("/", "x"), "/x");
}

// A listed name is the server's text: shown in a sentence it cannot reorder, hide or clear it.
TEST(FtpPaths, AShownPathCarriesNoDirectionOverrideOrControl) {
  const std::string shown = shown_path("/pub/invoice\xE2\x80\xAE" "fdp.exe\x1b[2J\xC2\x9B" "1;1H\xE2\x81\xA6" "x");
  for (const char* hidden : {"\xE2\x80\xAE", "\x1b", "\xC2\x9B", "\xE2\x81\xA6"}) EXPECT_EQ(shown.find(hidden), std::string::npos) << shown;
  // and two names that differ only there still read apart
  EXPECT_NE(shown_path("/pub/a\xE2\x80\x8B" "b"), shown_path("/pub/ab"));
}

TEST(FtpListing, UnixLines) {
  struct Case {
    const char* line;
    const char* name;
    const char* kind;
    std::uint64_t size;
    std::uint32_t mode;
    const char* perms;
  };
  const Case cases[] = {
      {"drwxr-x---    2 1000     1000         4096 Jan 02  2023 src", "src", "dir", 4096, 0750, "drwxr-x---"},
      {"-rw-r--r--    1 ftp      ftp            12 Jun 10 09:30 notes.txt", "notes.txt", "file", 12, 0644, "-rw-r--r--"},
      {"lrwxrwxrwx    1 0        0               7 Mar  3  2021 link -> target", "link", "symlink", 7, 0777, "lrwxrwxrwx"},
      {"-rwsr-xr-T    1 root     root         1234 Feb 29  2024 has  two  spaces", "has  two  spaces", "file", 1234, 05754,
       "-rwxr-xr--"},
      {"-rw-r--r--+   1 user     group           5 Dec 31 23:59 acl", "acl", "file", 5, 0644, "-rw-r--r--"},
      {"crw-rw----    1 0 0 0 Jan  1  1999 tty0", "tty0", "other", 0, 0660, "-rw-rw----"},
      {"-rw-r--r-- 1 owner 99 Nov 11 2011 nogroup", "nogroup", "file", 99, 0644, "-rw-r--r--"},
      {"-rw-r--r--    1 ftp      ftp            12 Jun 10 09:30   two leading", "  two leading", "file", 12, 0644,
       "-rw-r--r--"},
      {"lrwxrwxrwx    1 0        0               7 Mar  3  2021  spaced -> target", " spaced", "symlink", 7, 0777,
       "lrwxrwxrwx"},
      {"drwxrwsrwt    2 0 0 4096 Jan  1  2020 shared", "shared", "dir", 4096, 03777, "drwxrwxrwx"},
      {"-rwSr-Sr-x    1 0 0 1 Jan  1  2020 odd", "odd", "file", 1, 06645, "-rw-r--r-x"},
  };
  for (const auto& c : cases) {
    auto p = parse_unix(c.line, NOW);
    ASSERT_TRUE(p) << c.line;
    Entry e = to_entry(*p, false);
    EXPECT_EQ(e.name, c.name) << c.line;
    EXPECT_EQ(e.kind, c.kind) << c.line;
    EXPECT_EQ(e.size, c.size) << c.line;
    EXPECT_EQ(e.mode, c.mode) << c.line;
    EXPECT_EQ(e.perms, c.perms) << c.line;
    EXPECT_EQ(e.is_link, std::string(c.kind) == "symlink") << c.line;
  }
  // Numeric owners become ids; names do not.
  Entry ids = to_entry(*parse_unix(cases[0].line, NOW), false);
  EXPECT_EQ(ids.user, "1000");
  EXPECT_EQ(ids.group, "1000");
  EXPECT_EQ(ids.mtime, 1672617600u);  // 2023-01-02
  Entry named = to_entry(*parse_unix(cases[1].line, NOW), false);
  EXPECT_FALSE(named.user);
  EXPECT_FALSE(named.group);
  EXPECT_EQ(named.mtime, 1718011800u);  // June 10 of this year, 09:30
  // A time without a year that would lie ahead belongs to last year.
  Entry last_year = to_entry(*parse_unix(cases[4].line, NOW), false);
  EXPECT_EQ(last_year.mtime, 1704067140u);  // 2023-12-31 23:59

  for (const char* bad : {"total 12", "", "drwxr-xr-x", "-rw-r--r-- 1 a b 12 Foo 10 09:30 x", "xrw-r--r-- 1 a b 1 Jan 1 2020 x",
                          "-rw-r--r-- 1 a b 1 Jan 1 2020", "-rw-r--r-- 1 a b 99999999999999999999999 Jan 1 2020 big",
                          "-rwqr--r-- 1 a b 1 Jan 1 2020 x", "-rw-r--r-- 1 a b 1 Jan 32 2020 x"})
    EXPECT_FALSE(parse_unix(bad, NOW)) << bad;
}

TEST(FtpListing, DosLines) {
  auto dir = parse_dos("12-14-23  02:03PM       <DIR>          My Folder");
  ASSERT_TRUE(dir);
  Entry d = to_entry(*dir, false);
  EXPECT_EQ(d.name, "My Folder");
  EXPECT_EQ(d.kind, "dir");
  EXPECT_EQ(d.perms, "d---------");
  EXPECT_EQ(d.mtime, 1702562580u);  // 2023-12-14 14:03
  auto file = parse_dos("01-02-2024  12:05AM              1234 report.pdf");
  ASSERT_TRUE(file);
  EXPECT_EQ(file->size, 1234u);
  EXPECT_EQ(to_entry(*file, false).mtime, 1704153900u);  // 2024-01-02 00:05
  for (const char* bad : {"12-14-23 02:03PM <DIR>", "13:14:23  02:03PM  1 x", "12-14-23  13:03PM  1 x", "12-14-23  02:03XM  1 x",
                          "12-14-23  02:03PM  12a x"})
    EXPECT_FALSE(parse_dos(bad)) << bad;
}

TEST(FtpListing, MlsdLines) {
  auto p = parse_mlsd("type=file;size=42;modify=20240102030405.123;unix.mode=0640;unix.uid=33;unix.gid=44;perm=r; a b.txt");
  ASSERT_TRUE(p);
  Entry e = to_entry(*p, true);
  EXPECT_EQ(e.name, "a b.txt");
  EXPECT_EQ(e.kind, "file");
  EXPECT_EQ(e.size, 42u);
  EXPECT_EQ(e.mtime, 1704164645u);
  EXPECT_EQ(e.mode, 0640u);
  EXPECT_EQ(to_entry(*parse_mlsd("type=file;unix.mode=4755; suid"), true).mode, 04755u);
  EXPECT_EQ(e.perms, "-rw-r-----");
  EXPECT_EQ(e.user, "33");
  EXPECT_EQ(e.group, "44");
  // Without permission facts: mode 0 and no permission text.
  Entry bare = to_entry(*parse_mlsd("type=dir;modify=19691231235959; old"), true);
  EXPECT_EQ(bare.kind, "dir");
  EXPECT_EQ(bare.mode, 0u);
  EXPECT_EQ(bare.perms, "");
  EXPECT_FALSE(bare.mtime);  // before 1970
  EXPECT_EQ(to_entry(*parse_mlsd("Type=OS.unix=slink:/x; l"), true).kind, "symlink");
  EXPECT_EQ(to_entry(*parse_mlsd("type=OS.unix=chr-13/29; dev"), true).kind, "other");
  EXPECT_FALSE(parse_mlsd("type=cdir; /pub"));
  for (const char* bad : {"no-facts-no-space", "type=file;size=x; f", "type=file;modify=2024; f", "type=file; ", "=x; f"})
    EXPECT_FALSE(parse_mlsd(bad)) << bad;
}

TEST(FtpListing, BodyDropsDotsSkipsJunkAndSorts) {
  std::string body =
      "total 3\r\n"
      "drwxr-xr-x 2 0 0 4096 Jan  1  2020 .\r\n"
      "drwxr-xr-x 2 0 0 4096 Jan  1  2020 ..\r\n"
      "-rw-r--r-- 1 0 0 1 Jan  1  2020 c\r\n"
      "-rw-r--r-- 1 0 0 1 Jan  1  2020 a\n"
      "garbage line\r\n"
      "12-14-23  02:03PM       <DIR>          Zeta\r\n"
      "-rw-r--r-- 1 0 0 1 Jan  1  2020 B\r\n"
      "drwxr-xr-x 2 0 0 4096 Jan  1  2020 alpha\r\n";
  auto list = parse_listing(body, false, NOW);
  std::vector<std::string> names;
  for (const auto& e : list) names.push_back(e.name);
  EXPECT_EQ(names, (std::vector<std::string>{"alpha", "Zeta", "a", "B", "c"}));
}

}  // namespace
}  // namespace zd::ftp
