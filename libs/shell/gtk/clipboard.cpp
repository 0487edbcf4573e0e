#include "shell/gtk/clipboard.h"

#include <chrono>
#include <future>

#include <gdk/gdkx.h>

#include "base/unicode.h"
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

// Whole or not at all, as the X reader does: NULs that only end the text are a terminator.
platform::ReadText whole(std::string s, std::size_t max_bytes) {
  while (!s.empty() && s.back() == '\0') s.pop_back();
  if (s.size() > max_bytes) return {std::nullopt, platform::Unread::TooLong};
  if (s.find('\0') != std::string::npos) return {std::nullopt, platform::Unread::Nul};
  if (!unicode::valid_utf8(s)) return {std::nullopt, platform::Unread::NotUtf8};
  return {std::move(s), platform::Unread::Nothing};
}

platform::ReadText gtk_read(platform::Selection which, std::size_t max_bytes) {
  GtkClipboard* cb = gtk_clipboard_get(atom(which));
  // The bytes as the owner sent them first: GTK's text read ends at a NUL and gives up on bytes that
  // are not UTF-8, and either would pass for another text or for none.
  if (GtkSelectionData* d = gtk_clipboard_wait_for_contents(cb, gdk_atom_intern_static_string("UTF8_STRING"))) {
    const guchar* p = gtk_selection_data_get_data(d);
    const gint n = gtk_selection_data_get_length(d);
    std::optional<std::string> raw;
    if (p && n >= 0) raw.emplace(reinterpret_cast<const char*>(p), static_cast<std::size_t>(n));
    gtk_selection_data_free(d);
    if (raw) return whole(std::move(*raw), max_bytes);
  }
  gchar* t = gtk_clipboard_wait_for_text(cb);
  if (!t) return {};
  std::string s(t);
  g_free(t);
  return whole(std::move(s), max_bytes);
}

platform::ReadText from_x(platform::xsel::Got got) {
  using platform::xsel::Outcome;
  using platform::Unread;
  switch (got.outcome) {
    case Outcome::Ok: return {std::move(got.data), Unread::Nothing};
    case Outcome::TooBig: return {std::nullopt, Unread::TooLong};
    case Outcome::NotUtf8: return {std::nullopt, Unread::NotUtf8};
    case Outcome::Nul: return {std::nullopt, Unread::Nul};
    default: return {};
  }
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
    return from_x(std::move(got));
  }

 private:
  bool wayland_ = false;
};
}  // namespace

std::shared_ptr<platform::Clipboard> gtk_clipboard() { return std::make_shared<DesktopClipboard>(); }

}  // namespace zd::shell::gtk
