// Fixtures of the updater's tests: temporary folders, child programs, minisign keys made by Debian's
// minisign command, archives made by Python's tarfile, fake bundles and the loopback release server.
#pragma once
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"

namespace zd::updates::test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct TempDir {
  fs::path path;
  TempDir();
  ~TempDir();
};

struct RunResult {
  int status = -1;  // exit status, or -1 when it did not exit normally
  std::string out;
};
// Runs a program to its end with standard output (and error) captured.
RunResult run(const std::vector<std::string>& argv);

std::string read_file(const fs::path& p);
void write_file(const fs::path& p, const std::string& data, fs::perms mode = fs::perms::owner_read | fs::perms::owner_write);

// A minisign key pair made with `minisign -G` in `dir`.
struct SigningKey {
  fs::path pub, sec;
  explicit SigningKey(const fs::path& dir);
  // The configuration's form: Base64 of the public-key file.
  std::string config() const;
  // Base64 of the signature file of `file`, with this trusted comment; `legacy` signs the file itself
  // ("Ed") instead of its BLAKE2b-512 digest ("ED").
  std::string sign(const fs::path& file, const std::string& trusted_comment, bool legacy = false) const;
};

// Archive entries for make_archive.py.
Json file_entry(const std::string& name, const std::string& data, int mode = 0644);
Json dir_entry(const std::string& name);
Json link_entry(const std::string& name, const std::string& target, bool hard = false);
void make_archive(const fs::path& out, const Json& entries);
// A complete app whose program writes "<version>" to the file named by $ZD_UPDATE_REPORT.
Json app_entries(const std::string& version, const std::string& app = "Zavik Deck.app");

// A fake bundle "<dir>/Zavik Deck.app" with Info.plist and the reporting program; answers its path.
fs::path make_bundle(const fs::path& dir, const std::string& version);

// Every path under `root` with its kind and content (links: their target), for "nothing changed".
std::map<std::string, std::string> snapshot(const fs::path& root);

// The loopback release server serving `root`; killed when dropped.
class ReleaseServer {
 public:
  explicit ReleaseServer(const fs::path& root);
  ~ReleaseServer();
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }
  std::vector<std::string> requests() const;

 private:
  fs::path root_;
  pid_t pid_ = -1;
  int port_ = 0;
};

// Writes a manifest offering `version` with the archive at `url` signed as `signature`.
void write_manifest(const fs::path& file, const std::string& version, const std::string& url,
                    const std::string& signature, const std::string& notes = "", const std::string& date = "");

bool wait_until(const std::function<bool()>& pred, std::chrono::milliseconds timeout = 20s);

}  // namespace zd::updates::test
