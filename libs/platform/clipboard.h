// The desktop's text selections: the clipboard, and on X11 the primary selection (the last text
// selected, pasted by a middle click). The desktop backend installs its implementation at start;
// until then (and in tests) an in-memory one stands in.
#pragma once
#include <memory>
#include <optional>
#include <string>

namespace zd::platform {

enum class Selection { Clipboard, Primary };

class Clipboard {
 public:
  virtual ~Clipboard() = default;
  virtual void write_text(const std::string& text, Selection which = Selection::Clipboard) = 0;
  virtual std::optional<std::string> read_text(Selection which = Selection::Clipboard) = 0;
};

class MemoryClipboard final : public Clipboard {
 public:
  void write_text(const std::string& text, Selection which) override { slot(which) = text; }
  std::optional<std::string> read_text(Selection which) override { return slot(which); }

 private:
  std::optional<std::string>& slot(Selection which) { return which == Selection::Primary ? primary_ : clipboard_; }
  std::optional<std::string> clipboard_;
  std::optional<std::string> primary_;
};

Clipboard& clipboard();
void set_clipboard(std::shared_ptr<Clipboard> c);

}  // namespace zd::platform
