#include "shell/config.h"

#include <algorithm>

#include "base/json.h"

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

namespace {
// Reads one configuration object; the first problem found is kept as the error.
struct Reader {
  std::string error;

  void fail(std::string what) {
    if (error.empty()) error = std::move(what);
  }
  std::string text(const Json& obj, std::string_view key, bool required, std::string_view where) {
    const Json* v = json::member(obj, key);
    if (!v) {
      if (required) fail(std::string(where) + ": \"" + std::string(key) + "\" is missing");
      return {};
    }
    if (!v->is_string()) fail(std::string(where) + ": \"" + std::string(key) + "\" must be text");
    return v->is_string() ? v->get<std::string>() : std::string();
  }
  template <class T>
  void number(const Json& obj, std::string_view key, T& out, std::string_view where) {
    const Json* v = json::member(obj, key);
    if (!v) return;
    auto n = json::as_unsigned(*v, 100'000);
    if (!n) return fail(std::string(where) + ": \"" + std::string(key) + "\" must be a whole number");
    out = static_cast<T>(*n);
  }
  void flag(const Json& obj, std::string_view key, bool& out, std::string_view where) {
    const Json* v = json::member(obj, key);
    if (!v) return;
    if (!v->is_boolean()) return fail(std::string(where) + ": \"" + std::string(key) + "\" must be true or false");
    out = v->get<bool>();
  }
  std::vector<std::string> texts(const Json& obj, std::string_view key, std::string_view where) {
    std::vector<std::string> out;
    const Json* v = json::member(obj, key);
    if (!v || !v->is_array()) {
      fail(std::string(where) + ": \"" + std::string(key) + "\" must be a list of texts");
      return out;
    }
    for (const auto& e : *v) {
      if (!e.is_string()) {
        fail(std::string(where) + ": \"" + std::string(key) + "\" must be a list of texts");
        return {};
      }
      out.push_back(e.get<std::string>());
    }
    return out;
  }
};
}  // namespace

std::expected<AppConfig, std::string> parse_app_config(std::string_view json_text) {
  auto doc = parse_strict(json_text);
  if (!doc) return std::unexpected("the application configuration is not valid JSON: " + doc.error().message);
  if (!doc->is_object()) return std::unexpected("the application configuration must be a JSON object");
  const Json& j = *doc;
  Reader r;
  AppConfig cfg;
  cfg.product_name = r.text(j, "product_name", true, "configuration");
  cfg.version = r.text(j, "version", true, "configuration");
  cfg.identifier = r.text(j, "identifier", true, "configuration");
  cfg.program_name = r.text(j, "program_name", true, "configuration");
  cfg.description = r.text(j, "description", false, "configuration");
  cfg.csp = r.text(j, "csp", true, "configuration");
  const Json* windows = json::member(j, "windows");
  if (!windows || !windows->is_array()) r.fail("configuration: \"windows\" must be a list");
  for (const auto& w : windows && windows->is_array() ? *windows : Json::array()) {
    if (!w.is_object()) {
      r.fail("configuration: every window must be an object");
      continue;
    }
    WindowConfig wc;
    wc.label = r.text(w, "label", true, "window");
    std::string where = "window " + wc.label;
    wc.title = r.text(w, "title", false, where);
    wc.url = r.text(w, "url", true, where);
    r.number(w, "width", wc.width, where);
    r.number(w, "height", wc.height, where);
    r.number(w, "min_width", wc.min_width, where);
    r.number(w, "min_height", wc.min_height, where);
    r.flag(w, "visible", wc.visible, where);
    r.flag(w, "resizable", wc.resizable, where);
    r.flag(w, "decorations", wc.decorations, where);
    r.flag(w, "always_on_top", wc.always_on_top, where);
    r.flag(w, "transparent", wc.transparent, where);
    if (cfg.window(wc.label)) r.fail("configuration: two windows are labelled " + wc.label);
    cfg.windows.push_back(std::move(wc));
  }
  const Json* perms = json::member(j, "permissions");
  if (perms && !perms->is_array()) r.fail("configuration: \"permissions\" must be a list");
  for (const auto& p : perms && perms->is_array() ? *perms : Json::array()) {
    if (!p.is_object()) {
      r.fail("configuration: every permission must be an object");
      continue;
    }
    cfg.permissions.push_back({r.texts(p, "windows", "permission"), r.texts(p, "commands", "permission")});
  }
  if (const Json* u = json::member(j, "updater")) {
    if (!u->is_object()) {
      r.fail("configuration: \"updater\" must be an object");
    } else {
      cfg.updater.endpoints = r.texts(*u, "endpoints", "updater");
      cfg.updater.downloads = r.text(*u, "downloads", true, "updater");
      cfg.updater.pubkey = r.text(*u, "pubkey", true, "updater");
      r.flag(*u, "require_signed_version", cfg.updater.require_signed_version, "updater");
    }
  }
  if (r.error.empty() && !cfg.window("main")) r.fail("configuration: there is no window labelled main");
  if (!r.error.empty()) return std::unexpected(r.error);
  return cfg;
}

WindowFit fit_window(const WindowConfig& w, int area_width, int area_height) {
  WindowFit f{w.width, w.height, w.min_width, w.min_height, false};
  if (area_width <= 0 || area_height <= 0) return f;  // no screen known: as configured
  f.shrunk = f.width > area_width || f.height > area_height;
  f.width = std::min(f.width, area_width);
  f.height = std::min(f.height, area_height);
  f.min_width = std::min(f.min_width, area_width);
  f.min_height = std::min(f.min_height, area_height);
  return f;
}

}  // namespace zd::shell
