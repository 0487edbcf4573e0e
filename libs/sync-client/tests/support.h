// What the sync tests share: the fake sync server on loopback, vaults under a chosen key with a
// cheap key derivation, and a vault access over one vault with its own mutex.
#pragma once
#include <gtest/gtest.h>

#include <array>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/base64.h"
#include "base/json.h"
#include "libs/term/tests/support.h"
#include "sync-client/http.h"
#include "sync-client/vault_access.h"
#include "sync-proto/device_keys.h"
#include "sync-proto/envelopes.h"
#include "vault/kdf.h"
#include "vault/sealing.h"
#include "vault/vault.h"
#include "zd_paths.h"

namespace zd::sync_client::testing {

using term::test::Process;
using term::test::TempDir;
using namespace std::chrono_literals;

inline std::string fake_server_script() { return std::string(ZD_SOURCE_DIR) + "/libs/sync-client/tests/fake_server.py"; }

class FakeServer {
 public:
  explicit FakeServer(std::vector<std::string> extra = {}) {
    std::vector<std::string> argv = {"/usr/bin/python3", fake_server_script()};
    argv.insert(argv.end(), extra.begin(), extra.end());
    proc_ = std::make_unique<Process>(argv, Process::Options{.pipe_stdout = true});
    std::string line;
    EXPECT_TRUE(proc_->wait_for_line([](const std::string& l) { return l.starts_with("PORT "); }, 30s, &line));
    port_ = static_cast<std::uint16_t>(std::stoi(line.substr(5)));
    scheme_ = extra.empty() || extra[0] != "--tls" ? "http" : "https";
  }

  std::uint16_t port() const { return port_; }
  std::string base() const { return scheme_ + "://127.0.0.1:" + std::to_string(port_); }

  // An unsigned request to the server's test controls.
  Json control(const std::string& path, const std::optional<Json>& body = Json::object()) {
    std::string text = body ? body->dump() : "";
    auto req = build_request(body ? "POST" : "GET", base() + path, to_bytes(text), Signing{});
    EXPECT_TRUE(req);
    Agent agent;
    auto reply = agent.send(*req);
    EXPECT_TRUE(reply) << (reply ? "" : reply.error().text());
    if (!reply) return Json();
    EXPECT_EQ(reply->status, 200) << as_chars(reply->body);
    auto j = parse_strict(as_chars(reply->body));
    return j ? *j : Json();
  }
  Json log() { return control("/_test/log", std::nullopt); }
  void clear_log() { control("/_test/log/clear"); }
  void faults(Json rules) { control("/_test/faults", Json{{"rules", std::move(rules)}}); }
  Json records() { return control("/_test/records", std::nullopt); }
  // Whether `keys` open the vault key of `epoch` from the envelope the key change left for `id`,
  // given the key it replaced.
  bool opens_key(std::uint32_t epoch, const std::string& id, const sync_proto::DeviceKeys& keys, ByteView before) {
    Json all = control("/_test/envelopes", std::nullopt);
    std::string e = std::to_string(epoch);
    if (!all.contains(e) || !all.at(e).contains(id)) return false;
    auto env = b64_decode(all.at(e).at(id).get<std::string>());
    if (!env) return false;
    auto key = sync_proto::open_rotation(keys.seal_secret(), before, epoch, id, *env);
    // A key of zeros tells a device it was removed: it opens nothing.
    return key && std::any_of(key->reveal().begin(), key->reveal().end(), [](std::uint8_t b) { return b != 0; });
  }
  // Registers a device as another device of the account would be; answers its id.
  std::string add_device(const std::string& name, const sync_proto::DeviceKeys& keys, bool via_recovery = false) {
    Json r = control("/_test/device", Json{{"name", name}, {"sign_pk", b64_encode(keys.sign_pk())},
                                           {"seal_pk", b64_encode(keys.seal_pk())}, {"via_recovery", via_recovery}});
    return r.value("id", "");
  }

 private:
  std::unique_ptr<Process> proc_;
  std::uint16_t port_ = 0;
  std::string scheme_;
};

// A vault file under `key`, its passphrase and recovery wraps at the cheapest cost.
inline void write_vault(const std::filesystem::path& path, ByteView key, std::string_view passphrase = "test passphrase") {
  const vault::KdfCost cheap{.m_kib = 64, .t = 1, .p = 1};
  vault::VaultFile f;
  auto pass = vault::wrap_vk(as_bytes(passphrase), key, vault::PASSPHRASE_LABEL, cheap);
  auto rec = vault::wrap_vk(as_bytes("test recovery"), key, vault::RECOVERY_LABEL, cheap);
  auto check = vault::make_check(key);
  ASSERT_TRUE(pass && rec && check);
  f.passphrase = *pass;
  f.recovery = *rec;
  f.check = *check;
  auto text = vault::serialize_vault_file(f);
  ASSERT_TRUE(text);
  std::ofstream(path) << *text;
}

inline std::array<std::uint8_t, 32> shared_key() {
  std::array<std::uint8_t, 32> k{};
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(i * 11 + 3);
  return k;
}

inline vault::Vault open_unlocked(const std::filesystem::path& path, ByteView key) {
  auto v = vault::Vault::open(path);
  EXPECT_TRUE(v) << v.error().text();
  auto ok = v->unlock_with_key(key);
  EXPECT_TRUE(ok);
  return std::move(*v);
}

// One device's vault for the library tests, behind its own mutex.
class TestVault final : public VaultAccess {
 public:
  explicit TestVault(const std::filesystem::path& path, ByteView key) {
    write_vault(path, key);
    v_ = std::make_unique<vault::Vault>(open_unlocked(path, key));
  }
  vault::Vault& raw() { return *v_; }
  bool reachable = true;

 protected:
  SResult<void> enter(const std::function<void(vault::Vault&)>& op) override {
    std::lock_guard l(m_);
    if (!reachable) return fail(SyncError::vault("the vault is locked"));
    op(*v_);
    return {};
  }

 private:
  std::mutex m_;
  std::unique_ptr<vault::Vault> v_;
};

}  // namespace zd::sync_client::testing
