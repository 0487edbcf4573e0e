// Commands whose output comes back in sections: each section follows a line holding a token made
// for that run, so nothing a login file prints can pass for a separator or shift a section.
#pragma once
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zd::marked {

// Whether `part` can sit inside one single-quoted word that sh, bash, dash, zsh, busybox ash,
// fish, tcsh and csh all read as the same literal bytes: no single quote, no "!" (csh's history),
// no newline (csh ends the line) and no backslash at all (fish takes \\ and \' as escapes).
constexpr bool one_word(std::string_view part) {
  return std::ranges::none_of(part, [](char c) { return c == '\'' || c == '!' || c == '\n' || c == '\\'; });
}

// A fresh token from the system random source, one per run: letters, digits and a dash.
std::string new_marker();
// The parts joined into one script, each run after printing `marker` on a line of its own, and
// handed to sh as one single-quoted word: the account's login shell may be fish or tcsh, which
// read sh's syntax otherwise. Every part must be `one_word`.
std::string command(std::string_view marker, std::span<const std::string_view> parts);
// What follows each marker, or none unless there are exactly `count` of them. A marker counts only
// where `echo` put it, with the line break after it: one inside a line (a trace of the command
// line, an echo of it) is not ours. Read standard output alone, which a shell's trace never
// reaches. Anything before the first marker (a login file's output, with or without a line break)
// is dropped; a section whose output lacks its last line break still ends at the next marker.
// Output `cut` at its bound ends inside the last section, which is then left out: `count - 1`
// come back.
std::optional<std::vector<std::string_view>> split(std::string_view output, std::string_view marker,
                                                   std::size_t count, bool cut = false);
// How many markers in `output` count, as `split` reads them.
std::size_t found(std::string_view output, std::string_view marker, bool cut);
// Why `split` found no sections in `output`, which it could not read; `all` is everything the
// command printed, both streams, whose first line is quoted, else how it ended (`status`).
// `consequence` begins with "so".
std::string unread(std::string_view output, std::string_view all, std::string_view marker, std::size_t count,
                   bool cut, std::string_view consequence, std::optional<std::uint32_t> status);
// Said when the command `what` ("statistics") was given up on at its time-out of `limit` with
// something printed (`all`, both streams) but none of its own lines: another program answered in
// its place. Its first line is quoted. `consequence` begins with "so".
std::string answered_instead(std::string_view all, std::string_view what, std::chrono::seconds limit,
                             std::string_view consequence);
// Said when the command `what` printed nothing and had not ended at its time-out of `limit`: a busy
// server cannot be told from a program that waits for input in its place. `consequence` begins with "so".
std::string silent(std::string_view what, std::chrono::seconds limit, std::string_view consequence);
// Said when the output came back cut at `limit` bytes and cannot be read: its sections were not
// all found, or a part of one would be kept as a whole. `consequence` begins with "so".
std::string cut_short(std::size_t limit, std::string_view consequence);

}  // namespace zd::marked
