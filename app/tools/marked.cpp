#include "app/tools/marked.h"

#include <algorithm>

#include "base/random.h"

namespace zd::marked {

std::string new_marker() { return "zd-" + new_id(); }

std::string command(std::string_view marker, std::span<const std::string_view> parts) {
  std::string out = "sh -c '";
  bool first = true;
  for (std::string_view p : parts) {
    if (!first) out += "; ";
    first = false;
    out += "echo ";
    out += marker;
    out += "; ";
    out += p;
  }
  return out + "'";
}

std::optional<std::vector<std::string_view>> split(std::string_view output, std::string_view marker,
                                                   std::size_t count, bool cut) {
  if (marker.empty()) return std::nullopt;
  auto first = output.find(marker);
  if (first == std::string_view::npos) return std::nullopt;
  output.remove_prefix(first + marker.size());
  if (!output.starts_with('\n')) return std::nullopt;
  output.remove_prefix(1);
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (;;) {
    auto at = output.find(marker, start);
    if (at == std::string_view::npos) {
      out.push_back(output.substr(start));
      break;
    }
    // The token seen anywhere but on a line of its own was not printed by the command.
    const std::size_t end = at + marker.size();
    if ((at > 0 && output[at - 1] != '\n') || (end < output.size() && output[end] != '\n')) return std::nullopt;
    out.push_back(output.substr(start, at - start));
    if (out.size() >= count) return std::nullopt;
    start = std::min(end + 1, output.size());
  }
  if (out.size() != count) return std::nullopt;
  if (cut) out.pop_back();
  return out;
}

std::string cut_short(std::size_t limit, std::string_view consequence) {
  return "the server sent more than " + std::to_string(limit / 1024) + " KiB of output, more than is kept, " +
         std::string(consequence) + " (a login file of the account may print that much in every session)";
}

}  // namespace zd::marked
