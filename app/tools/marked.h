// Commands whose output comes back in sections: each section follows a line holding a token made
// for that run, so nothing a login file prints can pass for a separator or shift a section.
#pragma once
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zd::marked {

// A fresh token from the system random source, one per run.
std::string new_marker();
// The parts joined into one command line, each run after printing `marker` on a line of its own.
std::string command(std::string_view marker, std::span<const std::string_view> parts);
// What follows each marker line, or none unless there are exactly `count` sections. Anything before
// the first marker (a login file's output, with or without a line break) is dropped.
std::optional<std::vector<std::string_view>> split(std::string_view output, std::string_view marker,
                                                   std::size_t count);
// Said when the output came back cut at `limit` bytes and its sections cannot be found: what a
// reader would have shown as unknowns. `consequence` begins with "so".
std::string cut_short(std::size_t limit, std::string_view consequence);

}  // namespace zd::marked
