// Shared by the vault tests: a private temporary folder, whole-file reads, and vaults whose wraps use
// the cheapest Argon2 cost the format allows, so that tests spend no time on 64 MiB derivations.
#pragma once
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <fstream>
#include <sstream>
#include <string>

#include "base/base64.h"
#include "base/check.h"
#include "base/hex.h"
#include "vault/kdf.h"
#include "vault/recovery.h"
#include "vault/sealing.h"
#include "vault/vault.h"

namespace zd::vault::testing {

namespace fs = std::filesystem;

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "zd-vault-XXXXXX").string();
    ZD_CHECK(::mkdtemp(tmpl.data()) != nullptr);
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }
  fs::path operator/(const std::string& name) const { return path_ / name; }

 private:
  fs::path path_;
};

inline std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void spit(const fs::path& p, std::string_view text) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
}

inline unsigned file_mode(const fs::path& p) {
  struct stat st {};
  ZD_CHECK(::stat(p.c_str(), &st) == 0);
  return st.st_mode & 0777;
}

constexpr KdfCost CHEAP{8, 1, 1};
constexpr std::string_view PASSPHRASE = "open sesame";

struct Cheap {
  Secret vk;
  std::string recovery;
};

// Writes a new vault file with cheap wraps and optionally a check value; answers its key and recovery text.
inline Cheap write_cheap_vault(const fs::path& path, bool with_check = true,
                               const std::function<void(VaultFile&, ByteView)>& extra = {}) {
  Cheap c{*rand_bytes(KEY_BYTES), *new_recovery_key()};
  VaultFile f;
  f.passphrase = *wrap_vk(as_bytes(PASSPHRASE), c.vk.reveal(), PASSPHRASE_LABEL, CHEAP);
  f.recovery = *wrap_vk(recovery_normalize(c.recovery).reveal(), c.vk.reveal(), RECOVERY_LABEL, CHEAP);
  if (with_check) f.check = *make_check(c.vk.reveal());
  if (extra) extra(f, c.vk.reveal());
  spit(path, *serialize_vault_file(f));
  return c;
}

inline Vault open_unlocked(const fs::path& path) {
  auto v = Vault::open(path);
  ZD_CHECK(v.has_value());
  ZD_CHECK(v->unlock(PASSPHRASE).has_value());
  return std::move(*v);
}

}  // namespace zd::vault::testing
