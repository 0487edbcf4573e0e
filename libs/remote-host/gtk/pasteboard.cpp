// GTK owns the CLIPBOARD selection on the main thread; writes hop there and wait for it. Reads do
// not: they go through a connection of their own with the session's limits and a deadline, since
// GTK reads whatever another program offers, as long as it keeps sending. The change count comes
// from XFixes owner-change events seen by a GDK event filter: each owner change by another client
// counts, an owner change this pasteboard caused itself (noted as pending before GTK takes the
// selection) does not.
#include "remote-host/gtk/pasteboard.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>

#include "platform/x_selection.h"
#include "remote-host/engine.h"
#include "remote-proto/control.h"

namespace zd::remote_host {
namespace {

// A write waits this long for the main loop before it gives up.
constexpr auto MAIN_THREAD_TIMEOUT = std::chrono::seconds(5);
// A read waits this long for the selection's owner, whatever it sends meanwhile.
constexpr auto READ_TIMEOUT = std::chrono::seconds(3);
namespace xsel = platform::xsel;
constexpr guint INFO_TEXT = 1;
constexpr guint INFO_IMAGE = 2;

struct GObjectFree {
  void operator()(gpointer p) const { g_object_unref(p); }
};
template <class T>
using GPtr = std::unique_ptr<T, GObjectFree>;

// Main-thread state: the count, and the owner window and pending writes of our own.
struct Watch {
  std::atomic<std::int64_t> count{0};
  Display* dpy = nullptr;
  Atom clipboard = None;
  Window window = None;  // an unmapped window of ours the events are asked for on
  int event_base = 0;
  Window own = None;
  int pending_own = 0;
};

GdkFilterReturn on_xevent(GdkXEvent* xev, GdkEvent*, gpointer data) {
  auto* w = static_cast<Watch*>(data);
  auto* ev = static_cast<XEvent*>(xev);
  if (ev->type != w->event_base + XFixesSelectionNotify) return GDK_FILTER_CONTINUE;
  auto* sel = reinterpret_cast<XFixesSelectionNotifyEvent*>(ev);
  // GDK asks for the same events on windows of its own; only those for ours count.
  if (sel->window != w->window) return GDK_FILTER_CONTINUE;
  if (sel->selection != w->clipboard) return GDK_FILTER_REMOVE;
  if (sel->subtype == XFixesSetSelectionOwnerNotify && sel->owner != None && sel->owner == w->own &&
      w->pending_own > 0) {
    --w->pending_own;
  } else {
    w->count.fetch_add(1);
  }
  return GDK_FILTER_REMOVE;  // GDK knows nothing of the window and must not see its events
}

// What an image written by the engine serves: PNG as it came, other formats and text on request.
struct Offer {
  Bytes png;
  std::optional<std::string> text;
  GPtr<GdkPixbuf> pixbuf;  // decoded on the first request for another format
};

// Larger pictures are not decoded: a few bytes of a flat image can stand for gigabytes of pixels.
constexpr std::int64_t DECODE_MAX_PIXELS = 40'000'000;

void refuse_huge(GdkPixbufLoader* loader, gint width, gint height, gpointer) {
  // A size of zero tells the format's reader to stop before it allocates anything.
  if (std::int64_t{width} * height > DECODE_MAX_PIXELS) gdk_pixbuf_loader_set_size(loader, 0, 0);
}

GdkPixbuf* decode(const Bytes& data, const char* mime) {
  GPtr<GdkPixbufLoader> loader(gdk_pixbuf_loader_new_with_mime_type(mime, nullptr));
  if (!loader) return nullptr;
  g_signal_connect(loader.get(), "size-prepared", G_CALLBACK(refuse_huge), nullptr);
  const bool read = gdk_pixbuf_loader_write(loader.get(), data.data(), data.size(), nullptr);
  if (!gdk_pixbuf_loader_close(loader.get(), nullptr) || !read) return nullptr;
  GdkPixbuf* pb = gdk_pixbuf_loader_get_pixbuf(loader.get());
  return pb ? GDK_PIXBUF(g_object_ref(pb)) : nullptr;
}

void offer_get(GtkClipboard*, GtkSelectionData* sd, guint info, gpointer data) {
  auto* o = static_cast<Offer*>(data);
  if (info == INFO_TEXT) {
    if (o->text) gtk_selection_data_set_text(sd, o->text->data(), static_cast<gint>(o->text->size()));
    return;
  }
  GdkAtom target = gtk_selection_data_get_target(sd);
  if (target == gdk_atom_intern_static_string("image/png")) {
    gtk_selection_data_set(sd, target, 8, o->png.data(), static_cast<gint>(o->png.size()));
    return;
  }
  if (!o->pixbuf) o->pixbuf.reset(decode(o->png, "image/png"));
  if (o->pixbuf) gtk_selection_data_set_pixbuf(sd, o->pixbuf.get());
}

void offer_clear(GtkClipboard*, gpointer data) { delete static_cast<Offer*>(data); }

// Whether gdk-pixbuf reads images of this media type.
bool pixbuf_reads(std::string_view mime) {
  GSList* formats = gdk_pixbuf_get_formats();
  bool found = false;
  for (GSList* f = formats; f && !found; f = f->next) {
    gchar** types = gdk_pixbuf_format_get_mime_types(static_cast<GdkPixbufFormat*>(f->data));
    for (gchar** t = types; t && *t && !found; ++t) found = mime == *t;
    g_strfreev(types);
  }
  g_slist_free(formats);
  return found;
}

std::optional<Bytes> as_png(const std::string& mime, const Bytes& data) {
  GPtr<GdkPixbuf> pb(decode(data, mime.c_str()));
  if (!pb) return std::nullopt;
  gchar* buf = nullptr;
  gsize len = 0;
  if (!gdk_pixbuf_save_to_buffer(pb.get(), &buf, &len, "png", nullptr, nullptr)) return std::nullopt;
  Bytes out(reinterpret_cast<std::uint8_t*>(buf), reinterpret_cast<std::uint8_t*>(buf) + len);
  g_free(buf);
  return out;
}

class GtkPasteboard final : public Pasteboard {
 public:
  GtkPasteboard() : main_(std::this_thread::get_id()), watch_(std::make_unique<Watch>()) {
    GdkDisplay* gd = gdk_display_get_default();
    if (!gd || !GDK_IS_X11_DISPLAY(gd)) return;
    Display* dpy = gdk_x11_display_get_xdisplay(gd);
    int error_base = 0;
    if (!XFixesQueryExtension(dpy, &watch_->event_base, &error_base)) return;
    watch_->dpy = dpy;
    watch_->clipboard = XInternAtom(dpy, "CLIPBOARD", False);
    XSetWindowAttributes none{};
    watch_->window =
        XCreateWindow(dpy, DefaultRootWindow(dpy), 0, 0, 1, 1, 0, 0, InputOnly, CopyFromParent, 0, &none);
    XFixesSelectSelectionInput(dpy, watch_->window, watch_->clipboard,
                               XFixesSetSelectionOwnerNotifyMask | XFixesSelectionWindowDestroyNotifyMask |
                                   XFixesSelectionClientCloseNotifyMask);
    gdk_window_add_filter(nullptr, on_xevent, watch_.get());
  }
  ~GtkPasteboard() override {
    // The filter refers to the watch, which only the main thread may let go of.
    if (!watch_->dpy) return;
    Watch* w = watch_.release();
    auto drop = [w] {
      gdk_window_remove_filter(nullptr, on_xevent, w);
      XDestroyWindow(w->dpy, w->window);
      delete w;
    };
    if (std::this_thread::get_id() == main_)
      drop();
    else
      rt::post_main(drop);
  }

  std::optional<std::string> read() override { return read_text().text; }
  Text read_text() override {
    if (!watch_->dpy) return {};
    auto got = xsel::read_text("CLIPBOARD", CLIPBOARD_TEXT_LIMIT_BYTES, READ_TIMEOUT);
    switch (got.outcome) {
      case xsel::Outcome::Ok: return {std::move(got.data), Unread::Nothing};
      case xsel::Outcome::TooBig: return {std::nullopt, Unread::TooLong};
      case xsel::Outcome::NotUtf8: return {std::nullopt, Unread::NotUtf8};
      case xsel::Outcome::Nul: return {std::nullopt, Unread::Nul};
      default: return {};
    }
  }

  void write(const std::string& text) override {
    if (!watch_->dpy) return;
    Watch* w = watch_.get();
    on_main([w, &text] {
      GtkClipboard* cb = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
      ++w->pending_own;
      gtk_clipboard_set_text(cb, text.data(), static_cast<gint>(text.size()));
      note_owner(*w);
      return true;
    });
  }

  std::optional<Bytes> read_image() override { return read_picture().png; }
  Picture read_picture() override {
    if (!watch_->dpy) return {};
    auto reader = xsel::Reader::open("CLIPBOARD");
    if (!reader) return {};
    const auto deadline = std::chrono::steady_clock::now() + READ_TIMEOUT;
    // Only what the owner lists, and only data it labels so: some owners answer any target with
    // their text.
    auto targets = reader->targets(deadline);
    if (!targets) return {};
    auto listed = [&](std::string_view t) { return std::find(targets->begin(), targets->end(), t) != targets->end(); };
    bool too_large = false;
    auto take = [&](std::string_view t) -> std::optional<Bytes> {
      auto got = reader->read(t, remote_proto::CLIP_IMAGE_LIMIT_BYTES, deadline);
      too_large = too_large || got.outcome == xsel::Outcome::TooBig;
      if (got.outcome != xsel::Outcome::Ok || !got.as_asked || got.data.empty()) return std::nullopt;
      return Bytes(got.data.begin(), got.data.end());
    };
    if (listed("image/png"))
      if (auto png = take("image/png")) return {std::move(png), false};
    // Any other image format the owner offers, through gdk-pixbuf.
    for (const std::string& t : *targets) {
      if (t == "image/png" || !pixbuf_reads(t)) continue;
      auto data = take(t);
      if (!data) return {std::nullopt, too_large};
      auto png = as_png(t, *data);
      if (png && png->size() > remote_proto::CLIP_IMAGE_LIMIT_BYTES) return {std::nullopt, true};
      return {std::move(png), false};
    }
    return {std::nullopt, too_large};
  }

  void write_image(const Bytes& png, const std::optional<std::string>& text) override {
    if (!watch_->dpy) return;
    Watch* w = watch_.get();
    on_main([w, &png, &text] {
      GtkTargetList* list = gtk_target_list_new(nullptr, 0);
      gtk_target_list_add(list, gdk_atom_intern_static_string("image/png"), 0, INFO_IMAGE);
      gtk_target_list_add_image_targets(list, INFO_IMAGE, TRUE);
      if (text) gtk_target_list_add_text_targets(list, INFO_TEXT);
      gint n = 0;
      GtkTargetEntry* targets = gtk_target_table_new_from_list(list, &n);
      gtk_target_list_unref(list);
      auto* offer = new Offer{png, text, nullptr};
      ++w->pending_own;
      if (!gtk_clipboard_set_with_data(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), targets,
                                       static_cast<guint>(n), offer_get, offer_clear, offer)) {
        --w->pending_own;
        delete offer;
      } else {
        note_owner(*w);
      }
      gtk_target_table_free(targets, n);
      return true;
    });
  }

  // Own writes never change it, so it needs no trip to the main thread.
  std::int64_t change_count() override { return watch_->count.load(); }

 private:
  // The window GTK owns the selection with; its own owner-change events are the writes' echoes.
  static void note_owner(Watch& w) { w.own = XGetSelectionOwner(w.dpy, w.clipboard); }

  // Runs fn on the main thread and answers its result, or none when the main loop did not start it
  // in time. Once started it is waited for, since it reads the caller's arguments.
  template <class F>
  auto on_main(F fn) -> std::optional<decltype(fn())> {
    using R = decltype(fn());
    if (std::this_thread::get_id() == main_) return fn();
    struct Call {
      std::mutex m;
      bool abandoned = false;
      std::promise<R> done;
    };
    auto call = std::make_shared<Call>();
    auto answer = call->done.get_future();
    rt::post_main([call, fn]() mutable {
      std::lock_guard l(call->m);
      if (!call->abandoned) call->done.set_value(fn());
    });
    if (answer.wait_for(MAIN_THREAD_TIMEOUT) != std::future_status::ready) {
      std::lock_guard l(call->m);
      call->abandoned = true;
      if (answer.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready) return std::nullopt;
    }
    return answer.get();
  }

  std::thread::id main_;
  std::unique_ptr<Watch> watch_;
};

}  // namespace

std::shared_ptr<Pasteboard> gtk_pasteboard() { return std::make_shared<GtkPasteboard>(); }

}  // namespace zd::remote_host
