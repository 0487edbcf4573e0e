// Vault speed: the passphrase unlock against the `argon2` command line deriving with the same
// parameters (64 MiB, 3 passes, 1 lane, 32 bytes) in the same run, and listing 10,000 records.
// The unlock is one Argon2id derivation plus opening the wrap, so the ratio shows what the vault
// adds to the hash. Ratios above 1 mean ours was faster.
//
// The normal build compiles it; ctest does not run it. Measure with the optimised build:
//   cmake --preset release && cmake --build build/release -j4 --target vault_bench
//   build/release/libs/vault/vault_bench [records, default 10000] [rounds, default 5]
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/base64.h"
#include "base/json.h"
#include "base/fsutil.h"
#include "vault/kdf.h"
#include "vault/sealing.h"
#include "vault/vault.h"

extern char** environ;

using namespace zd;
using namespace zd::vault;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

namespace {

constexpr const char* PASSPHRASE = "benchmark passphrase";

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// One run of the argon2 command line with the password on its standard input; answers seconds.
double argon2_cli(const std::string& salt, const Kdf& kdf) {
  int in[2];
  if (::pipe(in) != 0) throw std::runtime_error("pipe");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_addclose(&fa, in[1]);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  std::string t = std::to_string(kdf.t), k = std::to_string(kdf.m_kib), p = std::to_string(kdf.p);
  std::vector<const char*> argv = {"argon2", salt.c_str(), "-id", "-t", t.c_str(), "-k", k.c_str(),
                                   "-p",     p.c_str(),    "-l",  "32", "-r", nullptr};
  auto t0 = Clock::now();
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, "argon2", &fa, nullptr, const_cast<char* const*>(argv.data()), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(in[0]);
  if (rc != 0) throw std::runtime_error("cannot start argon2 (Debian package argon2)");
  std::string pw = PASSPHRASE;
  if (::write(in[1], pw.data(), pw.size()) != static_cast<ssize_t>(pw.size())) throw std::runtime_error("write");
  ::close(in[1]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  double s = seconds_since(t0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error("argon2 failed");
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t records = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 10'000;
  int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
  char tmpl[] = "/tmp/zd-vault-bench-XXXXXX";
  if (!::mkdtemp(tmpl)) return 1;
  fs::path dir = tmpl;
  try {
    fs::path path = dir / "vault.json";
    auto created = Vault::create(path, PASSPHRASE);
    if (!created) throw std::runtime_error(created.error().text());
    const Kdf& kdf = created->vault.file().passphrase.kdf;
    auto salt = b64_decode(kdf.salt);
    if (!salt) throw std::runtime_error("salt");
    // The command line takes the salt as text; ours is random bytes, so both hash a salt of the
    // same length, which is all the cost depends on.
    std::string cli_salt(salt->size(), 's');

    std::vector<double> ours, theirs;
    for (int i = 0; i < rounds; ++i) {
      auto v = Vault::open(path);
      if (!v) throw std::runtime_error(v.error().text());
      auto t0 = Clock::now();
      if (auto u = v->unlock(PASSPHRASE); !u) throw std::runtime_error(u.error().text());
      ours.push_back(seconds_since(t0));
      theirs.push_back(argon2_cli(cli_salt, kdf));
    }
    double o = median(ours), t = median(theirs);
    std::printf("unlock (Argon2id m=%u KiB t=%u p=%u): ours %.3f s, argon2 command line %.3f s, ratio %.2f\n",
                kdf.m_kib, kdf.t, kdf.p, o, t, t / o);

    // The records are sealed as put() seals them but written in one go: put() rewrites the whole
    // file each time, which is not what this measures.
    auto key = created->vault.key();
    if (!key) throw std::runtime_error(key.error().text());
    VaultFile f = created->vault.file();
    for (std::size_t i = 0; i < records; ++i) {
      Json rec = {{"name", "host " + std::to_string(i)}, {"host", "10.0.0." + std::to_string(i % 250)},
                  {"user", "root"},  {"port", 22},
                  {"auth", {{"type", "password"}, {"password", "secret " + std::to_string(i)}}}};
      char id[32];
      std::snprintf(id, sizeof id, "%024zx", i);
      auto blob = seal_record(key->reveal(), id, 1, "session", rec);
      if (!blob) throw std::runtime_error(blob.error().text());
      f.records[id] = Sealed{1, false, std::move(blob->nonce), std::move(blob->ct)};
    }
    auto text = serialize_vault_file(f);
    if (!text) throw std::runtime_error(text.error().text());
    fs::path big = dir / "big.json";
    if (auto w = write_secret_file(big, as_bytes(*text)); !w) throw std::runtime_error(w.error());
    auto opened = Vault::open(big);
    if (!opened) throw std::runtime_error(opened.error().text());
    auto t0 = Clock::now();
    if (auto u = opened->unlock_with_key(key->reveal()); !u) throw std::runtime_error(u.error().text());
    double open_s = seconds_since(t0);
    Vault& v = *opened;
    std::vector<double> lists;
    std::size_t listed = 0;
    for (int i = 0; i < rounds; ++i) {
      auto l0 = Clock::now();
      auto l = v.list("session");
      lists.push_back(seconds_since(l0));
      if (!l) throw std::runtime_error(l.error().text());
      listed = l->size();
    }
    std::printf("list of %zu records: %.3f s (median of %d); file of %.1f MB, unlocked by key in %.3f s\n", listed,
                median(lists), rounds, static_cast<double>(text->size()) / 1e6, open_s);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "vault_bench: %s\n", e.what());
    fs::remove_all(dir);
    return 1;
  }
  fs::remove_all(dir);
  return 0;
}
