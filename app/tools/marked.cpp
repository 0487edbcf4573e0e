#include "app/tools/marked.h"

#include <algorithm>

#include "base/random.h"
#include "ssh/banner.h"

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

namespace {

// Where the markers that count begin.
std::vector<std::size_t> marks(std::string_view output, std::string_view marker, bool cut) {
  std::vector<std::size_t> at;
  if (marker.empty()) return at;
  for (std::size_t p = output.find(marker); p != std::string_view::npos; p = output.find(marker, p + 1)) {
    const std::size_t end = p + marker.size();
    if (end < output.size() ? output[end] == '\n' : cut) at.push_back(p);
  }
  return at;
}

// The first line of `all` with something to show, as " (it said ...)", or nothing.
std::string first_said(std::string_view all) {
  std::string said;
  for (std::string_view rest = all; !rest.empty() && said.empty();) {
    const std::size_t end = std::min(rest.find_first_of("\r\n"), rest.size());
    said = ssh::quotable_line(rest.substr(0, end));
    rest.remove_prefix(std::min(end + 1, rest.size()));
  }
  return ssh::it_said(said);
}

}  // namespace

std::size_t found(std::string_view output, std::string_view marker, bool cut) {
  return marks(output, marker, cut).size();
}

std::optional<std::vector<std::string_view>> split(std::string_view output, std::string_view marker,
                                                   std::size_t count, bool cut) {
  const std::vector<std::size_t> at = marks(output, marker, cut);
  if (at.size() != count || count == 0) return std::nullopt;
  std::vector<std::string_view> out;
  for (std::size_t i = 0; i < at.size(); ++i) {
    const std::size_t start = std::min(at[i] + marker.size() + 1, output.size());
    const std::size_t end = i + 1 < at.size() ? at[i + 1] : output.size();
    out.push_back(output.substr(start, end - start));
  }
  if (cut) out.pop_back();
  return out;
}

std::string unread(std::string_view output, std::string_view all, std::string_view marker, std::size_t count,
                   bool cut, std::string_view consequence, std::optional<std::uint32_t> status) {
  std::string said = first_said(all);
  // Nothing to quote: how it ended is all there is to go by (a login shell such as /bin/false).
  if (said.empty()) {
    const std::string ended = status ? "ended with exit status " + std::to_string(*status) : std::string();
    if (all.empty())
      said = " (it printed nothing" + (ended.empty() ? std::string() : " and " + ended) + ")";
    else if (!ended.empty())
      said = " (it " + ended + ")";
  }
  const std::size_t found = marks(output, marker, cut).size();
  if (found == 0)
    return "none of the command's own lines came back, " + std::string(consequence) +
           ": the account's login shell did not run it, or something else runs in its place" + said;
  if (found < count)
    return "only " + std::to_string(found) + " of the command's " + std::to_string(count) + " parts came back, " +
           std::string(consequence) + said;
  return "the command's own lines came back more often than it prints them, " + std::string(consequence) + said;
}

std::string answered_instead(std::string_view all, std::string_view what, std::chrono::seconds limit,
                             std::string_view consequence) {
  return "another program answered in place of the " + std::string(what) + " command and had not ended after " +
         std::to_string(limit.count()) + " seconds, " + std::string(consequence) +
         ": a command forced on this key or account (command= in authorized_keys, or ForceCommand), or a program a "
         "login file of the account starts" + first_said(all);
}

std::string silent(std::string_view what, std::chrono::seconds limit, std::string_view consequence) {
  return "the " + std::string(what) + " command did not finish within " + std::to_string(limit.count()) +
         " seconds and printed nothing, " + std::string(consequence) +
         ": the server may be too busy, a command forced on this key or account (command= in authorized_keys, or "
         "ForceCommand) may run in its place and wait for input, or a login file of the account may start another "
         "shell (such as exec zsh) that waits for input instead of running the command";
}

std::string cut_short(std::size_t limit, std::string_view consequence) {
  return "the server sent more than " + std::to_string(limit / 1024) + " KiB of output, more than is kept, " +
         std::string(consequence) + " (a login file of the account may print that much in every session)";
}

}  // namespace zd::marked
