// The files of unattended access as whoever can write the data folder leaves them: the
// configuration, the list of computers and the access log. The first byte picks the file. Whatever
// they hold, the configuration reads as one that writes back to itself (or as all-off), the list as
// entries of three texts, and an append leaves at most 500 lines ending in a line feed, the newest
// being the one appended.
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <string>

#include "base/unicode.h"
#include "remote-host/unattended.h"
#include "tests/fuzz/fuzz.h"

namespace {

using namespace zd;
namespace fs = std::filesystem;

// One folder for the whole run, removed at exit.
struct Folder {
  Folder() {
    char tmpl[] = "/tmp/zd-fuzz-unattended-XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~Folder() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  fs::path path;
};

const fs::path& folder() {
  static const Folder f;
  return f.path;
}

void put(const fs::path& p, std::string_view text) {
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f.write(text.data(), static_cast<std::streamsize>(text.size()));
}

std::string read(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Input in(data, size);
  const std::uint8_t which = in.byte() % 3;
  std::string_view text = in.rest_text();
  const fs::path& dir = folder();
  if (which == 0) {
    put(dir / unattended::CONFIG_FILE, text);
    unattended::Config c = unattended::load(dir);
    // What was read writes back as text that reads as the same configuration.
    ZD_CHECK(unattended::save(dir, c).has_value());
    ZD_CHECK(unattended::load(dir) == c);
    ZD_CHECK(unicode::valid_utf8(read(dir / unattended::CONFIG_FILE)));
  } else if (which == 1) {
    put(dir / unattended::PEERS_FILE, text);
    auto peers = unattended::load_peers(dir);
    ZD_CHECK(unattended::save_peers(dir, peers).has_value());
    ZD_CHECK(unattended::load_peers(dir) == peers);
  } else {
    put(dir / unattended::LOG_FILE, text);
    unattended::log_at(dir, "connected", text.substr(0, 200), 7);
    std::string after = read(dir / unattended::LOG_FILE);
    ZD_CHECK(!after.empty() && after.back() == '\n');
    ZD_CHECK(static_cast<std::size_t>(std::count(after.begin(), after.end(), '\n')) <=
             unattended::LOG_KEEP_LINES);
    auto newest = unattended::read_log(dir, 1);
    ZD_CHECK(newest.size() == 1 && newest[0].ts == 7 && newest[0].event == "connected");
    ZD_CHECK(unicode::char_count(newest[0].who) <= unattended::WHO_MAX_CHARS);
  }
  return 0;
}
