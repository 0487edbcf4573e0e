// The first pull of a new device: N records waiting on the sync server (the tests' fake server on
// loopback), pulled into an empty vault by one sync pass. Prints, per N, the bytes this process
// handed to write calls during the pass (the vault file writes, plus the requests), the final size
// of the vault file, their ratio, and the time. The writes should grow linearly with N: one write
// of the file per page of 500 records, not one per record.
//
// The normal build compiles it; ctest does not run it:
//   build/dev/libs/sync-client/sync_first_pull_bench [N ...]   (default 500 2000 10000)
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/base64.h"
#include "base/json.h"
#include "sync-client/client.h"
#include "sync-client/http.h"
#include "sync-client/identity.h"
#include "sync-client/pass.h"
#include "sync-client/vault_access.h"
#include "sync-proto/device_keys.h"
#include "vault/sealing.h"
#include "vault/vault.h"
#include "zd_paths.h"

extern char** environ;

using namespace zd;
using namespace zd::sync_client;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

namespace {

constexpr const char* PASSPHRASE = "benchmark passphrase";

// The fake sync server, started for the run and killed at its end.
class Server {
 public:
  explicit Server(const std::string& script) {
    int out[2];
    if (::pipe(out) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    std::vector<const char*> argv = {"/usr/bin/python3", script.c_str(), nullptr};
    int rc = posix_spawn(&pid_, argv[0], &fa, nullptr, const_cast<char* const*>(argv.data()), environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(out[1]);
    if (rc != 0) throw std::runtime_error("cannot start the fake server");
    std::string line;
    char c;
    while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
    ::close(out[0]);
    if (!line.starts_with("PORT ")) throw std::runtime_error("the fake server did not start");
    base_ = "http://127.0.0.1:" + line.substr(5);
  }
  ~Server() {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  const std::string& base() const { return base_; }

  Json control(const std::string& path, const Json& body) {
    std::string text = body.dump();
    auto req = build_request("POST", base_ + path, Bytes(text.begin(), text.end()), Signing{});
    if (!req) throw std::runtime_error(req.error().text());
    Agent agent;
    auto reply = agent.send(*req);
    if (!reply || reply->status != 200) throw std::runtime_error("control request failed: " + path);
    auto j = parse_strict(as_chars(reply->body));
    return j ? *j : Json();
  }

 private:
  pid_t pid_ = -1;
  std::string base_;
};

class OneVault final : public VaultAccess {
 public:
  explicit OneVault(vault::Vault& v) : v_(v) {}

 protected:
  SResult<void> enter(const std::function<void(vault::Vault&)>& op) override {
    std::lock_guard l(m_);
    op(v_);
    return {};
  }

 private:
  std::mutex m_;
  vault::Vault& v_;
};

// Bytes this process has handed to write calls so far.
std::uint64_t written() {
  std::ifstream io("/proc/self/io");
  std::string name;
  std::uint64_t value = 0;
  while (io >> name >> value)
    if (name == "wchar:") return value;
  return 0;
}

struct Figures {
  std::uint64_t pulled = 0, written = 0, file = 0;
  double seconds = 0;
};

Figures first_pull(const std::string& script, std::size_t n, const fs::path& dir) {
  Server server(script);
  std::array<std::uint8_t, 32> key{};
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i * 7 + 1);

  // What other devices uploaded: saved connections of a typical size, sealed under the key.
  Json records = Json::array();
  for (std::size_t i = 0; i < n; ++i) {
    char id[32];
    std::snprintf(id, sizeof id, "%024zx", i);
    Json rec = {{"name", "host " + std::to_string(i)}, {"host", "10.0.0." + std::to_string(i % 250)},
                {"user", "root"},  {"port", 22},
                {"auth", {{"type", "password"}, {"password", "secret " + std::to_string(i)}}}};
    auto blob = vault::seal_record(key, id, 1, "session", rec);
    if (!blob) throw std::runtime_error(blob.error().text());
    records.push_back({{"id", id}, {"rev", 1}, {"deleted", false}, {"nonce", blob->nonce}, {"ct", blob->ct}});
  }
  server.control("/_test/records", Json{{"records", records}});

  auto keys = sync_proto::DeviceKeys::generate();
  if (!keys) throw std::runtime_error("device keys");
  Json added = server.control("/_test/device", Json{{"name", "new"}, {"sign_pk", b64_encode(keys->sign_pk())},
                                                    {"seal_pk", b64_encode(keys->seal_pk())}});
  SyncState state;
  state.server = server.base();
  state.device_id = added.at("id").get<std::string>();
  state.account_id = added.at("account_id").get<std::string>();

  fs::path path = dir / ("vault-" + std::to_string(n) + ".json");
  auto created = vault::Vault::create_with_key(path, PASSPHRASE, Secret(ByteView(key.data(), key.size())));
  if (!created) throw std::runtime_error(created.error().text());
  OneVault access(created->vault);
  auto client = Client::make(state, std::move(*keys));
  if (!client) throw std::runtime_error(client.error().text());

  Figures f;
  std::uint64_t w0 = written();
  auto t0 = Clock::now();
  auto report = sync_once(*client, access, state);
  f.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  f.written = written() - w0;
  if (!report) throw std::runtime_error(report.error().text());
  f.pulled = report->pulled;
  f.file = fs::file_size(path);
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::size_t> sizes;
  for (int i = 1; i < argc; ++i) sizes.push_back(std::strtoul(argv[i], nullptr, 10));
  if (sizes.empty()) sizes = {500, 2'000, 10'000};
  const std::string script = std::string(ZD_SOURCE_DIR) + "/libs/sync-client/tests/fake_server.py";
  char tmpl[] = "/tmp/zd-sync-bench-XXXXXX";
  if (!::mkdtemp(tmpl)) return 1;
  fs::path dir = tmpl;
  int rc = 0;
  try {
    std::printf("%8s %8s %14s %14s %12s %10s %12s\n", "records", "pulled", "bytes written", "vault file",
                "written/file", "seconds", "bytes/record");
    for (std::size_t n : sizes) {
      Figures f = first_pull(script, n, dir);
      std::printf("%8zu %8llu %14llu %14llu %12.2f %10.2f %12.0f\n", n, static_cast<unsigned long long>(f.pulled),
                  static_cast<unsigned long long>(f.written), static_cast<unsigned long long>(f.file),
                  static_cast<double>(f.written) / static_cast<double>(f.file), f.seconds,
                  static_cast<double>(f.written) / static_cast<double>(n));
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    rc = 1;
  }
  fs::remove_all(dir);
  return rc;
}
