#include "shell/config.h"

namespace zd::shell {
namespace {
bool label_matches(std::string_view pattern, std::string_view label) {
  if (!pattern.empty() && pattern.back() == '*') return label.starts_with(pattern.substr(0, pattern.size() - 1));
  return pattern == label;
}
}  // namespace

const WindowConfig* AppConfig::window(std::string_view label) const {
  for (const auto& w : windows)
    if (w.label == label) return &w;
  return nullptr;
}

bool AppConfig::allows(std::string_view window, std::string_view command) const {
  for (const auto& p : permissions) {
    bool win = false;
    for (const auto& w : p.windows) win = win || label_matches(w, window);
    if (!win) continue;
    for (const auto& c : p.commands)
      if (c == "*" || c == command) return true;
  }
  return false;
}

}  // namespace zd::shell
