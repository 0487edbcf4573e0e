#include "app/remote/session_commands.h"

#include <sys/stat.h>

#include <filesystem>
#include <future>

#include "app/remote/hosting.h"
#include "app/remote/sessionbar.h"
#include "base/unicode.h"
#include "remote-host/desktop.h"
#include "remote-host/engine.h"
#include "remote-proto/control.h"

namespace zd::remote {

namespace {
constexpr std::string_view CHAT_REFUSED = "a chat line is empty or too long";
constexpr std::string_view PICK_TITLE = "Send files";

// Bytes that are not UTF-8 become U+FFFD, so a path can always be shown.
std::string shown(const std::string& s) { return unicode::lossy(s); }

bool regular_file(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The desktop's file chooser for any number of files, waited for on the blocking pool; only
// regular files are kept, and a cancelled dialog answers none.
rt::Task<std::vector<std::string>> pick(shell::App& app, std::string window) {
  auto show = [&app, window] {
    std::promise<std::vector<std::string>> answer;
    auto got = answer.get_future();
    shell::FileDialog d;
    d.mode = shell::FileDialog::Mode::OpenMany;
    d.title = std::string(PICK_TITLE);
    d.window = window;
    app.pick_files(d, [&answer](std::vector<std::string> paths) { answer.set_value(std::move(paths)); });
    return got.get();
  };
  std::vector<std::string> chosen = co_await rt::blocking(std::move(show));
  std::vector<std::string> out;
  for (auto& p : chosen)
    if (std::filesystem::path(p).is_absolute() && regular_file(p)) out.push_back(std::move(p));
  co_return out;
}

std::optional<Hosted> running(shell::App& app) {
  auto rs = app.state().get<RemoteState>();
  if (!rs) return std::nullopt;
  return rs->hosted.with([](std::optional<Hosted>& h) { return h; });
}
}  // namespace

std::optional<OJson> picked(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  OJson f;
  f["path"] = shown(path);
  f["name"] = shown(std::filesystem::path(path).filename().string());
  f["size"] = static_cast<std::uint64_t>(st.st_size);
  return f;
}

commands::Result remote_session_info(commands::Ctx& ctx, const commands::Args&) {
  auto h = running(*ctx.app);
  if (!h) return OJson(nullptr);
  OJson out;
  out["name"] = h->name;
  out["unattended"] = h->unattended;
  out["control"] = h->control;
  return out;
}

rt::Task<commands::Result> remote_session_chat(commands::Ctx ctx, commands::Args args) {
  auto h = running(*ctx.app);
  if (!h) co_return std::unexpected(std::string(NO_SESSION));
  std::string line(unicode::trim(args.text("text")));
  if (line.empty() || line.size() > remote_host::CHAT_LIMIT_BYTES)
    co_return std::unexpected(std::string(CHAT_REFUSED));
  std::string msg = remote_proto::write(remote_proto::host::Chat{line});
  Bytes bytes(msg.begin(), msg.end());
  auto sent = co_await h->channel->send(std::move(bytes));
  if (!sent) co_return std::unexpected(sent.error());
  co_return OJson(nullptr);
}

rt::Task<commands::Result> remote_session_send_files(commands::Ctx ctx, commands::Args) {
  std::vector<std::string> paths;
  try {
    paths = co_await pick(*ctx.app, ctx.window);
  } catch (const std::exception& e) {
    co_return std::unexpected(std::string(e.what()));
  }
  auto h = running(*ctx.app);
  if (!h) co_return std::unexpected(std::string(NO_SESSION));
  const std::size_t n = paths.size();
  rt::spawn(send_files_task(std::move(paths), h->session, h->channel, h->stop),
            "sending files to the viewer");
  co_return OJson(n);
}

rt::Task<commands::Result> remote_pick_files(commands::Ctx ctx, commands::Args args) {
  std::optional<std::vector<std::string>> given = args.opt_texts("paths");
  std::vector<std::string> paths;
  if (given) {
    paths = std::move(*given);
  } else {
    try {
      paths = co_await pick(*ctx.app, ctx.window);
    } catch (const std::exception& e) {
      co_return std::unexpected(std::string(e.what()));
    }
  }
  OJson out = OJson::array();
  for (const auto& p : paths)
    if (auto f = picked(p)) out.push_back(std::move(*f));
  co_return out;
}

commands::Result remote_session_end(commands::Ctx& ctx, const commands::Args&) {
  if (auto rs = ctx.app->state().get<RemoteState>()) end_session(*ctx.app, *rs, ENDED_HERE);
  return OJson(nullptr);
}

commands::Result remote_session_bar_size(commands::Ctx& ctx, const commands::Args& args) {
  background::session_bar_size(*ctx.app, args.boolean("open"));
  return OJson(nullptr);
}

}  // namespace zd::remote
