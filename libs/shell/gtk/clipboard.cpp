#include "shell/gtk/clipboard.h"

#include <chrono>
#include <future>

#include "platform/x_selection.h"
#include "shell/gtk/impl.h"

namespace zd::shell::gtk {

namespace {
// A read waits this long for the selection's owner, whatever it sends meanwhile.
constexpr auto READ_TIMEOUT = std::chrono::seconds(3);

GdkAtom atom(platform::Selection which) {
  return which == platform::Selection::Primary ? GDK_SELECTION_PRIMARY : GDK_SELECTION_CLIPBOARD;
}

class DesktopClipboard final : public platform::Clipboard {
 public:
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
  // to 30 s per text format for one that never answers; the bounded reader does neither. Only a
  // selection of this process, read on the main thread, has to come from GTK: the main loop that
  // would answer the reader is the one waiting.
  platform::ReadText read_text(platform::Selection which, std::size_t max_bytes) override {
    if (on_main_thread() && gdk_selection_owner_get(atom(which))) {
      gchar* t = gtk_clipboard_wait_for_text(gtk_clipboard_get(atom(which)));
      if (!t) return {};
      std::string s(t);
      g_free(t);
      if (s.size() > max_bytes) return {std::nullopt, true};
      return {std::move(s), false};
    }
    namespace xsel = platform::xsel;
    auto got = xsel::read_text(which == platform::Selection::Primary ? "PRIMARY" : "CLIPBOARD", max_bytes, READ_TIMEOUT);
    if (got.outcome == xsel::Outcome::TooBig) return {std::nullopt, true};
    if (got.outcome != xsel::Outcome::Ok) return {};
    return {std::move(got.data), false};
  }
};
}  // namespace

std::shared_ptr<platform::Clipboard> gtk_clipboard() { return std::make_shared<DesktopClipboard>(); }

}  // namespace zd::shell::gtk
