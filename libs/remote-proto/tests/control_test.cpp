// Control messages: what the host writes is read back by Python's json module member by member,
// what Python writes is read here, and the reading rules for the viewer's messages hold.
#include "remote-proto/control.h"

#include <gtest/gtest.h>

#include "base/base64.h"
#include "base/tests/free_watch.h"
#include "remote-proto/tests/oracle.h"

using namespace zd;
using namespace zd::remote_proto;
using zd::remote_proto::testing::run_oracle;

TEST(Control, PythonReadsHostMessagesWithTheirMembersInOrder) {
  struct Case {
    HostMsg msg;
    const char* pairs;  // the members as Python reads them, in order
  } cases[] = {
      {host::Hello{"Debian 12"}, R"([["t","hello"],["os","Debian 12"]])"},
      {host::Mode{true}, R"([["t","mode"],["control",true]])"},
      {host::Screen{1920, 1080}, R"([["t","screen"],["w",1920],["h",1080]])"},
      {host::Bye{"The session ended."}, R"([["t","bye"],["reason","The session ended."]])"},
      {host::Clipboard{"a\"b\\c\n\u0001\u00e9\U0001F600"}, R"([["t","clipboard"],["text","a\"b\\c\n\u0001é😀"]])"},
      {host::ClipImage{"AAEC", true, "t"}, R"([["t","clipimage"],["data","AAEC"],["last",true],["text","t"]])"},
      {host::Chat{"hi"}, R"([["t","chat"],["text","hi"]])"},
      {host::Displays{{{1, 2560, 1440}, {4294967295u, 800, 600}}, 1},
       R"([["t","displays"],["list",[[["id",1],["w",2560],["h",1440]],[["id",4294967295],["w",800],["h",600]]]],)"
       R"(["current",1]])"},
      {host::File{7, "report.pdf", 4294967296ull}, R"([["t","file"],["id",7],["name","report.pdf"],["size",4294967296]])"},
      {host::Chunk{7, "AA=="}, R"([["t","chunk"],["id",7],["data","AA=="]])"},
      {host::FileDone{7}, R"([["t","filedone"],["id",7]])"},
      {host::FileCancel{7, "disk full"}, R"([["t","filecancel"],["id",7],["reason","disk full"]])"},
      {host::FileSaved{7, "report (2).pdf"}, R"([["t","filesaved"],["id",7],["name","report (2).pdf"]])"},
      {host::Restartable{false}, R"([["t","restartable"],["filevault",false]])"},
      {host::Restarting{true, ""}, R"([["t","restarting"],["ok",true],["reason",""]])"},
      {host::Notice{"secure_desktop", false}, R"([["t","notice"],["kind","secure_desktop"],["on",false]])"},
      // Text that is not UTF-8 (a pasteboard's) is still written.
      {host::Chat{"a\xff" "b"}, R"([["t","chat"],["text","a\ufffdb"]])"},
  };
  Json texts = Json::array();
  for (const Case& c : cases) texts.push_back(write(c.msg));
  EXPECT_EQ(texts[2], R"({"t":"screen","w":1920,"h":1080})");
  Json answers = run_oracle(Json::array({{{"op", "read_host_msgs"}, {"texts", texts}}}));
  const Json& read = answers.at(0).at("messages");
  ASSERT_EQ(read.size(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(read[i]["pairs"], Json::parse(cases[i].pairs)) << texts[i];
    EXPECT_TRUE(read[i]["compact"].get<bool>()) << texts[i];
  }
}

TEST(Control, ViewerMessagesWrittenByPythonRead) {
  // Each message as member pairs; Python writes each twice, ASCII-escaped and indented.
  Json messages = Json::parse(R"([
    [["x",0.5],["t","move"],["y",0.25]],
    [["t","down"],["x",1],["y",0],["b",2],["n",2],["m",9]],
    [["t","up"],["x",0.1],["y",0.9],["b",0]],
    [["t","scroll"],["x",0.5],["y",0.5],["dx",-3.5],["dy",1e2]],
    [["t","key"],["code","KeyA"],["down",true],["m",8],["unknown",[1,{"a":null}]]],
    [["t","keyframe"]],
    [["t","quality"],["relay",true]],
    [["t","picture"],["level",2]],
    [["t","clipboard"],["text","\u00e9\ud83d\ude00\n"]],
    [["t","clipimage"],["data","AAEC"]],
    [["t","chat"],["text","hi"]],
    [["t","display"],["id",4294967295]],
    [["t","file"],["id",3],["name","a.txt"],["size",18446744073709551615]],
    [["t","chunk"],["id",3],["data","AA=="]],
    [["t","filedone"],["id",3]],
    [["t","filecancel"],["id",3]],
    [["t","restart"],["password","p\u00e4ss"]]
  ])");
  Json answers = run_oracle(Json::array({{{"op", "write_inputs"}, {"messages", messages}}}));
  const Json& texts = answers.at(0).at("texts");
  ASSERT_EQ(texts.size(), 2 * messages.size());
  for (std::size_t i = 0; i < texts.size(); ++i) {
    auto in = read_input(texts[i].get<std::string>());
    ASSERT_TRUE(in) << texts[i];
    EXPECT_EQ(in->index(), i / 2) << texts[i];
  }
  auto at = [&](std::size_t i) { return *read_input(texts[2 * i].get<std::string>()); };
  auto move = std::get<input::Move>(at(0));
  EXPECT_EQ(move.x, 0.5);
  EXPECT_EQ(move.y, 0.25);
  EXPECT_EQ(move.m, 0);
  auto down = std::get<input::Down>(at(1));
  EXPECT_EQ(down.x, 1.0);
  EXPECT_EQ(down.b, 2);
  EXPECT_EQ(down.n, 2);
  EXPECT_EQ(down.m, 9);
  auto up = std::get<input::Up>(at(2));
  EXPECT_EQ(up.y, 0.9);
  EXPECT_EQ(up.n, 1);
  auto scroll = std::get<input::Scroll>(at(3));
  EXPECT_EQ(scroll.dx, -3.5);
  EXPECT_EQ(scroll.dy, 100.0);
  auto key = std::get<input::Key>(at(4));
  EXPECT_EQ(key.code, "KeyA");
  EXPECT_TRUE(key.down);
  EXPECT_EQ(key.m, MOD_COMMAND);
  EXPECT_EQ(std::get<input::Picture>(at(7)).level, 2);
  EXPECT_EQ(std::get<input::Clipboard>(at(8)).text, "\u00e9\U0001F600\n");
  auto clip = std::get<input::ClipImage>(at(9));
  EXPECT_FALSE(clip.last);
  EXPECT_EQ(clip.text, "");
  EXPECT_EQ(std::get<input::Display>(at(11)).id, 4294967295u);
  EXPECT_EQ(std::get<input::File>(at(12)).size, 18446744073709551615ull);
  EXPECT_EQ(std::get<input::FileCancel>(at(15)).reason, "");
  EXPECT_EQ(std::get<input::Restart>(at(16)).password.reveal_text(), "p\u00e4ss");
}

TEST(Control, UnreadableViewerMessages) {
  for (const char* bad : {
           R"({"t":"down","x":0.5,"y":0.5})",              // no button
           R"({"t":"Move","x":0.5,"y":0.5})",              // case matters
           R"({"t":"jump"})",
           R"({"x":0.5,"y":0.5})",                         // no tag
           R"({"t":7})",
           R"({"t":"picture","level":256})",
           R"({"t":"picture","level":-1})",
           R"({"t":"picture","level":1.5})",
           R"({"t":"move","x":"0.5","y":0.5})",
           R"({"t":"move","x":0.5,"y":0.5,"m":300})",
           R"({"t":"clipimage","last":true})",              // no data
           R"({"t":"chat","text":"a","text":"b"})",         // repeated member
           R"({"t":"file","id":1,"name":"a","size":-1})",
           R"({"t":"display","id":4294967296})",
           R"({"t":"key","code":"KeyA"})",
           R"({"t":"restart","password":5})",
           R"(["t","keyframe"])",
           R"({"t":"keyframe"} x)",
           "{\"t\":\"chat\",\"text\":\"\xff\"}",             // not UTF-8
       })
    EXPECT_FALSE(read_input(bad)) << bad;
  EXPECT_TRUE(read_input(R"({"t":"keyframe"})"));
}

TEST(Control, RestartPasswordIsWipedWhenTheMessageGoes) {
  std::string text = R"({"t":"restart","password":"correct horse battery staple 0123456789"})";
  {
    auto in = read_input(text);
    ASSERT_TRUE(in);
    const Secret& pw = std::get<input::Restart>(*in).password;
    ASSERT_EQ(pw.reveal_text(), "correct horse battery staple 0123456789");
    zd::testing::watch_free(pw.reveal().data(), pw.capacity());
  }
  EXPECT_EQ(zd::testing::nonzero_at_free(), 0);
}

TEST(Control, ClipImagePartsAndReassembly) {
  struct Case {
    std::size_t bytes;
    std::size_t parts;
    std::size_t last_part_bytes;
  } cases[] = {{0, 1, 0}, {1, 1, 1}, {30'720, 1, 30'720}, {30'721, 2, 1}, {3 * 30'720 + 5, 4, 5}};
  for (const Case& c : cases) {
    Bytes image(c.bytes);
    for (std::size_t i = 0; i < c.bytes; ++i) image[i] = static_cast<std::uint8_t>(i * 7 + 3);
    auto parts = clip_image_parts(image);
    ASSERT_EQ(parts.size(), c.parts) << c.bytes;
    EXPECT_EQ(b64_decode(parts.back().data)->size(), c.last_part_bytes);
    for (std::size_t i = 0; i < parts.size(); ++i) EXPECT_EQ(parts[i].last, i + 1 == parts.size());
    ClipImageIn in;
    std::optional<Bytes> got;
    for (const auto& p : parts) {
      EXPECT_FALSE(got);
      got = in.push(p.data, p.last);
    }
    if (c.bytes == 0) {
      EXPECT_FALSE(got);  // an empty image yields nothing
    } else {
      ASSERT_TRUE(got);
      EXPECT_EQ(*got, image);
    }
  }
}

TEST(Control, SpoiledImagesYieldNothingAndTheNextArrives) {
  const std::string part = b64_encode(Bytes(CLIP_IMAGE_LIMIT_BYTES / 8, 0x5a));
  ClipImageIn in;
  for (int i = 0; i < 7; ++i) EXPECT_FALSE(in.push(part, false));
  auto exact = in.push(part, true);
  ASSERT_TRUE(exact);
  EXPECT_EQ(exact->size(), CLIP_IMAGE_LIMIT_BYTES);

  for (int i = 0; i < 8; ++i) EXPECT_FALSE(in.push(part, false));
  EXPECT_FALSE(in.push("AA==", true));  // one byte over the limit
  EXPECT_EQ(in.push("AAEC", true), Bytes({0, 1, 2}));

  EXPECT_FALSE(in.push("AAEC", false));
  EXPECT_FALSE(in.push("not base64", false));
  EXPECT_FALSE(in.push("AAEC", false));  // thrown away after the broken part
  EXPECT_FALSE(in.push("AAEC", true));
  EXPECT_EQ(in.push("AQ==", true), Bytes({1}));
}
