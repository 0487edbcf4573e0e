#include "app/commands_terms.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "app/terms.h"
#include "base/clock.h"
#include "base/fsutil.h"
#include "base/unicode.h"

namespace zd::commands {
namespace {

constexpr std::string_view NO_SUCH_TERMINAL = "no such terminal";

std::shared_ptr<Output> find_output(AppState& st, std::uint32_t id) {
  return st.outputs.with([&](auto& m) -> std::shared_ptr<Output> {
    auto it = m.find(id);
    return it == m.end() ? nullptr : it->second;
  });
}

}  // namespace

Result term_attach(Ctx& ctx, const Args& a) {
  auto out = find_output(*ctx.state, a.u32("id"));
  if (!out) return std::unexpected(std::string(NO_SUCH_TERMINAL));
  out->attach(a.channel("onData"));
  return Json(nullptr);
}

Result term_log_start(Ctx& ctx, const Args& a) {
  auto out = find_output(*ctx.state, a.u32("id"));
  if (!out) return std::unexpected(std::string(NO_SUCH_TERMINAL));
  if (out->is_logging()) return std::unexpected("this terminal is already being logged");
  auto dir = log_folder();
  if (!dir) return std::unexpected(dir.error());
  std::filesystem::path path = *dir / (log_title(a.text("name")) + "-" + log_stamp(now_secs()) + ".log");
  // Never an existing file: a second log of the same title within one second is refused.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(os_error_text(errno));
  std::FILE* file = ::fdopen(fd, "a");
  if (!file) {
    int err = errno;
    ::close(fd);
    return std::unexpected(os_error_text(err));
  }
  out->start_log(file);
  return Json(unicode::lossy(path.string()));
}

Result term_log_stop(Ctx& ctx, const Args& a) {
  // Under the outputs lock, so a concurrent close cannot leave the file open behind it.
  ctx.state->outputs.with([&](auto& m) {
    if (auto it = m.find(a.u32("id")); it != m.end()) it->second->stop_log();
  });
  return Json(nullptr);
}

rt::Task<Result> term_close(Ctx ctx, Args a) {
  co_await close_term(ctx.state, a.u32("id"));
  co_return Json(nullptr);
}

}  // namespace zd::commands
