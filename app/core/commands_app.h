// Commands that serve the interface as a whole, and the small helpers many commands share.
#pragma once
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "app/core/commands.h"

namespace zd::commands {

Result app_info(Ctx& ctx, const Args& a);
Result copy_text(Ctx& ctx, const Args& a);
rt::Task<Result> paste_text(Ctx ctx, Args a);
Result menu_texts(Ctx& ctx, const Args& a);
// The menu with each item whose English text `texts` names (an object, English to shown text)
// relabelled; other items keep their text.
shell::Menu translate_menu(const shell::Menu& menu, const Json& texts);
rt::Task<Result> open_url(Ctx ctx, Args a);
Result save_text(Ctx& ctx, const Args& a);

std::string new_id();
std::uint64_t now_secs();
std::string log_stamp(std::uint64_t secs);
// A path in `folder` that neither exists nor has a download in progress (".part") beside it, nor
// is `taken` (a path promised to a download that has not started writing yet).
std::filesystem::path unique_local(const std::filesystem::path& folder, const std::string& name,
                                   const std::function<bool(const std::filesystem::path&)>& taken = {});
// Opens a local file with the user's opener, without waiting; failures leave no trace.
void open_in_default_app(const std::filesystem::path& path);
// The command line open_in_default_app would start (for the opener's rules).
std::vector<std::string> default_app_argv(const std::filesystem::path& path);
std::optional<std::string> open_url(const std::string& url);

// Pure parts, exposed for their rules.
std::string clean_file_name(std::string_view name);
bool url_allowed(std::string_view url);
bool opens_as_text(const std::filesystem::path& path);

// Longest text copy_text accepts, in bytes.
constexpr std::size_t COPY_TEXT_LIMIT_BYTES = 65'536;
// Longest text paste_text hands to the page, in bytes: another program decides what the desktop holds.
constexpr std::size_t PASTE_TEXT_LIMIT_BYTES = 4 * 1024 * 1024;

}  // namespace zd::commands
