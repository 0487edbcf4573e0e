// Incoming files in a scratch folder: names cleaned and kept free, partial files that are never
// shared or followed, and the outcomes of writing and finishing.
#include "remote-proto/files.h"

#include "base/tests/part_tampers.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <algorithm>
#include <fstream>
#include <functional>
#include <thread>

using namespace zd;
using namespace zd::remote_proto;
namespace fs = std::filesystem;

namespace {

struct Scratch {
  fs::path dir;
  Scratch() {
    std::string tmpl = (fs::temp_directory_path() / "remote-files-XXXXXX").string();
    dir = ::mkdtemp(tmpl.data());
  }
  ~Scratch() { fs::remove_all(dir); }
};

std::string read_all(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), {}};
}

void touch(const fs::path& p) { std::ofstream(p) << "x"; }

}  // namespace

TEST(Files, SafeNames) {
  struct Case {
    std::string offered, safe;
  } cases[] = {
      {"../../etc/passwd", "passwd"},
      {"C:\\Users\\x\\report.pdf", "report.pdf"},
      {". . .. ", "file"},
      {"a:b.txt", "ab.txt"},
      {".profile", "profile"},
      {"..\u00a0.hidden. ", "hidden."},  // white space between the dots counts too
      {"dir/", "file"},
      {"", "file"},
      {"..", "file"},
      {"tab\there\x7f\u0085.txt", "tabhere.txt"},
      {"  name.txt\u3000", "name.txt"},
  };
  for (const Case& c : cases) EXPECT_EQ(files::safe_name(c.offered), c.safe) << c.offered;

  std::string long_name;
  for (int i = 0; i < 100; ++i) long_name += "\u00e9a";  // 300 bytes, 2-byte characters between ASCII ones
  std::string cut = files::safe_name(long_name);
  EXPECT_LE(cut.size(), 200u);
  EXPECT_GE(cut.size(), 199u);
  EXPECT_EQ(long_name.substr(0, cut.size()), cut);
  EXPECT_NE(static_cast<unsigned char>(cut.back()), 0xC3);  // no half character at the end
}

TEST(Files, FreePathsNumberBeforeTheExtension) {
  Scratch s;
  struct Case {
    const char* name;
    const char* second;
    const char* third;
  } cases[] = {
      {"report.pdf", "report (2).pdf", "report (3).pdf"},
      {"archive.tar.gz", "archive.tar (2).gz", "archive.tar (3).gz"},
      {"README", "README (2)", "README (3)"},
      {".env", ".env (2)", ".env (3)"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(files::free_path(s.dir, c.name), s.dir / c.name);
    touch(s.dir / c.name);
    EXPECT_EQ(files::free_path(s.dir, c.name), s.dir / c.second);
    touch(s.dir / c.second);
    EXPECT_EQ(files::free_path(s.dir, c.name), s.dir / c.third);
  }
  // A link holds its name even when it leads nowhere.
  fs::create_symlink(s.dir / "nowhere", s.dir / "dangling.txt");
  EXPECT_EQ(files::free_path(s.dir, "dangling.txt"), s.dir / "dangling (2).txt");
}

TEST(Files, DownloadsFolderFallsBackToHome) {
  Scratch s;
  const char* saved = std::getenv("HOME");
  std::string old = saved ? saved : "";
  ::setenv("HOME", s.dir.c_str(), 1);
  EXPECT_EQ(files::downloads(), s.dir);
  fs::create_directory(s.dir / "Downloads");
  EXPECT_EQ(files::downloads(), s.dir / "Downloads");
  ::unsetenv("HOME");
  EXPECT_FALSE(files::downloads());
  if (saved) ::setenv("HOME", old.c_str(), 1);
}

TEST(Files, ReceivedFileArrivesUnderItsFreeName) {
  Scratch s;
  fs::path folder = s.dir / "new" / "Downloads";
  auto in = Incoming::start(folder, "../report.pdf", 8);
  ASSERT_TRUE(in) << in.error();
  EXPECT_EQ(in->final_path(), folder / "report.pdf");
  EXPECT_EQ(in->partial_path(), folder / ".report.pdf.part");
  EXPECT_EQ(in->write(as_bytes("0123456789")).error(), "more data than the file's size");
  EXPECT_EQ(in->written(), 0u);
  EXPECT_EQ(in->write(as_bytes("0123")).value(), 4u);
  EXPECT_EQ(in->write(as_bytes("4567")).value(), 8u);
  auto saved = std::move(*in).finish();
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ(*saved, folder / "report.pdf");
  EXPECT_EQ(read_all(*saved), "01234567");
  EXPECT_FALSE(fs::exists(folder / ".report.pdf.part"));

  // A second one of that name, and an empty one, which finishes at once.
  auto again = Incoming::start(folder, "report.pdf", 0);
  ASSERT_TRUE(again);
  EXPECT_EQ(std::move(*again).finish().value(), folder / "report (2).pdf");
  EXPECT_EQ(read_all(folder / "report.pdf"), "01234567");
}

TEST(Files, SizesAndEndingsOtherThanWhole) {
  Scratch s;
  EXPECT_TRUE(Incoming::start(s.dir, "big", 4'294'967'296ull));
  auto too_big = Incoming::start(s.dir / "never", "big", 4'294'967'297ull);
  ASSERT_FALSE(too_big);
  EXPECT_EQ(too_big.error(), "the file is larger than 4 GB");
  EXPECT_FALSE(fs::exists(s.dir / "never"));

  auto in = Incoming::start(s.dir, "short.bin", 2048);
  ASSERT_TRUE(in);
  ASSERT_TRUE(in->write(zd::Bytes(100, 1)));
  fs::path partial = in->partial_path();
  auto incomplete = std::move(*in).finish();
  ASSERT_FALSE(incomplete);
  EXPECT_EQ(incomplete.error(), "the file is incomplete (100 of 2048 bytes)");
  EXPECT_FALSE(fs::exists(partial));
  EXPECT_FALSE(fs::exists(s.dir / "short.bin"));

  auto cancelled = Incoming::start(s.dir, "c.bin", 4);
  ASSERT_TRUE(cancelled);
  partial = cancelled->partial_path();
  EXPECT_TRUE(fs::exists(partial));
  std::move(*cancelled).cancel();
  EXPECT_FALSE(fs::exists(partial));

  {
    auto dropped = Incoming::start(s.dir, "d.bin", 4);  // neither finished nor cancelled
    ASSERT_TRUE(dropped);
  }
  EXPECT_TRUE(fs::exists(s.dir / ".d.bin.part"));

  touch(s.dir / "plain");
  auto not_a_folder = Incoming::start(s.dir / "plain" / "sub", "x", 1);
  ASSERT_FALSE(not_a_folder);
  EXPECT_NE(not_a_folder.error().find("os error"), std::string::npos) << not_a_folder.error();
}

TEST(Files, SameNamedFilesAtOnceBothArriveIntact) {
  Scratch s;
  constexpr std::size_t SIZE = 256 * 1024;
  auto a = Incoming::start(s.dir, "photo.jpg", SIZE);
  auto b = Incoming::start(s.dir, "photo.jpg", SIZE);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->final_path(), b->final_path());  // neither is saved yet
  EXPECT_NE(a->partial_path(), b->partial_path());
  // Interleaved pieces from two writers, as two sessions would deliver them.
  std::thread ta([&] {
    for (std::size_t i = 0; i < SIZE; i += 4096) ASSERT_TRUE(a->write(zd::Bytes(4096, 'a')));
  });
  std::thread tb([&] {
    for (std::size_t i = 0; i < SIZE; i += 4096) ASSERT_TRUE(b->write(zd::Bytes(4096, 'b')));
  });
  ta.join();
  tb.join();
  auto saved_b = std::move(*b).finish();
  auto saved_a = std::move(*a).finish();
  ASSERT_TRUE(saved_a && saved_b);
  EXPECT_EQ(*saved_b, s.dir / "photo.jpg");
  EXPECT_EQ(*saved_a, s.dir / "photo (2).jpg");
  EXPECT_EQ(read_all(*saved_a), std::string(SIZE, 'a'));
  EXPECT_EQ(read_all(*saved_b), std::string(SIZE, 'b'));
  EXPECT_EQ(std::distance(fs::directory_iterator(s.dir), fs::directory_iterator()), 2);
}

TEST(Files, PartialFileNeverFollowsALinkOrTakesOverAFile) {
  Scratch s;
  fs::path victim = s.dir / "victim";
  std::ofstream(victim) << "keep";
  fs::create_symlink(victim, s.dir / ".notes.txt.part");
  std::ofstream(s.dir / ".notes.txt (2).part") << "someone else's";
  auto in = Incoming::start(s.dir, "notes.txt", 3);
  ASSERT_TRUE(in) << in.error();
  EXPECT_EQ(in->partial_path(), s.dir / ".notes.txt (3).part");
  ASSERT_TRUE(in->write(as_bytes("new")));
  EXPECT_EQ(std::move(*in).finish().value(), s.dir / "notes.txt");
  EXPECT_EQ(read_all(victim), "keep");
  EXPECT_EQ(read_all(s.dir / ".notes.txt (2).part"), "someone else's");
  EXPECT_EQ(read_all(s.dir / "notes.txt"), "new");
}

TEST(Files, FinishNeverReplacesAFileThatAppearedMeanwhile) {
  Scratch s;
  auto in = Incoming::start(s.dir, "late.txt", 2);
  ASSERT_TRUE(in);
  ASSERT_TRUE(in->write(as_bytes("ok")));
  std::ofstream(s.dir / "late.txt") << "first";
  EXPECT_EQ(std::move(*in).finish().value(), s.dir / "late (2).txt");
  EXPECT_EQ(read_all(s.dir / "late.txt"), "first");
  EXPECT_EQ(read_all(s.dir / "late (2).txt"), "ok");
}

// A link that leads nowhere at the final name, there from the start or planted while the file
// arrives: the file still arrives under the next free name, the link is left as it is, and no
// ".part" stays behind.
TEST(Files, ADanglingLinkAtTheFinalNameIsPassedOver) {
  for (bool before_start : {true, false}) {
    Scratch s;
    auto plant = [&] { fs::create_symlink(s.dir / "nowhere", s.dir / "plan.txt"); };
    if (before_start) plant();
    auto in = Incoming::start(s.dir, "plan.txt", 4);
    ASSERT_TRUE(in) << in.error();
    ASSERT_TRUE(in->write(as_bytes("data")));
    if (!before_start) plant();
    auto done = std::move(*in).finish();
    ASSERT_TRUE(done) << done.error() << (before_start ? " (link there first)" : " (link planted meanwhile)");
    EXPECT_EQ(*done, s.dir / "plan (2).txt");
    EXPECT_EQ(read_all(*done), "data");
    EXPECT_TRUE(fs::is_symlink(s.dir / "plan.txt"));
    EXPECT_EQ(fs::read_symlink(s.dir / "plan.txt"), s.dir / "nowhere");
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(s.dir)) left.push_back(e.path().filename().string());
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"plan (2).txt", "plan.txt"}));
  }
}

// Another program may put something of its own at the partial name while a file arrives: it is
// neither saved under the final name nor removed by an ending that removes the partial file.
TEST(Files, WhatAnotherProgramPutAtThePartialNameStays) {
  auto tampers = zd::testing::part_tampers();
  tampers.push_back({"a second name given to it",
                     [](const fs::path& part) { fs::create_hard_link(part, part.parent_path() / "second"); }, "data",
                     false});
  enum End { Finish, Incomplete, Cancel };
  for (End end : {Finish, Incomplete, Cancel})
    for (const auto& t : tampers) {
      SCOPED_TRACE(std::string(t.name) + (end == Finish ? ", finished" : end == Incomplete ? ", incomplete" : ", cancelled"));
      Scratch s;
      std::ofstream(s.dir / "victim") << "keep";
      auto in = Incoming::start(s.dir, "a.txt", end == Incomplete ? 8 : 4);
      ASSERT_TRUE(in);
      const fs::path partial = in->partial_path();
      ASSERT_TRUE(in->write(as_bytes("data")));
      t.act(partial);
      if (end == Cancel) {
        std::move(*in).cancel();
      } else {
        auto done = std::move(*in).finish();
        if (end == Incomplete) {
          EXPECT_EQ(done.error(), "the file is incomplete (4 of 8 bytes)");
        } else if (t.own) {
          ASSERT_TRUE(done) << done.error();
          EXPECT_EQ(read_all(*done), "data");
        } else {
          EXPECT_FALSE(done) << "saved as " << done->string() << ": " << zd::testing::shown(*done);
          if (!done) {
            EXPECT_EQ(done.error(), zd::testing::taken_text(partial, "nothing was saved"));
          }
        }
      }
      EXPECT_EQ(fs::exists(fs::symlink_status(s.dir / "a.txt")), end == Finish && t.own);
      EXPECT_EQ(zd::testing::shown(partial), t.own ? "" : t.left);
      EXPECT_EQ(read_all(s.dir / "victim"), "keep");
    }
}
