// The general clipboard as plain text. The desktop backend installs its implementation at start;
// until then (and in tests) an in-memory clipboard stands in.
#pragma once
#include <memory>
#include <optional>
#include <string>

namespace zd::platform {

class Clipboard {
 public:
  virtual ~Clipboard() = default;
  virtual void write_text(const std::string& text) = 0;
  virtual std::optional<std::string> read_text() = 0;
};

class MemoryClipboard final : public Clipboard {
 public:
  void write_text(const std::string& text) override { text_ = text; }
  std::optional<std::string> read_text() override { return text_; }

 private:
  std::optional<std::string> text_;
};

Clipboard& clipboard();
void set_clipboard(std::shared_ptr<Clipboard> c);

}  // namespace zd::platform
