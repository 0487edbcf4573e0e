// Files dragged onto a window from other programs. WebKit hands the page no local paths, so the
// shell takes such drags itself and tells the page through the "file-drop" event:
// {type: "enter" | "over" | "leave" | "drop", x, y (device pixels of the web view), paths}; each path
// in the form of unicode::escape_raw, so a name that is not UTF-8 comes back as the same bytes.
#pragma once
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace zd::shell::gtk {

inline constexpr std::string_view FILE_DROP_EVENT = "file-drop";

// The local paths named by a text/uri-list: one URI a line, "#" lines are comments; only file:
// URIs of this machine count, others are left out.
std::vector<std::string> local_paths_of(std::string_view uri_list);

OJson file_drop_payload(std::string_view type, double x, double y, const std::vector<std::string>& paths);

}  // namespace zd::shell::gtk
