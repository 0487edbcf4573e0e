#include "app/core/bundle.h"

namespace zd::bundle {

namespace fs = std::filesystem;

std::optional<fs::path> bundle_of(const fs::path& program) {
  std::error_code ec;
  fs::path exe = fs::canonical(program, ec);
  if (ec) return std::nullopt;
  fs::path macos = exe.parent_path();
  fs::path contents = macos.parent_path();
  if (macos.filename() != "MacOS" || contents.filename() != "Contents") return std::nullopt;
  fs::path bundle = contents.parent_path();
  if (bundle.extension() != ".app") return std::nullopt;
  return bundle;
}

std::optional<fs::path> current_bundle() { return bundle_of("/proc/self/exe"); }

}  // namespace zd::bundle
