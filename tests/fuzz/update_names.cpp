// The names in an update archive: entry names and link targets, as the unpacker checks them before
// anything is written. An accepted name is relative, holds no "..", and lands strictly inside the
// unpack folder unless it reduces to the folder itself (which the unpacker then refuses but for a
// plain folder entry); an accepted link target resolves inside the link's folder.
#include <filesystem>
#include <string>

#include "app/updates/stage.h"
#include "tests/fuzz/fuzz.h"

namespace fs = std::filesystem;

namespace {

using namespace zd;

bool has_dotdot(const fs::path& p) {
  for (const auto& part : p)
    if (part == "..") return true;
  return false;
}

// `p` lies strictly below `folder` once "." and ".." are resolved lexically.
bool strictly_below(const fs::path& folder, const fs::path& p) {
  auto [f, q] = std::mismatch(folder.begin(), folder.end(), p.begin(), p.end());
  return f == folder.end() && q != p.end();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Input in(data, size);
  std::size_t split = in.byte();
  std::string_view all = in.rest_text();
  // The first part is the entry name, the rest a link target; a NUL ends a name in the archive.
  std::string_view name = all.substr(0, std::min<std::size_t>(split, all.size()));
  std::string_view target = all.substr(name.size());
  name = name.substr(0, name.find('\0'));
  target = target.substr(0, target.find('\0'));

  const fs::path into = "/srv/unpack/here";
  auto rel = updates::entry_inside(name);
  bool refused_by_shape = name.empty() || name.front() == '/' || has_dotdot(fs::path(name));
  ZD_CHECK(rel.has_value() == !refused_by_shape);
  if (rel) {
    ZD_CHECK(!rel->empty() && rel->is_relative() && !has_dotdot(*rel));
    // "." only for a name that reduces to the folder; otherwise no "." or empty parts remain.
    fs::path landed = (into / *rel).lexically_normal();
    if (*rel == ".") {
      ZD_CHECK(fs::path(name).lexically_normal() == "." || fs::path(name).lexically_normal() == "./");
    } else {
      for (const auto& part : *rel) ZD_CHECK(part != "." && !part.empty());
      ZD_CHECK(strictly_below(into, landed));
      ZD_CHECK(landed == into / *rel);
    }
    // Checking again changes nothing.
    if (*rel != ".") ZD_CHECK(updates::entry_inside(rel->native()) == rel);
  }

  if (updates::safe_link_target(target)) {
    ZD_CHECK(!target.empty() && target.front() != '/' && !has_dotdot(fs::path(target)));
    // From any folder inside the unpack folder, the target stays inside it.
    fs::path link_folder = rel && *rel != "." ? (into / *rel).parent_path() : into;
    fs::path resolved = (link_folder / target).lexically_normal();
    ZD_CHECK(resolved == link_folder || resolved == link_folder / "" || strictly_below(link_folder, resolved));
  }
  return 0;
}
