#include "shell/gtk/gl.h"

#include <strings.h>

#include <array>
#include <system_error>

namespace zd::shell::gtk {

bool software_gl_only(const char* always_software, const std::filesystem::path& dev) {
  // Read as Mesa reads it: a yes forces its software rasteriser whatever the hardware.
  if (always_software) {
    for (const char* yes : std::array{"1", "true", "y", "yes"})
      if (strcasecmp(always_software, yes) == 0) return true;
  }
  // Every hardware driver renders through a DRM render node, or the proprietary NVIDIA device.
  std::error_code ec;
  for (std::filesystem::directory_iterator it(dev / "dri", ec), end; !ec && it != end; it.increment(ec))
    if (it->path().filename().string().starts_with("renderD")) return false;
  return !std::filesystem::exists(dev / "nvidia0", ec);
}

}  // namespace zd::shell::gtk
