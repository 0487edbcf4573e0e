// The session engine against fakes of everything it drives: the viewer's messages go in as the JSON
// it would send, and what comes back (messages in order, sink events, streams, input, clipboard,
// files on disk) is checked. Every viewer here may be hostile.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "base/base64.h"
#include "base/unicode.h"
#include "fakes.h"
#include "remote-proto/control.h"

namespace zd::remote_host::testing {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;  // keys in the order the host writes them

const std::string HELLO = R"({"t":"hello","os":"linux"})";
const std::string DISPLAYS_11 =
    R"({"t":"displays","list":[{"id":11,"w":2560,"h":1440},{"id":22,"w":1280,"h":1024}],"current":11})";
const std::string DISPLAYS_22 =
    R"({"t":"displays","list":[{"id":11,"w":2560,"h":1440},{"id":22,"w":1280,"h":1024}],"current":22})";
const std::string SCREEN_11 = R"({"t":"screen","w":1920,"h":1080})";
const std::string SCREEN_22 = R"({"t":"screen","w":1280,"h":1024})";
constexpr std::size_t START_MESSAGES = 4;

std::string msg(Json j) { return j.dump(); }
std::string file_msg(std::uint32_t id, std::string name, std::uint64_t size) {
  return msg({{"t", "file"}, {"id", id}, {"name", name}, {"size", size}});
}
std::string chunk_msg(std::uint32_t id, std::string_view bytes) {
  return msg({{"t", "chunk"}, {"id", id}, {"data", b64_encode(as_bytes(bytes))}});
}
std::string done_msg(std::uint32_t id) { return msg({{"t", "filedone"}, {"id", id}}); }
std::string cancel_msg(std::uint32_t id, std::string reason) {
  return msg({{"t", "filecancel"}, {"id", id}, {"reason", reason}});
}
std::string filecancel(std::uint32_t id, std::string reason) {
  return msg({{"t", "filecancel"}, {"id", id}, {"reason", reason}});
}

std::vector<std::string> entries(const fs::path& dir) {
  std::vector<std::string> out;
  for (auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

std::string failed(const SinkEvent& e) {
  auto* f = std::get_if<sink::Failed>(&e);
  return f ? f->name + ": " + f->error : "(not a failure)";
}

class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/zd-engine-XXXXXX";
    path = mkdtemp(tmpl);
  }
  ~TempDir() { fs::remove_all(path); }
  fs::path path;
};

// Start order, the first stream and the end by the stop flag, the channel or a failed start.
TEST(Engine, StartsWithHelloModeScreenDisplaysThenStreamsTheFirstDisplay) {
  for (bool control : {true, false}) {
    Harness h;
    h.start(control);
    auto sent = h.channel->wait_sent(START_MESSAGES);
    ASSERT_EQ(sent.size(), START_MESSAGES);
    EXPECT_EQ(sent[0], HELLO);
    EXPECT_EQ(sent[1], control ? R"({"t":"mode","control":true})" : R"({"t":"mode","control":false})");
    EXPECT_EQ(sent[2], SCREEN_11);
    EXPECT_EQ(sent[3], DISPLAYS_11);
    {
      std::lock_guard l(h.screen->log->m);
      ASSERT_EQ(h.screen->log->starts.size(), 1u);
      auto& s = h.screen->log->starts[0];
      EXPECT_EQ(s.display, 11u);
      EXPECT_EQ(s.max_w, 1920u);
      EXPECT_EQ(s.max_h, 1080u);
      EXPECT_EQ(s.fps, 30u);
      EXPECT_EQ(s.bitrate, 4'000'000);
      EXPECT_TRUE(h.screen->log->keyframe->load());  // the first frame is a key frame
    }
    h.stop->store(true);
    EXPECT_EQ(h.reason(2s), "the session ended");
  }
}

TEST(Engine, WithoutDisplayListStreamsWhateverTheScreenChoosesAsDisplayZero) {
  Harness h;
  h.screen->list_fails = true;
  h.start(true);
  auto sent = h.channel->wait_sent(START_MESSAGES);
  ASSERT_EQ(sent.size(), START_MESSAGES);
  EXPECT_EQ(sent[3], R"({"t":"displays","list":[],"current":0})");
  std::lock_guard l(h.screen->log->m);
  EXPECT_FALSE(h.screen->log->starts.at(0).display.has_value());
}

TEST(Engine, CaptureThatCannotStartEndsAtOnceWithItsSentenceAndSaysNothing) {
  Harness h;
  h.screen->all_broken = true;
  h.start(true);
  EXPECT_EQ(h.reason(), "display 11 cannot be captured");
  EXPECT_EQ(h.channel->sent_count(), 0u);
}

TEST(Engine, EndLeavesNothingRunning) {
  // Each way of ending: stop flag seen by the tick, a message after stop, the viewer leaving, the
  // channel ended for the viewer's misconduct (which is the reason then).
  enum class How { Tick, MessageAfterStop, ChannelClosed, Misconduct };
  constexpr std::string_view MISCONDUCT = "the viewer opened more data channels than a session uses";
  for (How how : {How::Tick, How::MessageAfterStop, How::ChannelClosed, How::Misconduct}) {
    SCOPED_TRACE(static_cast<int>(how));
    Harness h;
    TempDir dir;
    h.downloads = dir.path;
    h.timing.tick =
        how == How::MessageAfterStop ? std::chrono::milliseconds(60'000) : std::chrono::milliseconds(50);
    h.start(true);
    h.channel->wait_sent(START_MESSAGES);
    h.channel->push(file_msg(1, "a.bin", 10));
    h.channel->push(chunk_msg(1, "12345"));
    h.channel->push(file_msg(2, "b.bin", 10));
    ASSERT_TRUE(eventually([&] { return entries(dir.path).size() == 2; }));
    ASSERT_TRUE(eventually([&] { return h.channel->receivers() == 1; }));
    auto t0 = std::chrono::steady_clock::now();
    switch (how) {
      case How::Tick:
        h.stop->store(true);
        break;
      case How::MessageAfterStop:
        h.stop->store(true);
        h.channel->push(R"({"t":"chat","text":"too late"})");
        break;
      case How::ChannelClosed:
        h.channel->close();
        break;
      case How::Misconduct:
        h.channel->close(std::string(MISCONDUCT));
        break;
    }
    EXPECT_EQ(h.reason(), how == How::Misconduct ? MISCONDUCT : "the session ended");
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
    EXPECT_TRUE(h.stop->load());
    EXPECT_TRUE(entries(dir.path).empty());  // no partial file left
    EXPECT_TRUE(h.events().empty());         // the late chat line was not handled
    std::lock_guard l(h.screen->log->m);
    EXPECT_EQ(h.screen->log->live_streams, 0);
    EXPECT_EQ(h.screen->log->live_injectors, 0);
    EXPECT_TRUE(eventually([&] { return h.channel->receivers() == 0; }));  // the reader let go
  }
}

// A hostile viewer's garbage changes nothing and ends nothing.
TEST(Engine, MessagesThatAreNotInputAreIgnored) {
  const std::string garbage[] = {
      "",
      "not json",
      "[1,2,3]",
      R"({"t":"jump"})",
      R"({"t":"file","id":1,"name":"a"})",
      R"({"t":"file","id":-1,"name":"a","size":1})",
      R"({"t":"display","id":4294967296})",
      R"({"t":"chat","text":"a","text":"b"})",
      std::string("\xff\xfe\x00\x01", 4),
      std::string(1'000'000, '{'),
      R"({"t":"restart","password":5})",
  };
  Harness h;
  TempDir dir;
  h.downloads = dir.path;
  h.start(true);
  h.channel->wait_sent(START_MESSAGES);
  for (const auto& g : garbage) h.channel->push(g);
  h.channel->push(R"({"t":"chat","text":"still here"})");
  auto ev = h.wait_events(1);
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(std::get<sink::Chat>(ev[0]).text, "still here");
  EXPECT_EQ(h.channel->sent_count(), START_MESSAGES);
  EXPECT_FALSE(h.ended());
  EXPECT_TRUE(entries(dir.path).empty());
  std::lock_guard l(h.screen->log->m);
  EXPECT_TRUE(h.screen->log->inputs.empty());
  EXPECT_EQ(h.screen->log->starts.size(), 1u);
}

// Picture level, relay and the key-frame request.
TEST(Engine, PictureAndQualitySetTheRateOfTheTableAndAskForAKeyFrame) {
  struct Case {
    const char* name;
    std::vector<std::string> msgs;
    std::int32_t rate;
  };
  const Case cases[] = {
      {"low", {R"({"t":"picture","level":0})"}, 1'500'000},
      {"medium", {R"({"t":"picture","level":1})"}, 4'000'000},
      {"high", {R"({"t":"picture","level":2})"}, 8'000'000},
      {"above high is high", {R"({"t":"picture","level":7})"}, 8'000'000},
      {"relay at medium", {R"({"t":"quality","relay":true})"}, 2'000'000},
      {"relay at high", {R"({"t":"quality","relay":true})", R"({"t":"picture","level":2})"}, 2'000'000},
      {"relay at low", {R"({"t":"picture","level":0})", R"({"t":"quality","relay":true})"}, 1'500'000},
      {"direct again",
       {R"({"t":"quality","relay":true})", R"({"t":"picture","level":2})",
        R"({"t":"quality","relay":false})"},
       8'000'000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    h.start(false);
    h.channel->wait_sent(START_MESSAGES);
    h.screen->log->keyframe->store(false);
    for (auto& m : c.msgs) h.channel->push(m);
    // Each message sets the rate and then asks for the key frame; asks that follow the first
    // within the interval are served together once it ends.
    const int least = std::min<int>(int(c.msgs.size()), 2);
    ASSERT_TRUE(eventually([&] {
      std::lock_guard l(h.screen->log->m);
      return h.screen->log->bitrates.size() == c.msgs.size() && h.screen->log->refreshes >= least;
    }));
    std::this_thread::sleep_for(KEY_ASK_INTERVAL + 100ms);
    std::lock_guard l(h.screen->log->m);
    EXPECT_EQ(h.screen->log->bitrates.back(), c.rate);
    EXPECT_TRUE(h.screen->log->keyframe->load());
    // The key frame does not wait for the screen to change.
    EXPECT_GE(h.screen->log->refreshes, least);
    EXPECT_LE(h.screen->log->refreshes, int(c.msgs.size()));
  }
  EXPECT_EQ(bitrate_for(1, false), 4'000'000);  // a session starts here
}

// The engine gives the track its key-frame callback just after its first messages, not before.
std::function<void()> track_key_request(Harness& h) {
  std::function<void()> asked;
  (void)eventually([&] {
    std::lock_guard l(h.video->m);
    asked = h.video->key_request;
    return static_cast<bool>(asked);
  });
  return asked;
}

// The track's own key-frame request comes from one of the stack's threads; it is served as the
// message is, and an ended engine leaves none behind.
TEST(Engine, TheTracksKeyFrameRequestIsServedLikeTheMessageUntilTheEnd) {
  Harness h;
  h.start(false);
  h.channel->wait_sent(START_MESSAGES);
  auto log = h.screen->log;
  log->keyframe->store(false);
  std::function<void()> asked = track_key_request(h);
  ASSERT_TRUE(asked);
  std::thread(asked).join();
  ASSERT_TRUE(eventually([&] { return log->keyframe->load(); }));
  {
    std::lock_guard l(log->m);
    EXPECT_EQ(log->refreshes, 1) << "the picture does not wait for the screen to change";
  }
  h.stop->store(true);
  EXPECT_EQ(h.reason(), "the session ended");
  std::lock_guard l(h.video->m);
  EXPECT_FALSE(h.video->key_request);
}

// A viewer that asks for a whole picture in a loop, by message or through its track, gets at most
// one per interval, and the ask that came last is still served.
TEST(Engine, AViewerAskingForKeyFramesInALoopGetsAtMostOnePerInterval) {
  struct Case {
    const char* name;
    const char* msg;  // none: the track's own request
  } cases[] = {
      {"keyframe message", R"({"t":"keyframe"})"},
      {"picture message", R"({"t":"picture","level":1})"},
      {"quality message", R"({"t":"quality","relay":false})"},
      {"the track's request", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    h.start(false);
    h.channel->wait_sent(START_MESSAGES);
    auto log = h.screen->log;
    std::function<void()> asked = track_key_request(h);
    ASSERT_TRUE(asked);
    {
      std::lock_guard l(log->m);
      log->refreshes = 0;
    }
    auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < 50; ++i) {
      if (c.msg) h.channel->push(c.msg);
      else std::thread(asked).join();
      std::this_thread::sleep_for(20ms);
    }
    auto spent = std::chrono::steady_clock::now() - t0;
    int during = 0;
    {
      std::lock_guard l(log->m);
      during = std::exchange(log->refreshes, 0);
    }
    EXPECT_GE(during, 2);
    EXPECT_LE(during, int(spent / KEY_ASK_INTERVAL) + 2) << "one per interval";
    // Once nothing is left to serve, an ask is served at once and the next one, inside the
    // interval (or after it, on a slow machine), once more; nothing else follows.
    auto refreshes = [&] {
      std::lock_guard l(log->m);
      return std::exchange(log->refreshes, 0);
    };
    do std::this_thread::sleep_for(KEY_ASK_INTERVAL + 100ms);
    while (refreshes() != 0);
    auto ask = [&] {
      if (c.msg) h.channel->push(c.msg);
      else std::thread(asked).join();
    };
    int served = 0;
    ask();
    ASSERT_TRUE(eventually([&] { return (served += refreshes()) >= 1; }));
    ask();
    ASSERT_TRUE(eventually([&] { return (served += refreshes()) >= 2; }));
    std::this_thread::sleep_for(KEY_ASK_INTERVAL + 100ms);
    EXPECT_EQ(served + refreshes(), 2);
  }
}

TEST(Engine, KeyframeMessageAndAFullQueueAskForAKeyFrame) {
  Harness h;
  h.video->hold = true;  // the track takes nothing, so units pile up
  h.start(false);
  h.channel->wait_sent(START_MESSAGES);
  auto log = h.screen->log;
  log->keyframe->store(false);
  h.channel->push(R"({"t":"keyframe"})");
  ASSERT_TRUE(eventually([&] { return log->keyframe->load(); }));
  log->keyframe->store(false);
  {
    std::lock_guard l(log->m);
    EXPECT_EQ(log->refreshes, 1) << "a still screen sends no picture unless asked";
  }

  UnitSink sink;
  {
    std::lock_guard l(log->m);
    sink = log->sink;
  }
  // One unit is held by the pump, 30 wait; the 32nd is dropped and asks for a key frame.
  sink(Bytes{0});
  std::this_thread::sleep_for(100ms);  // the pump takes it and waits on the track
  for (int i = 1; i <= 30; ++i) sink(Bytes{static_cast<std::uint8_t>(i)});
  EXPECT_FALSE(log->keyframe->load());
  sink(Bytes{99});
  EXPECT_TRUE(log->keyframe->load());

  h.video->hold = false;
  h.video->gate->fire();
  ASSERT_TRUE(eventually([&] { return h.video->count() == 31; }));
  std::lock_guard l(h.video->m);
  for (int i = 0; i <= 30; ++i) EXPECT_EQ(h.video->units[i], Bytes{static_cast<std::uint8_t>(i)});
  EXPECT_EQ(h.video->durations[0], std::chrono::milliseconds(33));
}

// What a viewer without control can and cannot do.
TEST(Engine, ViewOnlyViewerChatsSwitchesAndTunesButNothingElse) {
  Harness h;
  TempDir dir;
  h.downloads = dir.path;
  h.start(false);
  h.channel->wait_sent(START_MESSAGES);
  h.pasteboard->copy("local text");
  for (std::string m :
       {R"({"t":"move","x":0.5,"y":0.5,"m":0})", R"({"t":"down","x":0.5,"y":0.5,"b":0,"n":1,"m":0})",
        R"({"t":"key","code":"KeyA","down":true,"m":2})", R"({"t":"scroll","x":0.5,"y":0.5,"dx":0,"dy":3})",
        R"({"t":"clipboard","text":"from viewer"})", R"({"t":"restart","password":"pw"})"})
    h.channel->push(m);
  h.channel->push(file_msg(5, "x.txt", 3));
  h.channel->push(R"({"t":"chat","text":"hello"})");
  h.channel->push(R"({"t":"display","id":22})");
  auto sent = h.channel->wait_sent(3, START_MESSAGES);
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0], filecancel(5, "view only: the person at this computer did not allow control"));
  EXPECT_EQ(sent[1], SCREEN_22);
  EXPECT_EQ(sent[2], DISPLAYS_22);
  auto ev = h.wait_events(2);
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(failed(ev[0]), "x.txt: view only: the person at this computer did not allow control");
  EXPECT_EQ(std::get<sink::Chat>(ev[1]).text, "hello");
  std::this_thread::sleep_for(100ms);  // several clipboard polls: nothing is sent without control
  EXPECT_EQ(h.channel->sent_count(), START_MESSAGES + 3);
  EXPECT_EQ(h.pasteboard->text(), "local text");
  EXPECT_EQ(h.pasteboard->writes(), 0);
  EXPECT_TRUE(entries(dir.path).empty());
  std::lock_guard l(h.screen->log->m);
  EXPECT_TRUE(h.screen->log->inputs.empty());
}

TEST(Engine, ControllingViewerInputGoesToTheInjectorOfTheShownDisplay) {
  Harness h;
  h.start(true);
  h.channel->wait_sent(START_MESSAGES);
  h.channel->push(R"({"t":"move","x":0.5,"y":0.5,"m":0})");
  h.channel->push(R"({"t":"key","code":"KeyA","down":true,"m":0})");
  h.channel->push(R"({"t":"display","id":22})");
  h.channel->wait_sent(2, START_MESSAGES);
  h.channel->push(R"({"t":"up","x":0.1,"y":0.1,"b":2,"n":1,"m":0})");
  h.channel->push(R"({"t":"scroll","x":0.1,"y":0.1,"dx":1,"dy":-1})");
  h.channel->push(R"({"t":"move","x":"bad","y":0.5,"m":0})");  // not a message: ignored
  h.channel->push(R"({"t":"restart","password":"hunter2"})");
  auto ev = h.wait_events(1);
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(std::get<sink::Restart>(ev[0]).password.reveal_text(), "hunter2");
  std::lock_guard l(h.screen->log->m);
  EXPECT_EQ(h.screen->log->inputs, (std::vector<std::string>{"move@11", "key@11", "up@22", "scroll@22"}));
  EXPECT_EQ(h.screen->log->live_injectors, 1);  // the first display's injector was let go
}

// Display switching.
TEST(Engine, DisplaySwitchToTheCurrentOrAnUnlistedDisplayDoesNothing) {
  Harness h;
  h.start(true);
  h.channel->wait_sent(START_MESSAGES);
  h.channel->push(R"({"t":"display","id":11})");
  h.channel->push(R"({"t":"display","id":99})");
  h.channel->push(R"({"t":"chat","text":"marker"})");
  h.wait_events(1);
  EXPECT_EQ(h.channel->sent_count(), START_MESSAGES);
  std::lock_guard l(h.screen->log->m);
  EXPECT_EQ(h.screen->log->starts.size(), 1u);
}

TEST(Engine, DisplaySwitchKeepsLevelAndRelayAndFallsBackToThePreviousDisplay) {
  Harness h;
  h.screen->broken = {};
  h.start(true);
  h.channel->wait_sent(START_MESSAGES);
  h.channel->push(R"({"t":"picture","level":2})");
  h.channel->push(R"({"t":"quality","relay":true})");
  h.channel->push(R"({"t":"display","id":22})");
  auto sent = h.channel->wait_sent(2, START_MESSAGES);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0], SCREEN_22);
  EXPECT_EQ(sent[1], DISPLAYS_22);
  h.screen->broken = {11};
  h.channel->push(R"({"t":"display","id":11})");
  sent = h.channel->wait_sent(2, START_MESSAGES + 2);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0], SCREEN_22);  // back on the previous display, which is still current
  EXPECT_EQ(sent[1], DISPLAYS_22);
  EXPECT_FALSE(h.ended());
  std::lock_guard l(h.screen->log->m);
  ASSERT_EQ(h.screen->log->starts.size(), 4u);
  EXPECT_EQ(h.screen->log->starts[1].display, 22u);
  EXPECT_EQ(h.screen->log->starts[1].bitrate, 2'000'000);
  EXPECT_EQ(h.screen->log->starts[2].display, 11u);
  EXPECT_EQ(h.screen->log->starts[3].display, 22u);
  EXPECT_EQ(h.screen->log->live_streams, 1);
}

TEST(Engine, DisplaySwitchWhereBothDisplaysFailSaysByeAndEndsWithTheFailure) {
  Harness h;
  TempDir dir;
  h.downloads = dir.path;
  h.start(true);
  h.channel->wait_sent(START_MESSAGES);
  h.channel->push(file_msg(3, "part.bin", 100));
  ASSERT_TRUE(eventually([&] { return entries(dir.path).size() == 1; }));
  h.screen->broken = {11, 22};
  h.channel->push(R"({"t":"display","id":22})");
  EXPECT_EQ(h.reason(), "display 11 cannot be captured");
  auto sent = h.channel->sent();
  ASSERT_EQ(sent.size(), START_MESSAGES + 1);
  EXPECT_EQ(sent.back(), R"({"t":"bye","reason":"display 11 cannot be captured"})");
  EXPECT_TRUE(h.stop->load());
  EXPECT_TRUE(entries(dir.path).empty());
  std::lock_guard l(h.screen->log->m);
  EXPECT_EQ(h.screen->log->live_streams, 0);
}

// Chat lines.
TEST(Engine, ChatLinesAreTrimmedAndBounded) {
  struct Case {
    std::string text;
    std::optional<std::string> raised;
  };
  const std::string four_k(4'000, 'a');
  const Case cases[] = {
      {"  hi there \n", "hi there"},
      {" \t\n ", std::nullopt},
      {"", std::nullopt},
      {four_k, four_k},
      {"  " + four_k + "  ", four_k},
      {four_k + "a", std::nullopt},
      {std::string(1'000'000, 'b'), std::nullopt},
  };
  Harness h;
  h.start(false);
  h.channel->wait_sent(START_MESSAGES);
  std::vector<std::string> expected;
  for (const auto& c : cases) {
    h.channel->push(msg({{"t", "chat"}, {"text", c.text}}));
    if (c.raised) expected.push_back(*c.raised);
  }
  h.channel->push(R"({"t":"chat","text":"end"})");
  expected.push_back("end");
  auto ev = h.wait_events(expected.size());
  ASSERT_EQ(ev.size(), expected.size());
  for (std::size_t i = 0; i < ev.size(); ++i) EXPECT_EQ(std::get<sink::Chat>(ev[i]).text, expected[i]);
}

// A flood of chat reaches the interface as a burst and then at a steady rate, never line for line.
TEST(Engine, AChatFloodIsThinned) {
  Harness h;
  h.start(false);
  h.channel->wait_sent(START_MESSAGES);
  auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < 2'000; ++i) h.channel->push(msg({{"t", "chat"}, {"text", "flood " + std::to_string(i)}}));
  // However slow the machine, the flood is read before the later line, which comes after a quiet
  // spell long enough to earn it a place.
  ASSERT_TRUE(eventually([&] { return h.channel->unread() == 0; }, 60s));
  std::this_thread::sleep_for(std::chrono::milliseconds(2 * 1'000 / CHAT_LINES_PER_SECOND));
  auto flood_time = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  h.channel->push(R"({"t":"chat","text":"after"})");
  ASSERT_TRUE(eventually([&] {
    auto ev = h.events();
    return !ev.empty() && std::get<sink::Chat>(ev.back()).text == "after";
  }));
  auto ev = h.events();
  ASSERT_GE(ev.size(), std::size_t(CHAT_BURST_LINES + 1));
  // The burst, whatever the flood's own pace earned while it lasted, and then the later line.
  EXPECT_LE(ev.size(), std::size_t(CHAT_BURST_LINES + flood_time * CHAT_LINES_PER_SECOND + 2));
  for (int i = 0; i < CHAT_BURST_LINES; ++i) EXPECT_EQ(std::get<sink::Chat>(ev[i]).text, "flood " + std::to_string(i));
}

// Files from the viewer.
TEST(Engine, FileArrivesInPiecesAndIsMovedIntoPlace) {
  Harness h;
  TempDir dir;
  h.downloads = dir.path;
  h.start(true);
  h.channel->wait_sent(START_MESSAGES);
  h.channel->push(file_msg(1, "report.txt", 11));
  ASSERT_TRUE(eventually([&] { return entries(dir.path) == std::vector<std::string>{".report.txt.part"}; }));
  h.channel->push(chunk_msg(1, "hello "));
  h.channel->push(chunk_msg(1, "world"));
  h.channel->push(done_msg(1));
  // A second file of the same name gets the next free name.
  h.channel->push(file_msg(2, "../../report.txt", 0));
  h.channel->push(done_msg(2));
  auto sent = h.channel->wait_sent(2, START_MESSAGES);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0], R"({"t":"filesaved","id":1,"name":"report.txt"})");
  EXPECT_EQ(sent[1], R"({"t":"filesaved","id":2,"name":"report (2).txt"})");
  auto ev = h.wait_events(2);
  ASSERT_EQ(ev.size(), 2u);
  auto& r = std::get<sink::Received>(ev[0]);
  EXPECT_EQ(r.name, "report.txt");
  EXPECT_EQ(r.path, dir.path / "report.txt");
  EXPECT_EQ(std::get<sink::Received>(ev[1]).path, dir.path / "report (2).txt");
  std::ifstream f(dir.path / "report.txt");
  std::string body((std::istreambuf_iterator<char>(f)), {});
  EXPECT_EQ(body, "hello world");
  EXPECT_EQ(entries(dir.path), (std::vector<std::string>{"report (2).txt", "report.txt"}));
}

TEST(Engine, FilesThatAreRefusedOrFail) {
  // Each case: the messages after the start, the "filecancel" expected, the failure event.
  struct Case {
    const char* name;
    std::vector<std::string> msgs;
    std::string reply;
    std::string event;
  };
  const Case cases[] = {
      {"top bit set",
       {file_msg(0x8000'0001u, "a", 1)},
       filecancel(0x8000'0001u, "too many files at once"),
       "a: too many files at once"},
      {"above 4 GiB",
       {file_msg(1, "big", 4'294'967'297ull)},
       filecancel(1, "the file is larger than 4 GB"),
       "big: the file is larger than 4 GB"},
      {"damaged piece",
       {file_msg(1, "a", 4), msg({{"t", "chunk"}, {"id", 1}, {"data", "!!!"}})},
       filecancel(1, "a damaged piece"),
       "a: a damaged piece"},
      {"more than announced",
       {file_msg(1, "a", 4), chunk_msg(1, "12345")},
       filecancel(1, "more data than the file's size"),
       "a: more data than the file's size"},
      {"incomplete",
       {file_msg(1, "a", 4), chunk_msg(1, "12"), done_msg(1)},
       filecancel(1, "the file is incomplete (2 of 4 bytes)"),
       "a: the file is incomplete (2 of 4 bytes)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    TempDir dir;
    h.downloads = dir.path;
    h.start(true);
    h.channel->wait_sent(START_MESSAGES);
    for (auto& m : c.msgs) h.channel->push(m);
    auto sent = h.channel->wait_sent(1, START_MESSAGES);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0], c.reply);
    auto ev = h.wait_events(1);
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(failed(ev[0]), c.event);
    EXPECT_TRUE(entries(dir.path).empty());
  }
}

// Whether the program names no folder or none at all, files are refused; HOME is never a fallback
// (the login-screen agent runs as root, whose home is nobody's Downloads).
TEST(Engine, NoDownloadsFolderRefusesFiles) {
  TempDir home;
  fs::create_directory(home.path / "Downloads");
  const char* old_home = std::getenv("HOME");
  std::string saved = old_home ? old_home : "";
  ::setenv("HOME", home.path.c_str(), 1);
  for (bool given : {true, false}) {
    Harness h;
    h.downloads_given = given;
    h.start(true);
    h.channel->wait_sent(START_MESSAGES);
    h.channel->push(file_msg(1, "a", 1));
    h.channel->push(chunk_msg(1, "x"));
    h.channel->push(done_msg(1));
    auto sent = h.channel->wait_sent(1, START_MESSAGES);
    ASSERT_EQ(sent.size(), 1u) << given;
    EXPECT_EQ(sent[0], filecancel(1, "no Downloads folder")) << given;
    EXPECT_TRUE(entries(home.path / "Downloads").empty()) << given;
  }
  if (old_home) ::setenv("HOME", saved.c_str(), 1);
  else ::unsetenv("HOME");
}

TEST(Engine, AtMostEightFilesArriveAtOnce) {
  Harness h;
  TempDir dir;
  h.downloads = dir.path;
  h.start(true);
  h.channel->wait_sent(START_MESSAGES);
  for (std::uint32_t id = 1; id <= 9; ++id) h.channel->push(file_msg(id, "f" + std::to_string(id), 1));
  auto sent = h.channel->wait_sent(1, START_MESSAGES);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0], filecancel(9, "too many files at once"));
  EXPECT_EQ(entries(dir.path).size(), 8u);
  // One finishing makes room for the next.
  h.channel->push(chunk_msg(1, "x"));
  h.channel->push(done_msg(1));
  h.channel->push(file_msg(10, "f10", 1));
  h.channel->push(R"({"t":"chat","text":"marker"})");
  auto ev = h.wait_events(3);
  ASSERT_EQ(ev.size(), 3u);
  EXPECT_EQ(failed(ev[0]), "f9: too many files at once");
  EXPECT_EQ(std::get<sink::Received>(ev[1]).name, "f1");
  EXPECT_EQ(std::get<sink::Chat>(ev[2]).text, "marker");
  EXPECT_EQ(h.channel->sent_count(), START_MESSAGES + 2);  // the refusal and "filesaved", no refusal of 10
  EXPECT_EQ(entries(dir.path).size(), 9u);                 // f1 saved, eight partial files
}

TEST(Engine, RepeatedFileIdCancelsTheFirstAndRefusesTheSecond) {
  Harness h;
  TempDir dir;
  h.downloads = dir.path;
  h.start(true);
  h.channel->wait_sent(START_MESSAGES);
  h.channel->push(file_msg(4, "first.bin", 6));
  h.channel->push(chunk_msg(4, "abc"));
  ASSERT_TRUE(eventually([&] { return entries(dir.path) == std::vector<std::string>{".first.bin.part"}; }));
  h.channel->push(file_msg(4, "second.bin", 3));
  // Pieces that follow under the id belong to neither any more.
  h.channel->push(chunk_msg(4, "def"));
  h.channel->push(done_msg(4));
  h.channel->push(R"({"t":"chat","text":"marker"})");
  auto ev = h.wait_events(3);
  ASSERT_EQ(ev.size(), 3u);
  EXPECT_EQ(failed(ev[0]), "first.bin: another file with the same id was announced");
  EXPECT_EQ(failed(ev[1]), "second.bin: another file with the same id was announced");
  auto sent = h.channel->sent();
  ASSERT_EQ(sent.size(), START_MESSAGES + 1);
  EXPECT_EQ(sent.back(), filecancel(4, "another file with the same id was announced"));
  EXPECT_TRUE(entries(dir.path).empty());
  // The id is free again afterwards.
  h.channel->push(file_msg(4, "third.bin", 0));
  h.channel->push(done_msg(4));
  sent = h.channel->wait_sent(1, START_MESSAGES + 1);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0], R"({"t":"filesaved","id":4,"name":"third.bin"})");
}

TEST(Engine, ViewerCancelsItsFileOrOneThisComputerSends) {
  Harness h;
  TempDir dir;
  h.downloads = dir.path;
  h.start(true);
  h.channel->wait_sent(START_MESSAGES);
  std::uint32_t out = h.session->next_outgoing_id();
  EXPECT_EQ(out, 0x8000'0000u);
  h.channel->push(file_msg(1, "a", 5));
  h.channel->push(file_msg(2, "b", 5));
  h.channel->push(cancel_msg(1, ""));
  h.channel->push(cancel_msg(2, "disk full"));
  h.channel->push(cancel_msg(out, ""));
  h.channel->push(cancel_msg(out + 1, ""));  // never handed out: not kept
  h.channel->push(chunk_msg(77, "x"));       // unknown ids are ignored
  h.channel->push(msg({{"t", "chunk"}, {"id", 77}, {"data", "%%%"}}));
  h.channel->push(done_msg(77));
  h.channel->push(cancel_msg(77, "x"));
  h.channel->push(R"({"t":"chat","text":"marker"})");
  auto ev = h.wait_events(3);
  ASSERT_EQ(ev.size(), 3u);
  EXPECT_EQ(failed(ev[0]), "a: stopped by the sender");
  EXPECT_EQ(failed(ev[1]), "b: disk full");
  EXPECT_EQ(h.channel->sent_count(), START_MESSAGES);  // nothing is answered
  EXPECT_TRUE(entries(dir.path).empty());
  EXPECT_TRUE(h.session->take_cancelled(out));
  EXPECT_FALSE(h.session->take_cancelled(out));
  EXPECT_FALSE(h.session->take_cancelled(out + 1));
  EXPECT_EQ(h.session->next_outgoing_id(), out + 1);
}

TEST(Engine, ViewerCancelReasonIsCutToWholeCharacters) {
  Harness h;
  TempDir dir;
  h.downloads = dir.path;
  h.start(true);
  h.channel->wait_sent(START_MESSAGES);
  h.channel->push(file_msg(1, "a", 5));
  std::string reason = "x";
  for (int i = 0; i < 100'000; ++i) reason += "\u00e9";
  h.channel->push(cancel_msg(1, reason));
  auto ev = h.wait_events(1);
  ASSERT_EQ(ev.size(), 1u);
  auto& f = std::get<sink::Failed>(ev[0]);
  EXPECT_LE(f.error.size(), 500u);
  EXPECT_GE(f.error.size(), 499u);
  EXPECT_EQ(f.error.substr(0, 3), "x\u00e9");
  EXPECT_TRUE(unicode::valid_utf8(f.error));
}

// The clipboard both ways; the viewer's text is not sent back even while its write is still under way.
TEST(Engine, ViewerClipboardIsWrittenAndNotSentBack) {
  Harness h;
  h.pasteboard->write_pause = 100ms;  // several polls
  h.pasteboard->copy("on the clipboard before the session");
  h.start(true);
  h.channel->wait_sent(START_MESSAGES);
  h.channel->push(R"({"t":"clipboard","text":"from the viewer"})");
  ASSERT_TRUE(eventually([&] { return h.pasteboard->text() == "from the viewer"; }));
  h.channel->push(msg({{"t", "clipboard"}, {"text", std::string(100'000, 'x')}}));
  std::this_thread::sleep_for(150ms);  // several polls
  EXPECT_EQ(h.pasteboard->text(), "from the viewer");
  EXPECT_EQ(h.pasteboard->writes(), 1);
  // A clipboard manager taking over the same text is not news either.
  h.pasteboard->take_over();
  std::this_thread::sleep_for(150ms);
  EXPECT_EQ(h.channel->sent_count(), START_MESSAGES);
  // Something copied here is sent once.
  h.pasteboard->copy("copied here");
  auto sent = h.channel->wait_sent(1, START_MESSAGES);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0], R"({"t":"clipboard","text":"copied here"})");
  std::this_thread::sleep_for(150ms);
  EXPECT_EQ(h.channel->sent_count(), START_MESSAGES + 1);
  // Too long, or empty: not sent.
  h.pasteboard->copy(std::string(100'000, 'y'));
  h.pasteboard->copy(std::string());
  std::this_thread::sleep_for(150ms);
  EXPECT_EQ(h.channel->sent_count(), START_MESSAGES + 1);
  // The same text copied again after something else is sent again.
  h.pasteboard->copy("from the viewer");
  sent = h.channel->wait_sent(1, START_MESSAGES + 1);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0], R"({"t":"clipboard","text":"from the viewer"})");
}

// Text copied here that cannot be sent whole (past the limit, not UTF-8, a NUL inside) is not sent
// at all, never cut, and the person who copied it is told why, once per copy; one at the limit is sent.
TEST(Engine, TextThatCannotBeSentWholeIsNotSentAndSaid) {
  Harness h;
  h.start(true);
  h.channel->wait_sent(START_MESSAGES);
  struct Case {
    const char* what;
    std::string text;
    std::string_view said;
  } cases[] = {
      {"past the limit", std::string(CLIPBOARD_TEXT_LIMIT_BYTES + 1, 'y'), CLIPBOARD_TOO_LONG},
      {"Latin-1, not UTF-8", "caf\xe9", CLIPBOARD_NOT_UTF8},
      {"a sequence cut short", "cut \xe2\x82", CLIPBOARD_NOT_UTF8},
      {"a NUL inside", std::string("before\0after", 12), CLIPBOARD_NUL},
  };
  std::size_t said = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    h.pasteboard->copy(c.text);
    auto events = h.wait_events(++said);
    ASSERT_EQ(events.size(), said);
    auto* unsent = std::get_if<sink::ClipboardUnsent>(&events.back());
    ASSERT_NE(unsent, nullptr);
    EXPECT_EQ(unsent->why, c.said);
    EXPECT_EQ(h.channel->sent_count(), START_MESSAGES);
  }
  // Copied with a picture: the picture goes without the text, and the note says only it went.
  const Bytes png{137, 80, 78, 71, 1, 2, 3};
  const std::string_view beside[] = {CLIPBOARD_TOO_LONG_BESIDE_PICTURE, CLIPBOARD_NOT_UTF8_BESIDE_PICTURE,
                                     CLIPBOARD_NOT_UTF8_BESIDE_PICTURE, CLIPBOARD_NUL_BESIDE_PICTURE};
  std::size_t images = 0;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].what);
    Bytes picture = png;
    picture.push_back(static_cast<std::uint8_t>(i));  // each copy is news
    h.pasteboard->copy(cases[i].text, picture);
    auto events = h.wait_events(++said);
    ASSERT_EQ(events.size(), said);
    auto* unsent = std::get_if<sink::ClipboardUnsent>(&events.back());
    ASSERT_NE(unsent, nullptr);
    EXPECT_EQ(unsent->why, beside[i]);
    auto sent = h.channel->wait_sent(++images, START_MESSAGES);
    ASSERT_EQ(sent.size(), images);
    auto j = Json::parse(sent.back());
    EXPECT_EQ(j["t"], "clipimage");
    EXPECT_EQ(j["last"], true);
    EXPECT_EQ(j["text"], "");
  }
  h.pasteboard->copy(std::string(CLIPBOARD_TEXT_LIMIT_BYTES, 'z'));
  auto sent = h.channel->wait_sent(images + 1, START_MESSAGES);
  ASSERT_EQ(sent.size(), images + 1);
  sent.erase(sent.begin(), sent.begin() + static_cast<std::ptrdiff_t>(images));
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0], R"({"t":"clipboard","text":")" + std::string(CLIPBOARD_TEXT_LIMIT_BYTES, 'z') + R"("})");
  EXPECT_EQ(h.events().size(), said);
}

// A picture copied here that is past the limit is not sent, and the person who copied it is told, as
// for text: alone, the viewer would paste what it held before; beside text, only the text goes.
TEST(Engine, APictureTooLargeToSendIsSaid) {
  Harness h;
  h.start(true);
  h.channel->wait_sent(START_MESSAGES);
  struct Case {
    const char* what;
    std::optional<std::string> text;
    std::size_t sent;  // messages the viewer gets
    std::vector<std::string_view> said;
  } cases[] = {
      {"the picture alone", std::nullopt, 0, {CLIPBOARD_PICTURE_TOO_LARGE}},
      {"the picture with its text", "caption", 1, {CLIPBOARD_PICTURE_TOO_LARGE_BESIDE_TEXT}},
      // Neither goes: no note may say that the other one went.
      {"the picture with a text too long", std::string(CLIPBOARD_TEXT_LIMIT_BYTES + 1, 't'), 0,
       {CLIPBOARD_TOO_LONG, CLIPBOARD_PICTURE_TOO_LARGE}},
  };
  std::size_t said = 0, sent = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes picture(remote_proto::CLIP_IMAGE_LIMIT_BYTES + 1, static_cast<std::uint8_t>(said));
    h.pasteboard->copy(c.text, std::move(picture));
    sent += c.sent;
    if (c.sent) {
      ASSERT_EQ(h.channel->wait_sent(sent, START_MESSAGES).size(), sent);
    }
    said += c.said.size();
    h.wait_events(said);
    std::this_thread::sleep_for(200ms);  // several polls
    EXPECT_EQ(h.channel->sent_count(), START_MESSAGES + sent);
    auto events = h.events();
    ASSERT_EQ(events.size(), said) << "nothing tells the person here that the picture did not go";
    for (std::size_t i = 0; i < c.said.size(); ++i) {
      auto* note = std::get_if<sink::ClipboardUnsent>(&events[said - c.said.size() + i]);
      ASSERT_NE(note, nullptr);
      EXPECT_EQ(note->why, c.said[i]);
    }
  }
}

// A poll that read the count before the viewer's write and returns after it must not undo the
// write's record, or the next poll takes the viewer's own text for news.
TEST(Engine, ViewerClipboardIsNotSentBackAfterAPollThatReadTheCountBeforeTheWrite) {
  Harness h;
  h.start(true);
  h.channel->wait_sent(START_MESSAGES);
  h.pasteboard->hold_next_count = 500ms;
  ASSERT_TRUE(eventually([&] { return h.pasteboard->count_held.load(); }));
  h.channel->push(R"({"t":"clipboard","text":"from the viewer"})");
  ASSERT_TRUE(eventually([&] { return h.pasteboard->writes() == 1; }));
  std::this_thread::sleep_for(800ms);  // the held poll returns, then several more
  EXPECT_EQ(h.channel->sent_count(), START_MESSAGES);
}

TEST(Engine, ImageCopiedHereGoesInPartsUnderBackPressureWithTheTextOnTheLast) {
  Harness h;
  h.start(true);
  h.channel->wait_sent(START_MESSAGES);
  Bytes png(remote_proto::CLIP_IMAGE_PART_BYTES * 2 + 5);
  for (std::size_t i = 0; i < png.size(); ++i) png[i] = static_cast<std::uint8_t>(i * 7);
  h.channel->set_buffered(SEND_QUEUE_LIMIT_BYTES + 1);
  h.pasteboard->copy("caption", png);
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(h.channel->sent_count(), START_MESSAGES);  // waits while the channel is full
  h.channel->set_buffered(SEND_QUEUE_LIMIT_BYTES);
  auto sent = h.channel->wait_sent(3, START_MESSAGES);
  ASSERT_EQ(sent.size(), 3u);
  Bytes joined;
  for (std::size_t i = 0; i < 3; ++i) {
    auto j = Json::parse(sent[i]);
    EXPECT_EQ(j["t"], "clipimage");
    EXPECT_EQ(j["last"], i == 2);
    EXPECT_EQ(j["text"], i == 2 ? "caption" : "");
    auto part = b64_decode(j["data"].get<std::string>());
    ASSERT_TRUE(part);
    joined.insert(joined.end(), part->begin(), part->end());
  }
  EXPECT_EQ(joined, png);
}

TEST(Engine, ViewerImageIsWrittenWithItsTextUnlessTheTextIsTooLong) {
  struct Case {
    std::string text;
    std::optional<std::string> written;
  };
  const Case cases[] = {
      {"caption", "caption"}, {"", std::nullopt}, {std::string(100'000, 'z'), std::nullopt}};
  for (const auto& c : cases) {
    Harness h;
    h.start(true);
    h.channel->wait_sent(START_MESSAGES);
    Bytes png(remote_proto::CLIP_IMAGE_PART_BYTES + 10, 0x42);
    auto parts = remote_proto::clip_image_parts(png);
    ASSERT_EQ(parts.size(), 2u);
    h.channel->push(msg({{"t", "clipimage"}, {"data", parts[0].data}, {"last", false}, {"text", ""}}));
    h.channel->push(msg({{"t", "clipimage"}, {"data", parts[1].data}, {"last", true}, {"text", c.text}}));
    ASSERT_TRUE(eventually([&] { return h.pasteboard->writes() == 1; }));
    EXPECT_EQ(h.pasteboard->image(), png);
    EXPECT_EQ(h.pasteboard->text(), c.written);
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(h.channel->sent_count(), START_MESSAGES);  // not sent back
  }
}

TEST(Engine, ViewerImageAboveTheLimitIsNeverWrittenNorHeld) {
  Harness h;
  h.start(true);
  h.channel->wait_sent(START_MESSAGES);
  // 41 MiB in parts of 1 MiB: the image spoils past 40 MiB and the last part yields nothing.
  const std::string part = b64_encode(Bytes(1 << 20, 0x11));
  const std::string more = msg({{"t", "clipimage"}, {"data", part}, {"last", false}, {"text", ""}});
  for (int i = 0; i < 41; ++i) h.channel->push(more);
  h.channel->push(msg({{"t", "clipimage"}, {"data", part}, {"last", true}, {"text", "t"}}));
  // A small image afterwards starts clean.
  h.channel->push(
      msg({{"t", "clipimage"}, {"data", b64_encode(Bytes{1, 2, 3})}, {"last", true}, {"text", ""}}));
  // Some 56 MB of JSON to parse: a sanitizer build on a loaded machine may take a minute over all of
  // it, so the wait is bounded by the engine's progress through the parts, not by the whole.
  ASSERT_TRUE(eventually_progressing([&] { return h.pasteboard->writes() == 1; },
                                     [&] { return h.channel->unread(); }));
  EXPECT_EQ(h.pasteboard->image(), (Bytes{1, 2, 3}));
}

}  // namespace
}  // namespace zd::remote_host::testing
