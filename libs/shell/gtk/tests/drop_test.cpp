#include <gtest/gtest.h>

#include "base/unicode.h"
#include "shell/gtk/drop.h"

using namespace zd::shell::gtk;

// What a file manager offers as text/uri-list, and the paths the page is given.
TEST(FileDrop, LocalPathsOfAUriList) {
  struct Case {
    const char* list;
    std::vector<std::string> paths;
  } cases[] = {
      {"file:///tmp/a.txt\r\nfile:///home/u/My%20File.bin\r\n", {"/tmp/a.txt", "/home/u/My File.bin"}},
      {"# a comment\nfile:///tmp/x\n\n", {"/tmp/x"}},
      {"file://localhost/tmp/y", {"/tmp/y"}},
      {"file://otherhost/tmp/z\r\nhttps://example.com/f\r\nsftp://h/p\r\n", {}},
      {"file:///tmp/%C3%A9t%C3%A9.txt", {"/tmp/\xC3\xA9t\xC3\xA9.txt"}},
      {"file:///tmp/n%FFm", {"/tmp/n\xFFm"}},  // a name's bytes, UTF-8 or not
      {"not a uri\nfile:///ok", {"/ok"}},
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(local_paths_of(c.list), c.paths) << c.list;
}

TEST(FileDrop, PayloadKeepsItsKeysInOrder) {
  auto j = file_drop_payload("drop", 20, 30, {"/tmp/a"});
  EXPECT_EQ(j.dump(), R"({"type":"drop","x":20.0,"y":30.0,"paths":["/tmp/a"]})");
}

// A name that is not UTF-8 reaches the page as text that commands turn back into the same bytes.
TEST(FileDrop, PayloadCarriesTheBytesOfEveryName) {
  const std::string raw = "/tmp/n\xFFm", text = "/tmp/\xC3\xA9t\xC3\xA9";
  auto j = file_drop_payload("drop", 0, 0, {raw, text});
  auto back = nlohmann::json::parse(j.dump());
  ASSERT_EQ(back.at("paths").size(), 2u);
  EXPECT_EQ(zd::unicode::unescape_raw(back.at("paths")[0].get<std::string>()), raw);
  EXPECT_EQ(back.at("paths")[1], text);
}
