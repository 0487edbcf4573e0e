// The helper's own screen and input permissions. On X11 nothing grants them one by one: whoever may
// open the display may read its pixels and, with the XTEST extension, send it input.
#pragma once
#include <string>

namespace zd::helper {

struct Permissions {
  bool input = false;
  bool screen = false;
};
Permissions read_permissions();
// {"input":…,"screen":…}, compact, in this order.
std::string permissions_json(const Permissions& p);

}  // namespace zd::helper
