#include <mutex>

#include "platform/clipboard.h"

namespace zd::platform {
namespace {
std::mutex g_m;
std::shared_ptr<Clipboard> g_clipboard;
}  // namespace

Clipboard& clipboard() {
  std::lock_guard l(g_m);
  if (!g_clipboard) g_clipboard = std::make_shared<MemoryClipboard>();
  return *g_clipboard;
}

void set_clipboard(std::shared_ptr<Clipboard> c) {
  std::lock_guard l(g_m);
  g_clipboard = std::move(c);
}

}  // namespace zd::platform
