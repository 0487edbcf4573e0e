// What root runs for the helper, and the one check every door applies before it does: registration
// in the application, the daemon and the login-screen agent at each start, the daemon per caller.
#pragma once
#include <expected>
#include <filesystem>
#include <initializer_list>
#include <string>
#include <string_view>

namespace zd::daemon {

// One word of a unit's Exec… line, read back by systemd as exactly `s`: quoted, the quote and
// backslash escaped, specifier and variable signs doubled. A control character (a line feed would
// start a new setting) has no safe spelling: refused.
std::expected<std::string, std::string> unit_word(std::string_view s);

// The daemon's unit as the bundle ships it, with the helper's install path written in (the
// installer writes the same template with the same escapes).
std::expected<std::string, std::string> daemon_unit_text(const std::filesystem::path& helper);

// Root may run or trust these files only when no user but root can replace them (root_only).
// Fails with NOT_INSTALLED_SAFELY.
std::expected<void, std::string> installed_safely(std::initializer_list<std::filesystem::path> files);
// The same for a unit and what it runs, and the unit must hold exactly `text`, the unit we write
// (none when it cannot be written: refused). Anything else is refused rather than read: systemd's
// reading (continuations, quotes inside a word, every Exec… key and its prefixes) is systemd's, and
// a second reader would drift from it.
std::expected<void, std::string> unit_installed_safely(const std::filesystem::path& unit,
                                                       const std::expected<std::string, std::string>& text,
                                                       std::initializer_list<std::filesystem::path> files);

}  // namespace zd::daemon
