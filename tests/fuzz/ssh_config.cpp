// What a client configuration holds for host import: the top file and the files it includes,
// Host and Match sections. The input is a set of files ("@@@ name" starts the next one, under the
// home's .ssh folder), loaded from a fresh folder and parsed. Every candidate has a non-empty alias
// and host, aliases are unique, jump targets pair with jump hosts, counts stay within what the
// text can name, a candidate survives its JSON form, and the bounded parse agrees with the plain one.
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/unicode.h"
#include "import/config_text.h"
#include "import/load.h"
#include "import/parse.h"
#include "tests/fuzz/fuzz.h"

namespace fs = std::filesystem;

namespace {

using namespace zd;
using namespace zd::import;

// A file name the input may choose: a relative path of plain characters, no "..".
bool plain_name(std::string_view name) {
  if (name.empty() || name.size() > 40 || name.starts_with('/') || name.find("..") != std::string_view::npos)
    return false;
  for (char c : name)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '_' || c == '-' || c == '/')) return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  char tmpl[] = "/tmp/zd_fuzz_ssh_config.XXXXXX";
  ZD_CHECK(::mkdtemp(tmpl) != nullptr);
  const fs::path home = tmpl;
  const fs::path ssh = home / ".ssh";
  fs::create_directories(ssh);

  // Split into files; the first is the top file.
  std::string name = "config";
  std::string body;
  std::size_t files = 0;
  auto flush = [&] {
    if (plain_name(name) && files < 8) {
      fs::path p = ssh / name;
      std::error_code ec;
      fs::create_directories(p.parent_path(), ec);
      std::ofstream(p, std::ios::binary) << body;
      ++files;
    }
    body.clear();
  };
  while (!text.empty()) {
    std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    if (line.starts_with("@@@ ")) {
      flush();
      name = std::string(line.substr(4));
    } else {
      body.append(line).append("\n");
    }
  }
  flush();

  auto loaded = load_ssh_config(ssh / "config", home);
  if (loaded) {
    const std::string& all = loaded->text;
    ZD_CHECK(unicode::valid_utf8(all));
    ZD_CHECK(all.empty() || all.back() == '\n');
    // Nothing beyond the top file and what it may include.
    ZD_CHECK(all.size() <= (1 + INCLUDED_FILES_MAX) * (CONFIG_FILE_MAX_BYTES + 1));

    const LocalUser local{"/home/fuzz", "fuzz", "1000"};
    for (const IncludedLines& span : loaded->included) ZD_CHECK(span.first < span.end);
    auto bounded = parse_ssh_config_bounded(all, local, 2'000'000, {}, loaded->included);
    if (bounded) {
      std::size_t words = 0;
      for (auto line : split_lines(all)) words += split_white(line).size();
      ZD_CHECK(bounded->size() <= words);
      std::set<std::string> names;
      for (const Candidate& c : *bounded) {
        ZD_CHECK(!c.name.empty() && !c.host.empty());
        ZD_CHECK(names.insert(c.name).second);
        ZD_CHECK(c.jump_targets.empty() || c.jump_targets.size() == c.proxy_jump.size());
        for (const auto& hop : c.proxy_jump) ZD_CHECK(!hop.empty());
        ZD_CHECK(c.proxy_jump.size() <= all.size());
        OJson j = c.to_json();
        auto back = Candidate::from_json(Json::parse(j.dump()));
        ZD_CHECK(back.has_value());
        ZD_CHECK(back->to_json() == j);
      }
      auto plain = parse_ssh_config(all, local, loaded->included);
      ZD_CHECK(plain.size() == bounded->size());
      for (std::size_t i = 0; i < plain.size(); ++i) ZD_CHECK(plain[i].to_json() == (*bounded)[i].to_json());
    }
  }
  std::error_code ec;
  fs::remove_all(home, ec);
  return 0;
}
