// Edit in place: a remote file is fetched into a private folder, opened with the user's opener, and
// every save that has settled is sent back, unless the server's copy changed meanwhile. Each edit
// reports its state as "sftp-edit".
#pragma once
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "app/core/commands.h"
#include "base/clock.h"

namespace zd::commands {

rt::Task<Result> sftp_edit(Ctx ctx, Args a);
Result sftp_edit_force(Ctx& ctx, const Args& a);
Result sftp_edit_stop(Ctx& ctx, const Args& a);

// A local file as last seen: modification time and size.
struct Stamp {
  std::int64_t sec = 0;
  std::int64_t nsec = 0;
  std::uint64_t size = 0;
  bool operator==(const Stamp&) const = default;
};
std::optional<Stamp> stamp(const std::filesystem::path& path);

// The name of the local copy: the text after the last "/", or "file" when that is no safe name.
std::string edit_name(std::string_view remote);

// The watcher's clock and pace. An edit ends after `idle_limit` without a local change or an
// upload, or once the local copy has been missing for `missing_polls` polls in a row (an editor
// that saves by rename leaves it missing for a moment).
struct EditTiming {
  const Clock* clock = &Clock::system();
  std::chrono::steady_clock::duration poll = std::chrono::milliseconds(700);
  std::chrono::steady_clock::duration idle_limit = std::chrono::hours(12);
  int missing_polls = 5;
  // Closing the tab lets a save in progress run this long, then cancels it.
  std::chrono::steady_clock::duration save_grace = std::chrono::seconds(5);
};
#ifdef ZD_TEST_HOOKS
// For tests: the timing of watchers started from now on.
void set_edit_timing(const EditTiming& timing);
#endif

inline constexpr std::string_view EDIT_CONFLICT = "The remote file changed since you opened it. Not uploaded.";

}  // namespace zd::commands
