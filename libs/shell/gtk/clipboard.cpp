#include "shell/gtk/clipboard.h"

#include <chrono>
#include <future>

#include "shell/gtk/impl.h"

namespace zd::shell::gtk {

namespace {
// A read waits this long for the main loop and the clipboard's owner before giving up.
constexpr auto READ_TIMEOUT = std::chrono::seconds(5);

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

  std::optional<std::string> read_text(platform::Selection which) override {
    auto read = [which]() -> std::optional<std::string> {
      gchar* t = gtk_clipboard_wait_for_text(gtk_clipboard_get(atom(which)));
      if (!t) return std::nullopt;
      std::string s(t);
      g_free(t);
      return s;
    };
    if (on_main_thread()) return read();
    auto done = std::make_shared<std::promise<std::optional<std::string>>>();
    auto answer = done->get_future();
    post_to_main([done, read] { done->set_value(read()); });
    if (answer.wait_for(READ_TIMEOUT) != std::future_status::ready) return std::nullopt;
    return answer.get();
  }
};
}  // namespace

std::shared_ptr<platform::Clipboard> gtk_clipboard() { return std::make_shared<DesktopClipboard>(); }

}  // namespace zd::shell::gtk
