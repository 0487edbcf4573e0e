// update_check and update_install: the updater configured from the application configuration, the
// download rule, and the install with its in-place swap and fallback.
#pragma once
#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "app/core/commands.h"
#include "app/updates/errors.h"
#include "app/updates/manifest.h"

namespace zd::updates {

constexpr std::chrono::seconds CHECK_TIMEOUT{20};
constexpr std::chrono::seconds DOWNLOAD_TIMEOUT{900};
constexpr std::size_t MANIFEST_MAX_BYTES = 1u << 20;
constexpr std::size_t ARCHIVE_MAX_BYTES = 512u << 20;

struct Settings {
  std::string endpoint;
  std::string downloads;  // the download base, ending with "/"
  std::string pubkey;
  bool require_signed_version = true;
};

// The configuration's updater settings (test builds may replace them from the environment).
Settings settings_of(const shell::AppConfig& cfg);

struct Updater {
  Settings settings;
  std::string current;
  std::chrono::seconds timeout = CHECK_TIMEOUT;
  // Blocking: fetches and reads the manifest.
  std::expected<std::optional<Offer>, UpdateError> check() const;
};

std::expected<Updater, UpdateError> updater(const shell::AppConfig& cfg);
std::string downloads_base(const shell::AppConfig& cfg);
bool allowed_download(std::string_view address, std::string_view base);

// update_install's work for a given bundle (none: not running from one). Answers null after
// arranging the exit, or the sentence for the user.
rt::Task<std::expected<void, std::string>> install(shell::App& app, std::string version,
                                                   std::optional<std::filesystem::path> bundle);

}  // namespace zd::updates

namespace zd::commands {
rt::Task<Result> update_check(Ctx ctx, Args a);
rt::Task<Result> update_install(Ctx ctx, Args a);
}  // namespace zd::commands
