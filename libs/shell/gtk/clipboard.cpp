#include "shell/gtk/clipboard.h"

#include <chrono>
#include <future>

#include <gdk/gdkx.h>

#include "platform/x_selection.h"
#include "shell/gtk/impl.h"

namespace zd::shell::gtk {

namespace {
// A read waits this long for the selection's owner, whatever it sends meanwhile.
constexpr auto READ_TIMEOUT = std::chrono::seconds(3);
// Through GTK (a Wayland display), a read waits this long for the main loop and the owner.
constexpr auto GTK_READ_TIMEOUT = std::chrono::seconds(5);

GdkAtom atom(platform::Selection which) {
  return which == platform::Selection::Primary ? GDK_SELECTION_PRIMARY : GDK_SELECTION_CLIPBOARD;
}

platform::ReadText gtk_read(platform::Selection which, std::size_t max_bytes) {
  gchar* t = gtk_clipboard_wait_for_text(gtk_clipboard_get(atom(which)));
  if (!t) return {};
  std::string s(t);
  g_free(t);
  if (s.size() > max_bytes) return {std::nullopt, true};
  return {std::move(s), false};
}

class DesktopClipboard final : public platform::Clipboard {
 public:
  DesktopClipboard() {
    GdkDisplay* d = gdk_display_get_default();
    wayland_ = d && !GDK_IS_X11_DISPLAY(d);
  }

  void write_text(const std::string& text, platform::Selection which) override {
    auto set = [text, which] {
      GtkClipboard* cb = gtk_clipboard_get(atom(which));
      gtk_clipboard_set_text(cb, text.data(), static_cast<gint>(text.size()));
      if (which == platform::Selection::Clipboard) gtk_clipboard_store(cb);  // a clipboard manager keeps it after we exit
    };
    if (on_main_thread())
      set();
    else
      post_to_main(set);
  }

  // GTK reads whatever the selection's owner sends, for as long as it keeps sending, and waits up
  // to 30 s per text format for one that never answers; the bounded X reader does neither. GTK
  // still reads a Wayland display's selections, and one of this process on the main thread: the
  // main loop that would answer the X reader is the one waiting.
  platform::ReadText read_text(platform::Selection which, std::size_t max_bytes) override {
    if (on_main_thread() && (wayland_ || gdk_selection_owner_get(atom(which)))) return gtk_read(which, max_bytes);
    if (wayland_) {
      auto done = std::make_shared<std::promise<platform::ReadText>>();
      auto answer = done->get_future();
      post_to_main([done, which, max_bytes] { done->set_value(gtk_read(which, max_bytes)); });
      if (answer.wait_for(GTK_READ_TIMEOUT) != std::future_status::ready) return {};
      return answer.get();
    }
    namespace xsel = platform::xsel;
    auto got = xsel::read_text(which == platform::Selection::Primary ? "PRIMARY" : "CLIPBOARD", max_bytes, READ_TIMEOUT);
    if (got.outcome == xsel::Outcome::TooBig) return {std::nullopt, true};
    if (got.outcome != xsel::Outcome::Ok) return {};
    return {std::move(got.data), false};
  }

 private:
  bool wayland_ = false;
};
}  // namespace

std::shared_ptr<platform::Clipboard> gtk_clipboard() { return std::make_shared<DesktopClipboard>(); }

}  // namespace zd::shell::gtk
