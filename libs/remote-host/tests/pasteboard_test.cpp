// The GTK pasteboard on a private X server against another program, xclip: text and images both
// ways, other image formats read as PNG, and only other programs' changes counted.
#include "remote-host/gtk/pasteboard.h"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <future>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "base/base64.h"
#include "base/tests/shell_output.h"
#include "fakes.h"
#include "platform/tests/hostile_owner.h"
#include "remote-host/engine.h"
#include "remote-proto/control.h"
#include "rt/runtime.h"
#include "xvfb.h"

namespace zd::remote_host {
namespace {

using namespace std::chrono_literals;

using testing::eventually;
using zd::testing::shell_output;

// xclip reads its input, then serves it from the background until another owner takes over.
void xclip_in(const std::string& args, std::string_view data) {
  FILE* f = ::popen(("xclip -selection clipboard " + args + " -i >/dev/null 2>&1").c_str(), "w");
  ASSERT_NE(f, nullptr);
  std::fwrite(data.data(), 1, data.size(), f);
  ::pclose(f);
}
std::string xclip_out(const std::string& args) {
  return shell_output("xclip -selection clipboard " + args + " -o 2>/dev/null");
}

Bytes encoded(GdkPixbuf* pb, const char* type) {
  gchar* buf = nullptr;
  gsize len = 0;
  if (!gdk_pixbuf_save_to_buffer(pb, &buf, &len, type, nullptr, nullptr)) return {};
  Bytes out(reinterpret_cast<std::uint8_t*>(buf), reinterpret_cast<std::uint8_t*>(buf) + len);
  g_free(buf);
  return out;
}

// 7 x 5, one colour.
GdkPixbuf* solid(guint32 rgba) {
  GdkPixbuf* pb = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, 7, 5);
  gdk_pixbuf_fill(pb, rgba);
  return pb;
}

struct Decoded {
  int w = 0, h = 0;
  guint8 r = 0, g = 0, b = 0;
};
Decoded decode(const Bytes& bytes) {
  Decoded d;
  GdkPixbufLoader* l = gdk_pixbuf_loader_new();
  if (gdk_pixbuf_loader_write(l, bytes.data(), bytes.size(), nullptr) &&
      gdk_pixbuf_loader_close(l, nullptr)) {
    GdkPixbuf* pb = gdk_pixbuf_loader_get_pixbuf(l);
    d.w = gdk_pixbuf_get_width(pb);
    d.h = gdk_pixbuf_get_height(pb);
    const guint8* px = gdk_pixbuf_read_pixels(pb);
    d.r = px[0], d.g = px[1], d.b = px[2];
  }
  g_object_unref(l);
  return d;
}

bool is_png(std::string_view s) { return s.starts_with("\x89PNG\r\n\x1a\n"); }

// One X server and one GTK main loop on a thread of its own for the whole suite (GTK starts once).
class PasteboardTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    xvfb_ = new zd::testing::Xvfb("1024x768x24");
    std::promise<void> ready;
    gtk_ = std::thread([&ready] {
      gtk_init(nullptr, nullptr);
      rt::set_main_poster([](std::function<void()> fn) {
        g_idle_add(
            [](gpointer p) -> gboolean {
              auto* f = static_cast<std::function<void()>*>(p);
              (*f)();
              delete f;
              return G_SOURCE_REMOVE;
            },
            new std::function<void()>(std::move(fn)));
      });
      pb_ = gtk_pasteboard();
      ready.set_value();
      gtk_main();
    });
    ready.get_future().wait();
  }
  static void TearDownTestSuite() {
    pb_.reset();
    g_idle_add(
        [](gpointer) -> gboolean {
          gtk_main_quit();
          return G_SOURCE_REMOVE;
        },
        nullptr);
    gtk_.join();
    delete xvfb_;
  }
  // Lets the X server deliver the owner-change events of what just happened.
  static void settle() { std::this_thread::sleep_for(300ms); }

  static zd::testing::Xvfb* xvfb_;
  static std::thread gtk_;
  static std::shared_ptr<Pasteboard> pb_;
};
zd::testing::Xvfb* PasteboardTest::xvfb_ = nullptr;
std::thread PasteboardTest::gtk_;
std::shared_ptr<Pasteboard> PasteboardTest::pb_;

TEST_F(PasteboardTest, TextBothWaysAndOnlyOtherProgramsChangesCount) {
  auto& pb = *pb_;
  std::int64_t c0 = pb.change_count();
  xclip_in("", "from xclip");
  ASSERT_TRUE(eventually([&] { return pb.change_count() == c0 + 1; }));
  EXPECT_EQ(pb.read(), "from xclip");
  EXPECT_EQ(pb.read_image(), std::nullopt);

  pb.write("from the viewer \u00e9");
  settle();
  EXPECT_EQ(pb.change_count(), c0 + 1);  // its own write is not news
  EXPECT_EQ(xclip_out(""), "from the viewer \u00e9");
  EXPECT_EQ(xclip_out("-t UTF8_STRING"), "from the viewer \u00e9");
  pb.write("second");
  pb.write("third");
  settle();
  EXPECT_EQ(pb.change_count(), c0 + 1);
  EXPECT_EQ(xclip_out(""), "third");
  EXPECT_EQ(pb.read(), "third");

  xclip_in("", "copied again");
  settle();
  EXPECT_EQ(pb.change_count(), c0 + 2);  // one change, once
  EXPECT_EQ(pb.read(), "copied again");
}

TEST_F(PasteboardTest, ImageBothWaysWithTextAndOtherFormatsReadAsPng) {
  auto& pb = *pb_;
  GdkPixbuf* red = solid(0xdd2211ff);
  GdkPixbuf* blue = solid(0x1122ccff);
  Bytes red_png = encoded(red, "png"), blue_png = encoded(blue, "png"), blue_bmp = encoded(blue, "bmp");
  g_object_unref(red);
  g_object_unref(blue);
  ASSERT_FALSE(red_png.empty());
  ASSERT_FALSE(blue_bmp.empty());

  std::int64_t c0 = pb.change_count();
  pb.write_image(red_png, std::string("caption"));
  settle();
  EXPECT_EQ(pb.change_count(), c0);
  std::string served = xclip_out("-t image/png");
  EXPECT_EQ(Bytes(served.begin(), served.end()), red_png);  // as written, not re-encoded
  EXPECT_EQ(xclip_out("-t UTF8_STRING"), "caption");
  std::string bmp = xclip_out("-t image/bmp");  // another format, converted on request
  ASSERT_TRUE(bmp.starts_with("BM"));
  auto d = decode(Bytes(bmp.begin(), bmp.end()));
  EXPECT_EQ(d.w, 7);
  EXPECT_EQ(d.r, 0xdd);
  EXPECT_EQ(pb.read_image(), red_png);

  pb.write_image(red_png, std::nullopt);
  settle();
  EXPECT_EQ(xclip_out("-t UTF8_STRING"), "");  // no text offered
  EXPECT_EQ(pb.read(), std::nullopt);
  EXPECT_EQ(pb.change_count(), c0);

  xclip_in("-t image/png", std::string_view(reinterpret_cast<const char*>(blue_png.data()), blue_png.size()));
  ASSERT_TRUE(eventually([&] { return pb.change_count() == c0 + 1; }));
  EXPECT_EQ(pb.read_image(), blue_png);

  xclip_in("-t image/bmp", std::string_view(reinterpret_cast<const char*>(blue_bmp.data()), blue_bmp.size()));
  ASSERT_TRUE(eventually([&] { return pb.change_count() == c0 + 2; }));
  auto png = pb.read_image();
  ASSERT_TRUE(png);
  EXPECT_TRUE(is_png(std::string_view(reinterpret_cast<const char*>(png->data()), png->size())));
  d = decode(*png);
  EXPECT_EQ(d.w, 7);
  EXPECT_EQ(d.h, 5);
  EXPECT_EQ(d.r, 0x11);
  EXPECT_EQ(d.g, 0x22);
  EXPECT_EQ(d.b, 0xcc);
}

// What another program offers piece by piece (xclip does so from 1 MiB on, announcing no size) is
// read whole when it is within the limit, and said too long when it is not: one that comes back as
// nothing is neither sent nor said, and the other computer pastes what it held before.
TEST_F(PasteboardTest, WhatAnotherProgramOffersPieceByPieceIsReadWholeOrSaidTooLong) {
  struct Case {
    bool image;
    std::size_t size;
  } cases[] = {
      {true, 300'000},        // one property: read
      {true, 1u << 20},       // pieces from here on
      {true, 12u << 20},      // a screenshot's PNG
      {true, 30u << 20},
      {true, 42u << 20},      // a picture past the limit
      {false, 2u << 20},      // a text past the limit
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.image ? "picture of " : "text of ") + std::to_string(c.size) + " bytes");
    std::string data = c.image ? std::string("\x89PNG\r\n\x1a\n") : std::string();
    data.resize(c.size, 'x');
    xclip_in(c.image ? "-t image/png" : "", data);
    settle();
    if (c.image && c.size <= remote_proto::CLIP_IMAGE_LIMIT_BYTES) {
      auto picture = pb_->read_picture();
      EXPECT_TRUE(picture.png.has_value()) << "read as no picture, too large: " << picture.too_large;
      if (picture.png) {
        EXPECT_EQ(picture.png->size(), c.size);
      }
    } else if (c.image) {
      auto picture = pb_->read_picture();
      EXPECT_FALSE(picture.png.has_value());
      EXPECT_TRUE(picture.too_large) << "read as no picture, nothing to say";
    } else {
      auto text = pb_->read_text();
      EXPECT_FALSE(text.text.has_value());
      EXPECT_EQ(text.unread, Pasteboard::Unread::TooLong) << "read as no text, nothing to say";
    }
  }
}

// Another program's picture in a format other than PNG is decoded to be sent as PNG: one whose few
// bytes stand for more pixels than a screen has is not decoded at all.
TEST_F(PasteboardTest, APictureOfTooManyPixelsIsNotDecoded) {
  struct Case {
    int w, h;
    bool read;
  } cases[] = {{3840, 2160, true}, {6400, 6400, false}, {40'000, 1'001, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.w) + " x " + std::to_string(c.h));
    GdkPixbuf* flat = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, c.w, c.h);
    gdk_pixbuf_fill(flat, 0x3366aaff);
    Bytes jpeg = encoded(flat, "jpeg");
    g_object_unref(flat);
    ASSERT_FALSE(jpeg.empty());
    std::int64_t before = pb_->change_count();
    xclip_in("-t image/jpeg", std::string_view(reinterpret_cast<const char*>(jpeg.data()), jpeg.size()));
    ASSERT_TRUE(eventually([&] { return pb_->change_count() > before; }));
    auto png = pb_->read_image();
    EXPECT_EQ(png.has_value(), c.read);
    if (png) {
      EXPECT_EQ(decode(*png).w, c.w);
    }
  }
}

// The engine over the real clipboard: what the viewer puts there is on the desktop and does not
// come back; what another program copies reaches the viewer once, text or image.
TEST_F(PasteboardTest, EngineSharesTheDesktopClipboardWithoutEchoes) {
  testing::Harness h;
  h.pasteboard = nullptr;
  Desktop desk{h.screen, pb_, [] { return std::nullopt; }, h.timing};
  auto done = std::make_shared<std::promise<std::string>>();
  auto reason = done->get_future();
  asio::co_spawn(rt::executor(), run(h.session, h.channel, h.video, h.stop, true, std::move(desk)),
                 [done](std::exception_ptr, std::string r) { done->set_value(std::move(r)); });
  const std::size_t start = h.channel->wait_sent(4).size();
  ASSERT_EQ(start, 4u);

  h.channel->push(R"({"t":"clipboard","text":"from the viewer"})");
  ASSERT_TRUE(eventually([] { return xclip_out("") == "from the viewer"; }));
  settle();
  EXPECT_EQ(h.channel->sent_count(), start);

  xclip_in("", "copied on this computer");
  auto sent = h.channel->wait_sent(1, start);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0], R"({"t":"clipboard","text":"copied on this computer"})");

  // Text that cannot go whole is neither cut at its NUL nor passed over: nothing is sent, and the
  // person who copied it is told why.
  const std::pair<std::string, std::string_view> unsent[] = {
      {std::string("before\0after", 12), CLIPBOARD_NUL},
      {"caf\xe9", CLIPBOARD_NOT_UTF8},
  };
  std::size_t said = 0;
  for (const auto& [text, why] : unsent) {
    SCOPED_TRACE(why);
    xclip_in("", text);
    auto events = h.wait_events(++said);
    ASSERT_EQ(events.size(), said);
    auto* e = std::get_if<sink::ClipboardUnsent>(&events.back());
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->why, why);
  }
  settle();
  EXPECT_EQ(h.channel->sent_count(), start + 1);

  GdkPixbuf* green = solid(0x22cc33ff);
  Bytes png = encoded(green, "png");
  g_object_unref(green);
  xclip_in("-t image/png", std::string_view(reinterpret_cast<const char*>(png.data()), png.size()));
  sent = h.channel->wait_sent(1, start + 1);
  ASSERT_EQ(sent.size(), 1u);
  auto j = nlohmann::json::parse(sent[0]);
  EXPECT_EQ(j["t"], "clipimage");
  EXPECT_EQ(j["last"], true);
  EXPECT_EQ(j["text"], "");  // the image's owner offers no text
  EXPECT_EQ(b64_decode(j["data"].get<std::string>()), png);

  // An image from the viewer, with its text, lands on the desktop and stays there.
  auto parts = remote_proto::clip_image_parts(png);
  h.channel->push(
      nlohmann::json{{"t", "clipimage"}, {"data", parts[0].data}, {"last", true}, {"text", "green"}}.dump());
  ASSERT_TRUE(eventually([&] {
    std::string got = xclip_out("-t image/png");
    return Bytes(got.begin(), got.end()) == png;
  }));
  EXPECT_EQ(xclip_out("-t UTF8_STRING"), "green");
  settle();
  EXPECT_EQ(h.channel->sent_count(), start + 2);

  h.stop->store(true);
  EXPECT_EQ(reason.wait_for(5s), std::future_status::ready);
}

// Another program owns the clipboard and answers never, or with far more than a session takes:
// all in one property, or piece by piece under an honest or a false announced size. Each read
// gives up within a few seconds, takes nothing past the session's limit and leaves nothing behind.
// A picture announced past the limit is told apart from none, so the person who copied it can be
// told; one whose size shows only as it comes may run out of time first.
TEST_F(PasteboardTest, AnOwnerThatSendsTooMuchOrNothingIsNeitherReadWholeNorWaitedForLong) {
  constexpr std::size_t HUGE_OFFER = 100'000'000;
  struct Case {
    const char* mode;
    bool image;
    std::size_t most_taken;  // of the owner's bytes
    std::optional<bool> too_large = std::nullopt;  // for a picture
  } cases[] = {
      {"trickle", false, CLIPBOARD_TEXT_LIMIT_BYTES},
      {"trickle", true, remote_proto::CLIP_IMAGE_LIMIT_BYTES},
      {"incr", false, 0},
      {"incr", true, 0, true},
      {"whole", false, HUGE_OFFER},  // the owner cannot tell what was read of it
      {"whole", true, HUGE_OFFER},
      {"silent", false, 0},
      {"silent", true, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.mode) + (c.image ? " image" : " text"));
    zd::testing::HostileOwner owner(c.mode, HUGE_OFFER);
    settle();
    auto t0 = std::chrono::steady_clock::now();
    Pasteboard::Picture picture;
    bool none = true;
    if (c.image) {
      picture = pb_->read_picture();
      none = !picture.png.has_value();
    } else {
      none = !pb_->read().has_value();
    }
    auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_TRUE(none);
    if (c.too_large) {
      EXPECT_EQ(picture.too_large, *c.too_large);
    }
    EXPECT_LT(took, 4s);
    EXPECT_LE(owner.taken(), c.most_taken);
  }
  // Still a clipboard afterwards.
  xclip_in("", "after them");
  ASSERT_TRUE(eventually([&] { return pb_->read() == "after them"; }));
}

}  // namespace
}  // namespace zd::remote_host
