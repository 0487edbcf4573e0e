#include "vault/vault_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "base/fsutil.h"
#include "base/json.h"

namespace zd::vault {

namespace {

// Every reader fails with nullopt; the caller turns that into Corrupt.
std::optional<Kdf> read_kdf(const Json& j) {
  if (!j.is_object()) return std::nullopt;
  auto alg = json::get_string(j, "alg");
  auto m = json::get_u32(j, "m_kib");
  auto t = json::get_u32(j, "t");
  auto p = json::get_u32(j, "p");
  auto salt = json::get_string(j, "salt");
  if (!alg || !m || !t || !p || !salt) return std::nullopt;
  return Kdf{std::move(*alg), *m, *t, *p, std::move(*salt)};
}

std::optional<Wrapped> read_wrapped(const Json* j) {
  if (!j || !j->is_object()) return std::nullopt;
  const Json* kdf_j = json::member(*j, "kdf");
  auto kdf = kdf_j ? read_kdf(*kdf_j) : std::nullopt;
  auto nonce = json::get_string(*j, "nonce");
  auto ct = json::get_string(*j, "ct");
  if (!kdf || !nonce || !ct) return std::nullopt;
  return Wrapped{std::move(*kdf), std::move(*nonce), std::move(*ct)};
}

std::optional<CheckBlob> read_blob(const Json& j) {
  if (!j.is_object()) return std::nullopt;
  auto nonce = json::get_string(j, "nonce");
  auto ct = json::get_string(j, "ct");
  if (!nonce || !ct) return std::nullopt;
  return CheckBlob{std::move(*nonce), std::move(*ct)};
}

std::optional<Sealed> read_sealed(const Json& j) {
  if (!j.is_object()) return std::nullopt;
  auto rev = json::get_u64(j, "rev");
  auto nonce = json::get_string(j, "nonce");
  auto ct = json::get_string(j, "ct");
  if (!rev || !nonce || !ct) return std::nullopt;
  bool deleted = false;
  if (json::member(j, "deleted")) {
    auto d = json::get_bool(j, "deleted");
    if (!d) return std::nullopt;
    deleted = *d;
  }
  return Sealed{*rev, deleted, std::move(*nonce), std::move(*ct)};
}

OJson write_blob(const CheckBlob& b) {
  OJson j = OJson::object();
  j["nonce"] = b.nonce;
  j["ct"] = b.ct;
  return j;
}

OJson write_wrapped(const Wrapped& w) {
  OJson kdf = OJson::object();
  kdf["alg"] = w.kdf.alg;
  kdf["m_kib"] = w.kdf.m_kib;
  kdf["t"] = w.kdf.t;
  kdf["p"] = w.kdf.p;
  kdf["salt"] = w.kdf.salt;
  OJson j = OJson::object();
  j["kdf"] = std::move(kdf);
  j["nonce"] = w.nonce;
  j["ct"] = w.ct;
  return j;
}

}  // namespace

VResult<VaultFile> parse_vault_file(std::string_view text) {
  auto doc = parse_strict(text);
  if (!doc || !doc->is_object()) return fail(VaultErrc::Corrupt);
  const Json& j = *doc;
  VaultFile f;
  auto v = json::get_u32(j, "v");
  auto pass = read_wrapped(json::member(j, "passphrase"));
  auto rec = read_wrapped(json::member(j, "recovery"));
  const Json* records = json::member(j, "records");
  if (!v || !pass || !rec || !records || !records->is_object()) return fail(VaultErrc::Corrupt);
  f.v = *v;
  f.passphrase = std::move(*pass);
  f.recovery = std::move(*rec);
  // An absent or null "check" means the vault has no check value yet.
  if (const Json* c = json::member(j, "check"); c && !c->is_null()) {
    auto blob = read_blob(*c);
    if (!blob) return fail(VaultErrc::Corrupt);
    f.check = std::move(*blob);
  }
  if (const Json* local = json::member(j, "local")) {
    if (!local->is_object()) return fail(VaultErrc::Corrupt);
    for (const auto& [name, entry] : local->items()) {
      auto blob = read_blob(entry);
      if (!blob) return fail(VaultErrc::Corrupt);
      f.local.emplace(name, std::move(*blob));
    }
  }
  for (const auto& [id, entry] : records->items()) {
    auto s = read_sealed(entry);
    if (!s) return fail(VaultErrc::Corrupt);
    f.records.emplace(id, std::move(*s));
  }
  if (f.v != FORMAT_VERSION) return fail(VaultError::unsupported_version(f.v));
  return f;
}

VResult<std::string> serialize_vault_file(const VaultFile& f) {
  OJson j = OJson::object();
  j["v"] = f.v;
  j["passphrase"] = write_wrapped(f.passphrase);
  j["recovery"] = write_wrapped(f.recovery);
  if (f.check) j["check"] = write_blob(*f.check);
  if (!f.local.empty()) {
    OJson local = OJson::object();
    for (const auto& [name, blob] : f.local) local[name] = write_blob(blob);
    j["local"] = std::move(local);
  }
  OJson records = OJson::object();
  for (const auto& [id, s] : f.records) {
    OJson r = OJson::object();
    r["rev"] = s.rev;
    r["deleted"] = s.deleted;
    r["nonce"] = s.nonce;
    r["ct"] = s.ct;
    records[id] = std::move(r);
  }
  j["records"] = std::move(records);
  try {
    return j.dump(2);
  } catch (const OJson::exception& e) {  // a name or id that is not valid UTF-8
    return fail(VaultError::serialization(e.what()));
  }
}

constexpr std::size_t READ_CHUNK_BYTES = 64 * 1024;

VResult<std::string> read_file_text(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return fail(VaultErrc::NotFound);
    return fail(VaultError::io(os_error_text(errno)));
  }
  std::string text;
  char buf[READ_CHUNK_BYTES];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      return fail(VaultError::io(os_error_text(err)));
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return text;
}

}  // namespace zd::vault
