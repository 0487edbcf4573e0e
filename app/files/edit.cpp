#include "app/files/edit.h"

#include <sys/stat.h>

#include <mutex>

#include "app/core/commands_app.h"
#include "app/files/file_commands.h"
#include "base/fsutil.h"
#include "base/unicode.h"
#include "platform/dirs.h"

namespace zd::commands {
namespace fs = std::filesystem;

namespace {

#ifdef ZD_TEST_HOOKS
std::mutex timing_mutex;
EditTiming& timing_slot() {
  static EditTiming t;
  return t;
}
EditTiming current_timing() {
  std::lock_guard l(timing_mutex);
  return timing_slot();
}
#else
EditTiming current_timing() { return {}; }
#endif

using Flag = std::shared_ptr<std::atomic<bool>>;

struct Watch {
  shell::App* app;
  std::shared_ptr<AppState> st;
  Files files;
  std::string remote;
  fs::path folder;
  fs::path copy;
  std::string name;
  std::uint32_t id;
  Flag stop, force, cancel;
  std::optional<std::uint32_t> remote_mtime;
  EditTiming timing;
};

void emit_edit(const Watch& w, std::string_view state, std::optional<std::string> message) {
  OJson ev;
  ev["edit_id"] = w.id;
  ev["name"] = w.name;
  ev["state"] = state;
  ev["message"] = message ? OJson(*message) : OJson(nullptr);
  w.st->activity->if_open([&] { w.app->emit("sftp-edit", ev); });
}

// A copy whose changes never reached the server goes where it survives the clean-up at start:
// the Downloads folder, under a free name. Answers where it is now.
fs::path keep_copy(const Watch& w) {
  auto downloads = platform::downloads_dir();
  if (!downloads) return w.copy;
  std::error_code ec;
  fs::create_directories(*downloads, ec);
  fs::path target = unique_local(*downloads, w.name);
  fs::rename(w.copy, target, ec);
  if (!ec) return target;
  ec.clear();
  if (fs::copy_file(w.copy, target, ec) && !ec) return target;
  fs::remove(target, ec);
  return w.copy;
}

rt::Task<void> edit_watch(Watch w) {
  const Clock& clock = *w.timing.clock;
  auto last_activity = clock.now();
  std::optional<Stamp> seen = stamp(w.copy);
  bool pending = false, conflict_shown = false;
  bool unsent = false;  // a change seen since the last upload that succeeded
  // The copy changed while its upload ran: the save under way is that newer one, and a stop lets
  // it go within the grace, as it would have let the upload finish.
  bool superseded = false;
  std::optional<std::chrono::steady_clock::time_point> stopped_at;
  int missing = 0;
  auto noop = [](std::uint64_t, std::uint64_t) {};
  for (;;) {
    co_await rt::sleep_for(w.timing.poll);
    if (w.stop->load()) {
      if (!stopped_at) stopped_at = clock.now();
      if (!superseded || w.cancel->load() || clock.now() - *stopped_at > w.timing.save_grace) break;
    }
    if (clock.now() - last_activity > w.timing.idle_limit) break;
    std::optional<Stamp> now = stamp(w.copy);
    if (!now) {
      if (++missing >= w.timing.missing_polls) break;
      continue;
    }
    missing = 0;
    if (now != seen) {
      // Sent only once it has stayed the same for a whole poll.
      seen = now;
      pending = unsent = true;
      conflict_shown = false;
      last_activity = clock.now();
      continue;
    }
    if (!pending) continue;
    if (!w.force->exchange(false)) {
      auto rs = co_await w.files.stat(w.remote);
      if (rs && rs->mtime != w.remote_mtime) {
        if (stopped_at) break;
        if (!conflict_shown) {
          conflict_shown = true;
          emit_edit(w, "conflict", std::string(EDIT_CONFLICT));
        }
        continue;
      }
    }
    emit_edit(w, "uploading", std::nullopt);
    std::optional<Stamp> sending = seen;
    auto up = co_await w.files.upload_opts(w.copy, w.remote, noop, w.cancel, false, false, false);
    pending = false;
    last_activity = clock.now();
    superseded = stamp(w.copy) != sending;
    if (!up) {
      emit_edit(w, "error", up.error().text());
      continue;
    }
    if (auto rs = co_await w.files.stat(w.remote)) w.remote_mtime = rs->mtime;
    if (!superseded) unsent = false;
    emit_edit(w, "uploaded", std::nullopt);
  }

  // A change the watcher has not seen yet counts as not sent too.
  std::optional<Stamp> last = stamp(w.copy);
  std::optional<std::string> message;
  if (last && (unsent || last != seen)) {
    fs::path kept = keep_copy(w);
    message = "Your changes to " + w.name + " were not uploaded. The file is kept at " + unicode::lossy(kept.string()) +
              ".";
    if (kept == w.copy) {
      // Nowhere better: the folder stays with it.
      w.st->edits.with([&](auto& m) { m.erase(w.id); });
      emit_edit(w, "stopped", message);
      co_return;
    }
  }
  std::error_code ec;
  fs::remove_all(w.folder, ec);
  w.st->edits.with([&](auto& m) { m.erase(w.id); });
  emit_edit(w, "stopped", message);
}

Result set_flag(AppState& st, std::uint32_t id, Flag EditHandle::*which) {
  st.edits.with([&](auto& m) {
    if (auto it = m.find(id); it != m.end()) ((it->second).*which)->store(true);
  });
  return OJson(nullptr);
}

}  // namespace

#ifdef ZD_TEST_HOOKS
void set_edit_timing(const EditTiming& timing) {
  std::lock_guard l(timing_mutex);
  timing_slot() = timing;
}
#endif

std::optional<Stamp> stamp(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return Stamp{st.st_mtim.tv_sec, st.st_mtim.tv_nsec, static_cast<std::uint64_t>(st.st_size)};
}

std::string edit_name(std::string_view remote) {
  std::size_t slash = remote.rfind('/');
  std::string_view name = slash == std::string_view::npos ? remote : remote.substr(slash + 1);
  return ssh::sftp::safe_entry_name(name) ? unicode::lossy(name) : std::string("file");
}

rt::Task<Result> sftp_edit(Ctx ctx, Args a) {
  std::uint32_t term = a.u32("termId");
  std::string remote = remote_path(a, "remote");
  auto files = co_await tab_files(*ctx.state, term);
  if (!files) co_return std::unexpected(files.error());
  std::uint32_t id = ctx.state->edit_counter.fetch_add(1);
  std::string name = edit_name(remote);
  fs::path folder = ctx.state->vault_path.parent_path() / "edit" / std::to_string(id);
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) co_return std::unexpected(os_error_text(ec.value()));
  ::chmod(folder.c_str(), 0700);  // a failure leaves the folder as it is
  fs::path copy = folder / name;
  auto rs = co_await files->stat(remote);
  if (!rs) co_return std::unexpected(s(rs.error()));
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  auto noop = [](std::uint64_t, std::uint64_t) {};
  auto got = co_await files->download_opts(remote, copy, noop, cancel, false, false, false);
  if (!got) co_return std::unexpected(s(got.error()));
  open_in_default_app(copy);
  auto stop = std::make_shared<std::atomic<bool>>(false);
  auto force = std::make_shared<std::atomic<bool>>(false);
  EditTiming timing = current_timing();
  ctx.state->edits.with(
      [&](auto& m) { m.insert_or_assign(id, EditHandle{stop, force, cancel, term, timing.save_grace}); });
  Watch w{ctx.app, ctx.state, *files, remote, folder, copy, name, id, stop, force, cancel, rs->mtime, timing};
  emit_edit(w, "watching", std::nullopt);
  rt::spawn(edit_watch(std::move(w)), "edit in place");
  co_return OJson(id);
}

Result sftp_edit_force(Ctx& ctx, const Args& a) { return set_flag(*ctx.state, a.u32("editId"), &EditHandle::force); }

Result sftp_edit_stop(Ctx& ctx, const Args& a) { return set_flag(*ctx.state, a.u32("editId"), &EditHandle::stop); }

}  // namespace zd::commands
