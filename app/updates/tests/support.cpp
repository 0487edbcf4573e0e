#include "app/updates/tests/support.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "app/updates/manifest.h"
#include "base/base64.h"
#include "zd_paths.h"

extern char** environ;

namespace zd::updates::test {

namespace {
const fs::path TESTS = fs::path(ZD_SOURCE_DIR) / "app" / "updates" / "tests";

pid_t spawn_piped(const std::vector<std::string>& argv, int& out_fd) {
  int p[2];
  if (pipe2(p, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, p[1], 1);
  posix_spawn_file_actions_adddup2(&fa, p[1], 2);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  std::vector<char*> args;
  std::vector<std::string> copy = argv;
  for (auto& a : copy) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  close(p[1]);
  if (rc != 0) {
    close(p[0]);
    throw std::runtime_error("could not start " + argv[0]);
  }
  out_fd = p[0];
  return pid;
}
}  // namespace

TempDir::TempDir() {
  char tmpl[] = "/tmp/zd-update-test-XXXXXX";
  if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp");
  path = fs::canonical(tmpl);
}
TempDir::~TempDir() {
  std::error_code ec;
  // Tests make folders read-only; give them back before removing.
  for (auto it = fs::recursive_directory_iterator(path, ec); !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
    if (it->is_directory(ec) && !it->is_symlink(ec)) fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
  fs::permissions(path, fs::perms::owner_all, fs::perm_options::add, ec);
  fs::remove_all(path, ec);
}

RunResult run(const std::vector<std::string>& argv) {
  int fd = -1;
  pid_t pid = spawn_piped(argv, fd);
  RunResult r;
  char buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) r.out.append(buf, static_cast<std::size_t>(n));
  close(fd);
  int status = 0;
  waitpid(pid, &status, 0);
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

std::string read_file(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

void write_file(const fs::path& p, const std::string& data, fs::perms mode) {
  fs::create_directories(p.parent_path());
  {
    std::ofstream f(p, std::ios::binary | std::ios::trunc);
    f << data;
  }
  fs::permissions(p, mode);
}

SigningKey::SigningKey(const fs::path& dir) : pub(dir / "release.pub"), sec(dir / "release.key") {
  fs::create_directories(dir);
  auto r = run({"minisign", "-G", "-W", "-p", pub.string(), "-s", sec.string()});
  if (r.status != 0) throw std::runtime_error("minisign -G: " + r.out);
}

std::string SigningKey::config() const { return b64_encode(as_bytes(read_file(pub))); }

std::string SigningKey::sign(const fs::path& file, const std::string& trusted_comment, bool legacy) const {
  fs::path sig = file.string() + ".minisig";
  std::vector<std::string> argv = {"minisign", "-S", "-s", sec.string(), "-m", file.string(), "-x", sig.string(),
                                   "-t", trusted_comment};
  if (legacy) argv.push_back("-l");
  auto r = run(argv);
  if (r.status != 0) throw std::runtime_error("minisign -S: " + r.out);
  return b64_encode(as_bytes(read_file(sig)));
}

Json file_entry(const std::string& name, const std::string& data, int mode) {
  return Json{{"name", name}, {"type", "file"}, {"data", data}, {"mode", mode}};
}
Json dir_entry(const std::string& name) { return Json{{"name", name}, {"type", "dir"}}; }
Json link_entry(const std::string& name, const std::string& target, bool hard) {
  return Json{{"name", name}, {"type", hard ? "hardlink" : "symlink"}, {"target", target}};
}

void make_archive(const fs::path& out, const Json& entries) {
  fs::path spec = out.string() + ".json";
  write_file(spec, entries.dump());
  auto r = run({"python3", (TESTS / "make_archive.py").string(), out.string(), spec.string()});
  fs::remove(spec);
  if (r.status != 0) throw std::runtime_error("make_archive: " + r.out);
}

Json app_entries(const std::string& version, const std::string& app) {
  return Json::array({dir_entry(app), dir_entry(app + "/Contents"), dir_entry(app + "/Contents/MacOS"),
                      file_entry(app + "/Contents/Info.plist", "<plist><string>" + version + "</string></plist>\n"),
                      file_entry(app + "/Contents/MacOS/zavikterm",
                                 "#!/bin/sh\necho " + version + " > \"$ZD_UPDATE_REPORT\"\n", 0755)});
}

fs::path make_bundle(const fs::path& dir, const std::string& version) {
  fs::path app = dir / "Zavik Deck.app";
  write_file(app / "Contents" / "Info.plist", "<plist><string>" + version + "</string></plist>\n");
  write_file(app / "Contents" / "MacOS" / "zavikterm", "#!/bin/sh\necho " + version + " > \"$ZD_UPDATE_REPORT\"\n",
             fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                 fs::perms::others_exec);
  return app;
}

std::map<std::string, std::string> snapshot(const fs::path& root) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    std::string rel = fs::relative(it->path(), root).string();
    if (it->is_symlink(ec))
      out[rel] = "link:" + fs::read_symlink(it->path(), ec).string();
    else if (it->is_directory(ec))
      out[rel] = "dir";
    else
      out[rel] = "file:" + read_file(it->path());
  }
  return out;
}

ReleaseServer::ReleaseServer(const fs::path& root) : root_(root) {
  int fd = -1;
  pid_ = spawn_piped({"python3", (TESTS / "release_server.py").string(), root.string()}, fd);
  std::string line;
  char c;
  while (read(fd, &c, 1) == 1 && c != '\n') line += c;
  close(fd);
  port_ = line.empty() ? 0 : std::stoi(line);
  if (!port_) throw std::runtime_error("the release server did not start");
}

ReleaseServer::~ReleaseServer() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
}

std::vector<std::string> ReleaseServer::requests() const {
  std::vector<std::string> out;
  std::istringstream in(read_file(root_ / "requests.log"));
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

void write_manifest(const fs::path& file, const std::string& version, const std::string& url,
                    const std::string& signature, const std::string& notes, const std::string& date) {
  Json m{{"version", version}, {"platforms", {{std::string(platform_key()), {{"url", url}, {"signature", signature}}}}}};
  if (!notes.empty()) m["notes"] = notes;
  if (!date.empty()) m["pub_date"] = date;
  write_file(file, m.dump());
}

bool wait_until(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
  auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return pred();
}

}  // namespace zd::updates::test
