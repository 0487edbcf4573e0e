// The release feed's manifest (our own small format, described in docs/internals.md) and
// the answer of update_check.
#pragma once
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "app/updates/errors.h"
#include "base/json.h"

namespace zd::updates {

// Longest release notes update_check passes on, in characters.
constexpr std::size_t NOTES_MAX_CHARS = 20'000;

// One offered update, as the program uses it.
struct Offer {
  std::string version;
  std::string current;  // the running version
  std::string notes;    // empty when there are none
  std::optional<std::string> date;  // YYYY-MM-DD
  std::string url;
  std::string signature;  // Base64 of the minisign signature file
};

// The manifest's key for this system's archive ("linux-x86_64").
std::string_view platform_key();

// Reads a manifest: the offer when its version is newer than `running`, none when it is not.
// A manifest that does not parse, or names no archive for `platform`, is a NoManifest failure.
std::expected<std::optional<Offer>, UpdateError> read_manifest(std::string_view text, std::string_view running,
                                                               std::string_view platform = platform_key());

// update_check's answer: version, current, notes (cut to NOTES_MAX_CHARS characters), date.
OJson found(const Offer& offer);
// The first `n` characters (code points) of UTF-8 text.
std::string first_chars(std::string_view text, std::size_t n);

}  // namespace zd::updates
