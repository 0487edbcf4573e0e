#include "app/core/commands_app.h"

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <fstream>

#include "base/clock.h"
#include "base/fsutil.h"
#include "base/random.h"
#include "base/transfers.h"
#include "base/unicode.h"
#include "app/core/main_menu.h"
#include "platform/clipboard.h"
#include "platform/dirs.h"
#include "platform/opener.h"

namespace zd::commands {
namespace {

// Extensions that are opened in a text editor rather than run or installed.
constexpr std::array<std::string_view, 51> TEXT_ONLY_EXTENSIONS = {
    "app",     "terminal", "command",    "tool",   "action",  "workflow",     "scpt",     "scptd",    "applescript",
    "jar",     "pkg",      "mpkg",       "dmg",    "sh",      "zsh",          "bash",     "csh",      "pl",
    "py",      "rb",       "php",        "js",     "jse",     "vbs",          "wsf",      "ps1",      "bat",
    "cmd",     "exe",      "msi",        "com",    "scr",     "lnk",          "url",      "webloc",   "inetloc",
    "fileloc", "prefpane", "saver",      "plugin", "kext",    "service",      "xpc",      "bundle",   "caction",
    "osax",    "definition", "mobileconfig", "dylib", "so",   "wflow"};

// Longest file-name stem save_text keeps, in characters.
constexpr std::size_t SAVE_NAME_MAX_CHARS = 60;
constexpr std::size_t URL_MAX_BYTES = 2048;

std::optional<std::string> env_text(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !unicode::valid_utf8(v)) return std::nullopt;
  return std::string(v);
}

}  // namespace

std::string new_id() { return zd::new_id(); }
std::uint64_t now_secs() { return zd::now_secs(); }
std::string log_stamp(std::uint64_t secs) { return zd::log_stamp(secs); }

Result app_info(Ctx& ctx, const Args&) {
  OJson j;
  j["name"] = "Zavik Deck";
  j["version"] = ctx.app ? ctx.app->config().version : std::string();
  j["platform"] = "linux";
  j["user"] = env_text("USER").value_or("");
  auto server = env_text("ZAVIKTERM_SYNC_SERVER");
  j["sync_server"] = server && !unicode::is_blank(*server) ? OJson(*server) : OJson(nullptr);
  return j;
}

shell::Menu translate_menu(const shell::Menu& menu, const Json& texts) {
  shell::Menu out = menu;
  for (auto& item : out) {
    if (const Json* t = json::member(texts, item.text); t && t->is_string() && !t->get<std::string>().empty())
      item.text = t->get<std::string>();
    item.submenu = translate_menu(item.submenu, texts);
  }
  return out;
}

// The menu bar in the page's language: `texts` maps each English menu text to the shown one.
Result menu_texts(Ctx& ctx, const Args& a) {
  constexpr std::size_t MAX_TEXTS = 100;
  constexpr std::size_t MAX_TEXT_BYTES = 200;
  const Json& texts = a.value("texts");
  if (!texts.is_object() || texts.size() > MAX_TEXTS) return std::unexpected(a.invalid("texts", "expected an object of menu texts"));
  for (const auto& [k, v] : texts.items())
    if (!v.is_string() || k.size() > MAX_TEXT_BYTES || v.get_ref<const std::string&>().size() > MAX_TEXT_BYTES)
      return std::unexpected(a.invalid("texts", "a menu text is not a short text"));
  if (!ctx.app || ctx.window != "main") return Json(nullptr);
  auto holder = ctx.app->state().get<MainMenu>();
  if (!holder) return Json(nullptr);
  shell::Menu menu;
  {
    std::lock_guard lock(holder->m);
    menu = translate_menu(holder->english, texts);
    holder->menu = menu;
  }
  ctx.app->set_menu(menu);
  return Json(nullptr);
}

namespace {
platform::Selection selection(const Args& a) {
  return a.opt_bool("primary").value_or(false) ? platform::Selection::Primary : platform::Selection::Clipboard;
}
}  // namespace

Result copy_text(Ctx&, const Args& a) {
  std::string text = a.text("text");
  if (text.size() > COPY_TEXT_LIMIT_BYTES) return std::unexpected("too much text to copy");
  platform::clipboard().write_text(text, selection(a));
  return Json(nullptr);
}

// The page may not read what other programs put on the desktop's selections; the back end reads
// them for it. The read waits on the main loop, so it runs on the blocking pool.
rt::Task<Result> paste_text(Ctx, Args a) {
  auto which = selection(a);
  auto work = [which] { return platform::clipboard().read_text(which, PASTE_TEXT_LIMIT_BYTES); };  // named: see rt::blocking
  auto got = co_await rt::blocking(std::move(work));
  switch (got.unread) {
    case platform::Unread::TooLong: co_return std::unexpected(std::string("too much text to paste"));
    case platform::Unread::NotUtf8: co_return std::unexpected(std::string("the copied text is not valid UTF-8"));
    case platform::Unread::Nul: co_return std::unexpected(std::string("the copied text contains a NUL character"));
    case platform::Unread::Nothing: break;
  }
  co_return Json(got.text.value_or(""));
}

bool url_allowed(std::string_view url) {
  bool scheme = (url.starts_with("http://") && url.size() > 6) || url.starts_with("https://");
  if (!scheme || url.size() > URL_MAX_BYTES) return false;
  for (char32_t c : unicode::decode(url)) {
    if (c <= 0x1F || (c >= 0x7F && c <= 0x9F) || unicode::is_white_space(c)) return false;
    if (c == U'\uFFFD' && !unicode::valid_utf8(url)) return false;
  }
  return true;
}

std::optional<std::string> open_url(const std::string& url) {
  if (!url_allowed(url)) return "only http:// and https:// links can be opened";
  auto scheme = std::string_view(url).substr(0, url.find(':'));
  if (auto r = platform::open_watched(platform::system_open_argv(url, false), scheme); !r) return r.error();
  return std::nullopt;
}

// The opener is watched for a moment for its failure, on the blocking pool.
rt::Task<Result> open_url(Ctx, Args a) {
  std::string url = a.text("url");
  auto work = [url] { return open_url(url); };  // named: see rt::blocking
  auto err = co_await rt::blocking(std::move(work));
  if (err) co_return std::unexpected(*err);
  co_return Json(nullptr);
}

std::string clean_file_name(std::string_view name) {
  std::u32string out;
  for (char32_t c : unicode::decode(name)) {
    bool keep = unicode::is_alphabetic(c) || unicode::is_numeric(c) || c == U'-' || c == U'.' || c == U'_';
    out.push_back(keep ? c : U'-');
  }
  std::size_t b = 0, e = out.size();
  while (b < e && (out[b] == U'-' || out[b] == U'.')) ++b;
  while (e > b && (out[e - 1] == U'-' || out[e - 1] == U'.')) --e;
  out = out.substr(b, std::min(e - b, SAVE_NAME_MAX_CHARS));
  return out.empty() ? "terminal" : unicode::encode(out);
}

std::filesystem::path unique_local(const std::filesystem::path& folder, const std::string& name,
                                   const std::function<bool(const std::filesystem::path&)>& taken) {
  auto free = [&](const std::filesystem::path& p) {
    std::error_code ec;
    if (taken && taken(p)) return false;
    return !std::filesystem::exists(std::filesystem::symlink_status(p, ec)) &&
           !std::filesystem::exists(std::filesystem::symlink_status(part_path(p), ec));
  };
  // Every candidate is a name the file system takes: a long one is cut as partial names are.
  const std::string whole = name_within_limit(name);
  std::filesystem::path candidate = folder / whole;
  if (free(candidate)) return candidate;
  std::size_t dot = whole.rfind('.');
  std::string stem = whole, ext;
  if (dot != std::string::npos && dot != 0) {
    stem = whole.substr(0, dot);
    ext = whole.substr(dot);
  }
  for (std::uint64_t k = 1;; ++k) {
    std::string number = " (" + std::to_string(k) + ")";
    std::string numbered = fitted_name("", stem, number + ext);
    if (numbered.size() > NAME_MAX_BYTES) numbered = fitted_name("", whole, number);
    candidate = folder / numbered;
    if (free(candidate)) return candidate;
  }
}

Result save_text(Ctx&, const Args& a) {
  auto downloads = platform::downloads_dir();
  if (!downloads) return std::unexpected("no Downloads folder");
  std::error_code ec;
  std::filesystem::create_directories(*downloads, ec);
  if (ec) return std::unexpected(os_error_text(ec.value()));
  std::string file = clean_file_name(a.text("name")) + "-" + log_stamp(now_secs()) + ".txt";
  // Created private and exclusively: a name taken between the look and the open (or a link put
  // there) is never written through; the next free name is taken instead.
  std::filesystem::path path;
  std::expected<int, int> fd = std::unexpected(EEXIST);
  for (int attempt = 0; attempt < 16 && !fd && fd.error() == EEXIST; ++attempt) {
    path = unique_local(*downloads, file);
    fd = create_private(path);
  }
  if (!fd) return std::unexpected(os_error_text(fd.error()));
  const std::string text = a.text("text");
  std::size_t off = 0;
  while (off < text.size()) {
    ssize_t n = ::write(*fd, text.data() + off, text.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int e = errno;
      ::close(*fd);
      ::unlink(path.c_str());
      return std::unexpected(os_error_text(e));
    }
    off += static_cast<std::size_t>(n);
  }
  if (::close(*fd) != 0) return std::unexpected(os_error_text(errno));
  return Json(unicode::lossy(path.string()));
}

bool opens_as_text(const std::filesystem::path& path) {
  std::string ext = path.extension().string();
  if (ext.size() < 2 || !unicode::valid_utf8(ext)) return false;
  ext = ext.substr(1);
  for (char& c : ext)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  for (auto e : TEXT_ONLY_EXTENSIONS)
    if (e == ext) return true;
  return false;
}

std::vector<std::string> default_app_argv(const std::filesystem::path& path) {
  if (auto cmd = env_text("ZAVIKTERM_OPEN_CMD")) return {*cmd, path.string()};
  return platform::system_open_argv(path.string(), opens_as_text(path));
}

void open_in_default_app(const std::filesystem::path& path) { (void)platform::spawn_detached(default_app_argv(path)); }

}  // namespace zd::commands
