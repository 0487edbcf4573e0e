// What a viewer window needs of this computer beside its peer: the clipboard text, files coming in
// (into Downloads, a hidden partial file first) and going out (only files the user picked or
// dropped in that window), and showing a received file in the file manager.
#include <fcntl.h>
#include <gio/gio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <limits>
#include <cstring>
#include <filesystem>

#include "app/remote/hosting.h"
#include "app/remote/remote.h"
#include "app/remote/session_commands.h"
#include "app/remote/viewer.h"
#include "app/remote/viewer_local.h"
#include "base/base64.h"
#include "base/unicode.h"
#include "remote-host/desktop.h"
#include "remote-host/engine.h"
#include "remote-proto/control.h"
#include "platform/clipboard.h"
#include "platform/opener.h"

namespace zd::commands {

namespace fs = std::filesystem;
using remote::ViewerState;
using remote_proto::Incoming;

namespace {

using remote_host::CLIPBOARD_TEXT_LIMIT_BYTES;
using remote_host::CLIPBOARD_NOT_UTF8;
using remote_host::CLIPBOARD_NUL;
using remote_host::CLIPBOARD_TOO_LONG;
constexpr std::size_t FILES_IN_AT_ONCE = 8;
constexpr std::size_t READ_PIECE_BYTES = 32'768;
// The file manager gets this long to answer before the folder is opened instead.
constexpr int SHOW_ITEMS_TIMEOUT_MS = 2000;

constexpr std::string_view NOT_A_SCREEN = "not a remote screen";
constexpr std::string_view NOT_RECEIVING = "only a viewer window receives files";
constexpr std::string_view NOT_ARRIVING = "that file is not arriving";

std::shared_ptr<RemoteState> rstate(Ctx& ctx) { return ctx.app->state().get<RemoteState>(); }

std::string errno_text(int e) { return std::strerror(e); }

std::expected<fs::path, std::string> downloads() {
  auto d = remote_proto::files::downloads();
  if (!d) return std::unexpected(std::string("no Downloads folder"));
  return *d;
}

// A file the user chose, as the page will name it: its canonical path, name and size.
std::optional<OJson> picked(const std::string& path) {
  std::error_code ec;
  fs::path canon = fs::canonical(path, ec);
  if (ec) return std::nullopt;
  struct stat st {};
  if (::stat(canon.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  OJson f = OJson::object();
  // Paths need not be UTF-8: the page holds them escaped and names them back the same way; the
  // name is only shown and sent on as text.
  f["path"] = unicode::escape_raw(canon.string());
  f["name"] = unicode::lossy(canon.filename().string());
  f["size"] = static_cast<std::uint64_t>(st.st_size);
  return f;
}

}  // namespace

// The read waits for the program that holds the clipboard, so it runs on the blocking pool: never on
// the main thread, whose loop answers when that program is this one.
rt::Task<Result> remote_clipboard_read(Ctx ctx, Args) {
  if (!remote::is_viewer(ctx.window)) co_return std::unexpected(std::string(NOT_A_SCREEN));
  auto read = [] { return platform::clipboard().read_text(platform::Selection::Clipboard, CLIPBOARD_TEXT_LIMIT_BYTES); };
  auto got = co_await rt::blocking(std::move(read));
  // Sent whole or said, never cut nor passed over as no text: the other computer would paste what
  // it held before.
  using platform::Unread;
  Unread why = got.unread;
  if (why == Unread::Nothing && got.text) {
    if (!unicode::valid_utf8(*got.text))
      why = Unread::NotUtf8;
    else if (got.text->find('\0') != std::string::npos)
      why = Unread::Nul;
  }
  switch (why) {
    case Unread::TooLong: co_return std::unexpected(std::string(CLIPBOARD_TOO_LONG));
    case Unread::NotUtf8: co_return std::unexpected(std::string(CLIPBOARD_NOT_UTF8));
    case Unread::Nul: co_return std::unexpected(std::string(CLIPBOARD_NUL));
    case Unread::Nothing: break;
  }
  co_return OJson(got.text.value_or(""));
}

Result remote_clipboard_write(Ctx& ctx, const Args& a) {
  if (!remote::is_viewer(ctx.window)) return std::unexpected(std::string(NOT_A_SCREEN));
  std::string text = a.text("text");
  if (text.size() <= CLIPBOARD_TEXT_LIMIT_BYTES) {
    platform::clipboard().write_text(text);
    // A text alone now, whenever its change is counted: no window's computer holds its picture.
    if (auto rs = rstate(ctx)) rs->viewer.image_counts.with([](auto& m) { m.clear(); });
  }
  return OJson(nullptr);
}

// A viewer window's files: picked in its dialog or dropped on it, and remembered as the only ones it
// may read. Other windows get the hosted session's plain listing.

// The clipboard's picture for the page, in parts, once per change and window: no parts while that
// window's computer holds it already, null without one. The desktop clipboard's calls hop to the
// main thread, so they run on the blocking pool.
rt::Task<Result> remote_clipboard_image(Ctx ctx, Args) {
  if (!remote::is_viewer(ctx.window)) co_return std::unexpected(std::string(NOT_A_SCREEN));
  auto pb = remote::shared_desktop_clipboard();
  auto rs = rstate(ctx);
  if (!pb || !rs) co_return OJson(nullptr);
  auto read = [pb, rs, label = ctx.window]() -> std::optional<std::vector<std::string>> {
    const std::pair now{pb->change_count(), remote::desktop_clipboard_writes()};
    const bool held = rs->viewer.image_counts.with([&](auto& m) {
      auto it = m.find(label);
      return it != m.end() && it->second == now;
    });
    if (held) return std::vector<std::string>{};
    auto png = pb->read_image();
    if (!png || png->size() > remote_proto::CLIP_IMAGE_LIMIT_BYTES) return std::nullopt;
    rs->viewer.image_counts.with([&](auto& m) { m[label] = now; });
    std::vector<std::string> parts;
    for (auto& p : remote_proto::clip_image_parts(*png)) parts.push_back(std::move(p.data));
    return parts;
  };
  auto parts = co_await rt::blocking(std::move(read));
  if (!parts) co_return OJson(nullptr);
  OJson out = OJson::array();
  for (auto& p : *parts) out.push_back(std::move(p));
  co_return out;
}

rt::Task<Result> remote_clipboard_write_image(Ctx ctx, Args a) {
  if (!remote::is_viewer(ctx.window)) co_return std::unexpected(std::string(NOT_A_SCREEN));
  std::vector<std::string> parts = a.texts("parts");
  remote_proto::ClipImageIn in;
  std::optional<Bytes> png;
  for (std::size_t i = 0; i < parts.size(); ++i) png = in.push(parts[i], i + 1 == parts.size());
  if (parts.empty() || !png) co_return std::unexpected(std::string("the image did not arrive whole"));
  auto pb = remote::shared_desktop_clipboard();
  auto rs = rstate(ctx);
  if (!pb || !rs) co_return OJson(nullptr);
  std::string text = a.text("text");
  std::optional<std::string> with_text;
  if (text.size() <= CLIPBOARD_TEXT_LIMIT_BYTES) with_text = std::move(text);
  auto write = [pb, rs, label = ctx.window, image = std::move(*png), with_text] {
    pb->write_image(image, with_text);
    const std::pair now{pb->change_count(), remote::desktop_clipboard_writes()};
    // Only this window's computer holds it now.
    rs->viewer.image_counts.with([&](auto& m) {
      m.clear();
      m[label] = now;
    });
  };
  co_await rt::blocking(std::move(write));
  co_return OJson(nullptr);
}

rt::Task<Result> remote_pick_files(Ctx ctx, Args a) {
  if (!remote::is_viewer(ctx.window)) {
    auto listed = co_await remote::remote_pick_files(std::move(ctx), std::move(a));
    co_return listed;
  }
  auto rs = rstate(ctx);
  if (!rs) co_return OJson::array();
  std::vector<std::string> chosen;
  if (auto given = a.opt_texts("paths")) {
    // A page may name any path; only those the user really dropped on this window count.
    for (auto& p : *given)
      if (std::string path = unicode::unescape_raw(p); ctx.app->was_dropped(ctx.window, path)) chosen.push_back(path);
  } else {
    rt::OneShot<std::vector<std::string>> answer;
    shell::FileDialog d;
    d.mode = shell::FileDialog::Mode::OpenMany;
    d.title = "Send files";
    d.window = ctx.window;
    shell::App* app = ctx.app;
    rt::post_main([app, d, answer] { app->pick_files(d, [answer](std::vector<std::string> paths) { answer.send(std::move(paths)); }); });
    auto got = co_await answer.wait(std::chrono::hours(24));
    if (got) chosen = std::move(*got);
  }
  OJson out = OJson::array();
  std::vector<std::string> offered;
  for (auto& p : chosen)
    if (auto f = picked(p)) {
      offered.push_back(unicode::unescape_raw((*f)["path"].get<std::string>()));
      out.push_back(std::move(*f));
    }
  rs->viewer.offered.with([&](auto& m) {
    auto& set = m[ctx.window];
    set.insert(offered.begin(), offered.end());
  });
  co_return out;
}

Result remote_file_read(Ctx& ctx, const Args& a) {
  if (!remote::is_viewer(ctx.window)) return std::unexpected(std::string("only a viewer window sends files"));
  auto rs = rstate(ctx);
  std::string path = unicode::unescape_raw(a.text("path"));
  bool offered = rs && rs->viewer.offered.with([&](auto& m) {
    auto it = m.find(ctx.window);
    return it != m.end() && it->second.contains(path);
  });
  if (!offered) return std::unexpected(std::string("that file was not chosen in this window"));
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::unexpected(errno_text(errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    int e = errno;
    ::close(fd);
    return std::unexpected(errno_text(e));
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::unexpected(std::string("not a file"));
  }
  Bytes buf(READ_PIECE_BYTES);
  std::size_t got = 0;
  auto offset = static_cast<off_t>(a.u64("offset"));
  while (got < buf.size()) {
    ssize_t n = ::pread(fd, buf.data() + got, buf.size() - got, offset + static_cast<off_t>(got));
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return std::unexpected(errno_text(e));
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  buf.resize(got);
  return OJson(b64_encode(buf));
}

Result remote_file_begin(Ctx& ctx, const Args& a) {
  if (!remote::is_viewer(ctx.window)) return std::unexpected(std::string(NOT_RECEIVING));
  auto rs = rstate(ctx);
  if (!rs) return std::unexpected(std::string(NOT_RECEIVING));
  auto folder = downloads();
  if (!folder) return std::unexpected(folder.error());
  auto in = Incoming::start(*folder, a.text("name"), a.u64("size"));
  if (!in) return std::unexpected(in.error());
  std::uint32_t id = a.u32("id");
  std::optional<Incoming> dropped;
  bool full = rs->viewer.incoming.with([&](auto& m) {
    std::size_t n = 0;
    for (auto& [key, f] : m)
      if (key.first == ctx.window && key.second != id) ++n;
    if (n >= FILES_IN_AT_ONCE) return true;
    auto key = std::make_pair(ctx.window, id);
    if (auto it = m.find(key); it != m.end()) {
      dropped.emplace(std::move(it->second));
      m.erase(it);
    }
    m.emplace(key, std::move(*in));
    return false;
  });
  if (dropped) std::move(*dropped).cancel();
  if (full) {
    std::move(*in).cancel();
    return std::unexpected(std::string("too many files at once"));
  }
  return OJson(nullptr);
}

Result remote_file_chunk(Ctx& ctx, const Args& a) {
  if (!remote::is_viewer(ctx.window)) return std::unexpected(std::string(NOT_RECEIVING));
  auto rs = rstate(ctx);
  if (!rs) return std::unexpected(std::string(NOT_ARRIVING));
  auto data = b64_decode(a.text("data"));
  if (!data) return std::unexpected(std::string("a damaged piece"));
  std::optional<Incoming> failed;
  auto r = rs->viewer.incoming.with([&](auto& m) -> std::expected<std::uint64_t, std::string> {
    auto it = m.find(std::make_pair(ctx.window, a.u32("id")));
    if (it == m.end()) return std::unexpected(std::string(NOT_ARRIVING));
    auto w = it->second.write(*data);
    if (!w) {
      failed.emplace(std::move(it->second));
      m.erase(it);
    }
    return w;
  });
  if (failed) std::move(*failed).cancel();
  if (!r) return std::unexpected(r.error());
  return OJson(*r);
}

namespace {

// Takes the window's incoming file out of the table, so that only one caller finishes or cancels it.
std::optional<Incoming> take_incoming(RemoteState& rs, const std::string& window, std::uint32_t id) {
  return rs.viewer.incoming.with([&](auto& m) -> std::optional<Incoming> {
    auto it = m.find(std::make_pair(window, id));
    if (it == m.end()) return std::nullopt;
    Incoming f = std::move(it->second);
    m.erase(it);
    return f;
  });
}

}  // namespace

Result remote_file_done(Ctx& ctx, const Args& a) {
  if (!remote::is_viewer(ctx.window)) return std::unexpected(std::string(NOT_RECEIVING));
  auto rs = rstate(ctx);
  if (!rs) return std::unexpected(std::string(NOT_ARRIVING));
  auto taken = take_incoming(*rs, ctx.window, a.u32("id"));
  if (!taken) return std::unexpected(std::string(NOT_ARRIVING));
  auto path = std::move(*taken).finish();
  if (!path) return std::unexpected(path.error());
  gchar* valid = g_utf8_make_valid(path->c_str(), -1);
  OJson out(std::string(valid ? valid : ""));
  g_free(valid);
  return out;
}

Result remote_file_cancel(Ctx& ctx, const Args& a) {
  if (!remote::is_viewer(ctx.window)) return std::unexpected(std::string(NOT_RECEIVING));
  auto rs = rstate(ctx);
  if (!rs) return std::unexpected(std::string(NOT_ARRIVING));
  auto taken = take_incoming(*rs, ctx.window, a.u32("id"));
  if (taken) std::move(*taken).cancel();
  return OJson(nullptr);
}

// The file manager shows the file selected (org.freedesktop.FileManager1 ShowItems); without one
// on the session bus, the folder is opened with the system opener.
rt::Task<Result> remote_file_reveal(Ctx, Args a) {
  std::error_code ec;
  fs::path canon = fs::canonical(a.text("path"), ec);
  if (ec) co_return std::unexpected(ec.message());
  auto d = remote_proto::files::downloads();
  fs::path dl = d ? fs::canonical(*d, ec) : fs::path();
  if (!d || ec) co_return std::unexpected(std::string("no Downloads folder"));
  auto rel = canon.lexically_relative(dl);
  if (rel.empty() || *rel.begin() == "..") co_return std::unexpected(std::string("only received files are shown"));
  auto show = [canon] {
    gchar* uri = g_filename_to_uri(canon.c_str(), nullptr, nullptr);
    if (!uri) return false;
    GError* err = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
    bool ok = false;
    if (bus) {
      const gchar* uris[] = {uri, nullptr};
      GVariant* r = g_dbus_connection_call_sync(bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                                                "org.freedesktop.FileManager1", "ShowItems",
                                                g_variant_new("(^ass)", uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE,
                                                SHOW_ITEMS_TIMEOUT_MS, nullptr, &err);
      ok = r != nullptr;
      if (r) g_variant_unref(r);
      g_object_unref(bus);
    }
    if (err) g_error_free(err);
    g_free(uri);
    return ok;
  };
  bool shown = co_await rt::blocking(std::move(show));
  if (shown) co_return OJson(nullptr);
  auto opened = platform::spawn_detached(platform::system_open_argv(canon.parent_path().string(), false));
  if (!opened) co_return std::unexpected(opened.error());
  co_return OJson(nullptr);
}

}  // namespace zd::commands
