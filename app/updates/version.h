// Release versions (semantic versioning) and the order in which updates are offered.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zd::updates {

struct Version {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::vector<std::string> pre;    // pre-release identifiers; empty for a release
  std::vector<std::string> build;  // build metadata identifiers
};

// "MAJOR.MINOR.PATCH[-pre][+build]" as semantic versioning writes it; none for anything else.
std::optional<Version> parse_version(std::string_view text);
// Major, minor and patch as numbers, then pre-release precedence (a pre-release is lower than its
// release), then the build metadata (none lower than any, then identifier by identifier).
int compare(const Version& a, const Version& b);
// Whether `offered` is newer than `running`; false when either does not parse.
bool is_newer(std::string_view offered, std::string_view running);

}  // namespace zd::updates
