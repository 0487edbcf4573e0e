// The desktop's text selections: the clipboard, and on X11 the primary selection (the last text
// selected, pasted by a middle click). The desktop backend installs its implementation at start;
// until then (and in tests) an in-memory one stands in.
#pragma once
#include <cstddef>
#include <memory>
#include <optional>
#include <string>

namespace zd::platform {

enum class Selection { Clipboard, Primary };

// Why a text that is there was not read: longer than the reader takes, not valid UTF-8, or a NUL
// inside it. Such a text is not read at all, rather than cut, and the reader can say why.
enum class Unread { Nothing, TooLong, NotUtf8, Nul };

// What a read found: the text, or none (nothing there, no text, no answer in time, or unread).
struct ReadText {
  std::optional<std::string> text;
  Unread unread = Unread::Nothing;
};

class Clipboard {
 public:
  virtual ~Clipboard() = default;
  virtual void write_text(const std::string& text, Selection which = Selection::Clipboard) = 0;
  // May wait a few seconds for the program that holds the selection: not for the main thread.
  virtual ReadText read_text(Selection which, std::size_t max_bytes) = 0;
};

class MemoryClipboard final : public Clipboard {
 public:
  void write_text(const std::string& text, Selection which) override { slot(which) = text; }
  ReadText read_text(Selection which, std::size_t max_bytes) override {
    const auto& s = slot(which);
    if (s && s->size() > max_bytes) return {std::nullopt, Unread::TooLong};
    return {s, Unread::Nothing};
  }

 private:
  std::optional<std::string>& slot(Selection which) { return which == Selection::Primary ? primary_ : clipboard_; }
  std::optional<std::string> clipboard_;
  std::optional<std::string> primary_;
};

Clipboard& clipboard();
void set_clipboard(std::shared_ptr<Clipboard> c);

}  // namespace zd::platform
