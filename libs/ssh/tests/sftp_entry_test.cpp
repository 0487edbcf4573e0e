// Directory entries as the interface receives them, the listing order, the name rule for local
// paths, and the attribute codec against hand-made packets.
#include "ssh/sftp_entry.h"

#include <gtest/gtest.h>

using namespace zd;
using namespace zd::ssh;
using namespace zd::ssh::sftp;

namespace {

Attrs perms(std::optional<std::uint32_t> p) {
  Attrs a;
  a.permissions = p;
  return a;
}

TEST(SftpEntry, KindModeAndPermissionTextFollowTheTypeBits) {
  struct Case {
    const char* name;
    std::optional<std::uint32_t> permissions;
    bool target_dir;
    const char* kind;
    std::uint32_t mode;
    const char* perms;
    bool is_link;
  };
  const Case cases[] = {
      {"setuid file", 0104755, false, "file", 04755, "-rwxr-xr-x", false},
      {"folder", 040750, false, "dir", 0750, "drwxr-x---", false},
      {"link to folder", 0120777, true, "dir", 0777, "lrwxrwxrwx", true},
      {"dangling link", 0120777, false, "symlink", 0777, "lrwxrwxrwx", true},
      {"no permissions", std::nullopt, false, "other", 0, "----------", false},
      {"fifo", 010644, false, "other", 0644, "-rw-r--r--", false},
      {"sticky folder", 041777, false, "dir", 01777, "drwxrwxrwx", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Entry e = entry_from("x", perms(c.permissions), c.target_dir);
    EXPECT_EQ(e.kind, c.kind);
    EXPECT_EQ(e.mode, c.mode);
    EXPECT_EQ(e.perms, c.perms);
    EXPECT_EQ(e.is_link, c.is_link);
  }
}

TEST(SftpEntry, OwnerNamesComeFromTheListingLineElseTheIds) {
  Attrs a = perms(0100644);
  a.uid = 501;
  a.gid = 20;
  a.size = 7;
  a.mtime = 1700000000;
  Entry named = entry_from("f", a, false, "-rw-r--r--    1 alice    staff           7 Nov 14 22:13 f");
  EXPECT_EQ(named.user, "alice");
  EXPECT_EQ(named.group, "staff");
  Entry numeric = entry_from("f", a, false, "?");
  EXPECT_EQ(numeric.user, "501");
  EXPECT_EQ(numeric.group, "20");
  Entry none = entry_from("f", perms(0100644), false);
  EXPECT_EQ(none.user, std::nullopt);
  EXPECT_EQ(none.size, 0u);
  EXPECT_EQ(none.mtime, std::nullopt);
  EXPECT_EQ(named.to_json().dump(),
            R"({"name":"f","kind":"file","size":7,"mtime":1700000000,"mode":420,"perms":"-rw-r--r--",)"
            R"("user":"alice","group":"staff","is_link":false})");
  EXPECT_EQ(none.to_json().dump(),
            R"({"name":"f","kind":"file","size":0,"mtime":null,"mode":420,"perms":"-rw-r--r--",)"
            R"("user":null,"group":null,"is_link":false})");
}

TEST(SftpEntry, FoldersFirstThenLowerCasedNamesStable) {
  std::vector<Entry> es;
  for (auto [name, p] : std::vector<std::pair<const char*, std::uint32_t>>{
           {"B", 0100644}, {"a", 0100644}, {"c", 0100644}, {"Z", 040755}, {"ab", 0100644}, {"A", 0100600}})
    es.push_back(entry_from(name, perms(p), false));
  list_order(es);
  std::vector<std::string> names;
  for (auto& e : es) names.push_back(e.name);
  EXPECT_EQ(names, (std::vector<std::string>{"Z", "a", "A", "ab", "B", "c"}));
  // Full lower-casing: "Ä" sorts with "ä", after ASCII letters.
  std::vector<Entry> u{entry_from("ä", perms(0100644), false), entry_from("Äb", perms(0100644), false),
                       entry_from("z", perms(0100644), false)};
  list_order(u);
  EXPECT_EQ(u[0].name, "z");
  EXPECT_EQ(u[1].name, "ä");
}

TEST(SftpEntry, SafeNamesAndPartPaths) {
  for (std::string_view bad :
       {std::string_view(""), std::string_view("."), std::string_view(".."), std::string_view("a/b"),
        std::string_view("a\\b"), std::string_view("a\0b", 3)})
    EXPECT_FALSE(safe_entry_name(bad)) << bad;
  for (std::string_view good : {"...", ".hidden", "a b", "ü"}) EXPECT_TRUE(safe_entry_name(good)) << good;
  EXPECT_EQ(part_path("/tmp/report.pdf"), std::filesystem::path("/tmp/report.pdf.part"));
  EXPECT_EQ(join("/", "x"), "/x");
  EXPECT_EQ(join("/a", "x"), "/a/x");
  EXPECT_EQ(se("No such file").text(), "channel error: No such file");
}

TEST(SftpWire, AttributesRoundTripAndTruncatedInputFails) {
  Attrs a;
  a.size = 1ull << 40;
  a.uid = 1;
  a.gid = 2;
  a.permissions = 0100644;
  a.atime = 3;
  a.mtime = 4;
  Bytes p = Writer(FXP_ATTRS).u32(9).attrs(a).finish();
  ASSERT_EQ(p.size(), 4u + 1 + 4 + 4 + 8 + 8 + 4 + 8);
  Reader r(ByteView(p).subspan(4));
  EXPECT_EQ(r.u8(), FXP_ATTRS);
  EXPECT_EQ(r.u32(), 9u);
  auto back = r.attrs();
  ASSERT_TRUE(back);
  EXPECT_EQ(back->size, a.size);
  EXPECT_EQ(back->permissions, a.permissions);
  EXPECT_EQ(back->mtime, 4u);
  EXPECT_TRUE(r.at_end());
  // Every cut short of the whole packet fails cleanly.
  for (std::size_t n = 9; n < p.size(); ++n) {
    Reader cut(ByteView(p).subspan(9, n - 9));
    EXPECT_FALSE(cut.attrs()) << n;
  }
  // An extended pair count larger than the data is refused, not trusted.
  Bytes ext = Writer(FXP_ATTRS).u32(ATTR_EXTENDED).u32(0xffffffff).finish();
  Reader er(ByteView(ext).subspan(5));
  EXPECT_FALSE(er.attrs());
}

}  // namespace
