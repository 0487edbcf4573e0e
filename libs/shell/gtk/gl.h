// Whether OpenGL on this machine can only run on the processor (no GPU device to render on).
#pragma once
#include <filesystem>
#include <string_view>

namespace zd::shell::gtk {

// `always_software` is the value of LIBGL_ALWAYS_SOFTWARE (nullptr when unset); `dev` is /dev.
bool software_gl_only(const char* always_software, const std::filesystem::path& dev = "/dev");

}  // namespace zd::shell::gtk
