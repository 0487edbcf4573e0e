#include "vault/vault.h"

#include <cerrno>
#include <system_error>

#include "base/fsutil.h"
#include "base/unicode.h"
#include "vault/kdf.h"
#include "vault/recovery.h"
#include "vault/sealing.h"

namespace zd::vault {

namespace fs = std::filesystem;


VResult<Vault> Vault::open(fs::path path) {
  auto text = read_file_text(path);
  if (!text) return fail(text.error());
  auto file = parse_vault_file(*text);
  if (!file) return fail(file.error());
  return Vault(std::move(path), std::move(*file));
}

VResult<Vault::Created> Vault::create(fs::path path, std::string_view passphrase) {
  auto key = rand_bytes(KEY_BYTES);
  if (!key) return fail(key.error());
  return create_with_key(std::move(path), passphrase, std::move(*key));
}

VResult<Vault::Created> Vault::create_with_key(fs::path path, std::string_view passphrase, Secret key) {
  std::error_code ec;
  // Checked early so that no key derivation is paid for nothing; the write below decides.
  if (fs::exists(fs::symlink_status(path, ec))) return fail(VaultErrc::Exists);
  if (unicode::char_count(passphrase) < MIN_PASSPHRASE_CHARS) return fail(VaultErrc::ShortPassphrase);
  auto recovery = new_recovery_key();
  if (!recovery) return fail(recovery.error());
  VaultFile file;
  auto pass_wrap = wrap_vk(as_bytes(passphrase), key.reveal(), PASSPHRASE_LABEL);
  if (!pass_wrap) return fail(pass_wrap.error());
  auto rec_wrap = wrap_vk(recovery_normalize(*recovery).reveal(), key.reveal(), RECOVERY_LABEL);
  if (!rec_wrap) return fail(rec_wrap.error());
  auto check = make_check(key.reveal());
  if (!check) return fail(check.error());
  file.passphrase = std::move(*pass_wrap);
  file.recovery = std::move(*rec_wrap);
  file.check = std::move(*check);
  Vault v(std::move(path), std::move(file));
  v.key_.emplace(std::move(key));
  if (auto w = v.write(Replace::No); !w) return fail(w.error());
  return Created{std::move(v), std::move(*recovery)};
}

VResult<ByteView> Vault::unlocked_key() const {
  if (!key_) return fail(VaultErrc::Locked);
  return key_->reveal();
}

void Vault::install_key(Secret key) {
  key_.reset();  // zeroes the earlier key
  key_.emplace(std::move(key));
  upgrade_tombstones();
}

VResult<void> Vault::unlock(std::string_view passphrase) {
  auto vk = unwrap_vk(as_bytes(passphrase), file_.passphrase, PASSPHRASE_LABEL);
  if (!vk) return fail(vk.error());
  install_key(std::move(*vk));
  return {};
}

VResult<void> Vault::unlock_with_recovery(std::string_view recovery_key) {
  auto vk = unwrap_vk(recovery_normalize(recovery_key).reveal(), file_.recovery, RECOVERY_LABEL);
  if (!vk) return fail(vk.error());
  install_key(std::move(*vk));
  return {};
}

VResult<void> Vault::unlock_with_key(ByteView key) {
  if (!file_.check) return fail(VaultErrc::BadSecret);
  auto ok = check_matches(key, *file_.check);
  if (!ok) return fail(ok.error());
  if (!*ok) return fail(VaultErrc::BadSecret);
  install_key(Secret(key));
  return {};
}

void Vault::lock() { key_.reset(); }

void Vault::upgrade_tombstones() {
  if (!key_) return;
  std::vector<std::pair<std::string, Sealed>> before;
  bool sealed_all = true;
  for (auto& [id, s] : file_.records) {
    if (!s.deleted || (!s.nonce.empty() && !s.ct.empty()) || !rev_writable(s.rev)) continue;
    auto blob = seal_tombstone(key_->reveal(), id, s.rev + 1);
    if (!blob) {
      sealed_all = false;
      break;
    }
    before.emplace_back(id, s);
    s = Sealed{s.rev + 1, true, std::move(blob->nonce), std::move(blob->ct)};
  }
  if (before.empty()) return;
  if (sealed_all && persist()) return;
  // The unlock stands either way; what could not be written is tried again at the next unlock.
  for (auto& [id, s] : before) file_.records[id] = std::move(s);
}

VResult<std::uint64_t> Vault::next_rev(const std::string& id) const {
  auto it = file_.records.find(id);
  if (it == file_.records.end()) return 1;
  if (!rev_writable(it->second.rev)) return fail(VaultErrc::Corrupt);
  return it->second.rev + 1;
}

template <class Map>
VResult<void> Vault::store_and_persist(Map& map, const std::string& key,
                                       std::optional<typename Map::mapped_type> value) {
  auto put_back = [&map, &key](std::optional<typename Map::mapped_type> v) {
    if (v)
      map.insert_or_assign(key, std::move(*v));
    else
      map.erase(key);
  };
  std::optional<typename Map::mapped_type> old;
  if (auto it = map.find(key); it != map.end()) old = it->second;
  put_back(std::move(value));
  auto w = persist();
  if (!w) put_back(std::move(old));
  return w;
}

VResult<std::optional<Record>> Vault::get(std::string_view id) const {
  auto key = unlocked_key();
  if (!key) return fail(key.error());
  auto it = file_.records.find(std::string(id));
  if (it == file_.records.end() || it->second.deleted) return std::optional<Record>{};
  auto rec = open_record(*key, id, it->second);
  if (!rec) return fail(rec.error());
  return std::optional<Record>(std::move(*rec));
}

VResult<std::vector<Record>> Vault::list(std::string_view kind) const {
  auto key = unlocked_key();
  if (!key) return fail(key.error());
  std::vector<Record> out;
  for (const auto& [id, s] : file_.records) {
    if (s.deleted) continue;
    auto rec = open_record(*key, id, s);
    if (!rec) return fail(rec.error());
    if (rec->kind == kind) out.push_back(std::move(*rec));
  }
  return out;
}

VResult<std::uint64_t> Vault::put(const std::string& id, std::string_view kind, const Json& data) {
  auto key = unlocked_key();
  if (!key) return fail(key.error());
  auto rev = next_rev(id);
  if (!rev) return fail(rev.error());
  auto blob = seal_record(*key, id, *rev, kind, data);
  if (!blob) return fail(blob.error());
  auto w = store_and_persist(file_.records, id, Sealed{*rev, false, std::move(blob->nonce), std::move(blob->ct)});
  if (!w) return fail(w.error());
  return *rev;
}

VResult<void> Vault::delete_record(const std::string& id) {
  auto key = unlocked_key();
  if (!key) return fail(key.error());
  if (!file_.records.contains(id)) return {};
  auto rev = next_rev(id);
  if (!rev) return fail(rev.error());
  auto blob = seal_tombstone(*key, id, *rev);
  if (!blob) return fail(blob.error());
  return store_and_persist(file_.records, id, Sealed{*rev, true, std::move(blob->nonce), std::move(blob->ct)});
}

VResult<std::string> Vault::blind_id(std::string_view kind, std::string_view name) const {
  auto key = unlocked_key();
  if (!key) return fail(key.error());
  return blind_id_with(*key, kind, name);
}

VResult<std::optional<Secret>> Vault::get_local(std::string_view name) const {
  auto key = unlocked_key();
  if (!key) return fail(key.error());
  auto it = file_.local.find(std::string(name));
  if (it == file_.local.end()) return std::optional<Secret>{};
  auto plain = open_sealed(*key, local_label(name), it->second.nonce, it->second.ct);
  if (!plain) return fail(VaultErrc::Corrupt);
  return std::optional<Secret>(std::move(*plain));
}

VResult<void> Vault::put_local(const std::string& name, ByteView bytes) {
  auto key = unlocked_key();
  if (!key) return fail(key.error());
  auto blob = seal(*key, local_label(name), bytes);
  if (!blob) return fail(blob.error());
  return store_and_persist(file_.local, name, std::move(*blob));
}

VResult<void> Vault::delete_local(const std::string& name) {
  auto key = unlocked_key();
  if (!key) return fail(key.error());
  return store_and_persist(file_.local, name, std::nullopt);
}

VResult<std::string> Vault::regenerate_recovery() {
  auto key = unlocked_key();
  if (!key) return fail(key.error());
  auto text = new_recovery_key();
  if (!text) return fail(text.error());
  auto wrap = wrap_vk(recovery_normalize(*text).reveal(), *key, RECOVERY_LABEL);
  if (!wrap) return fail(wrap.error());
  Wrapped old = std::exchange(file_.recovery, std::move(*wrap));
  if (auto w = persist(); !w) {
    file_.recovery = std::move(old);
    return fail(w.error());
  }
  return std::move(*text);
}

VResult<void> Vault::verify_passphrase(std::string_view passphrase) const {
  auto key = unlocked_key();
  if (!key) return fail(key.error());
  auto vk = unwrap_vk(as_bytes(passphrase), file_.passphrase, PASSPHRASE_LABEL);
  if (!vk) return fail(vk.error());
  if (!(*vk == *key_)) return fail(VaultErrc::BadSecret);
  return {};
}

VResult<void> Vault::persist() const {
  if (holding_writes_) return {};
  return write(Replace::Yes);
}

VResult<void> Vault::write_once(const std::function<VResult<void>(Vault&)>& op) {
  if (holding_writes_) return op(*this);
  VaultFile before = file_;
  holding_writes_ = true;
  VResult<void> done;
  try {
    done = op(*this);
  } catch (...) {
    holding_writes_ = false;
    file_ = std::move(before);
    throw;
  }
  holding_writes_ = false;
  if (done) done = persist();
  if (!done) file_ = std::move(before);
  return done;
}

VResult<void> Vault::write(Replace replace) const {
  fs::path tmp = path_;
  tmp.replace_extension("tmp");
  if (path_.has_parent_path()) {
    std::error_code ec;
    fs::create_directories(path_.parent_path(), ec);
    if (ec) return fail(VaultError::io(os_error_text(ec.value())));
  }
  auto text = serialize_vault_file(file_);
  if (!text) return fail(text.error());
  if (replace == Replace::Yes) {
    auto w = write_secret_file(path_, as_bytes(*text), tmp);
    if (!w) return fail(VaultError::io(w.error()));
    return {};
  }
  // A new vault never replaces a file that appeared meanwhile: that one's recovery key is the
  // one its creator was shown.
  auto w = create_secret_file(path_, as_bytes(*text), tmp);
  if (!w) return fail(w.error().err == EEXIST ? VaultError(VaultErrc::Exists) : VaultError::io(w.error().message));
  return {};
}

}  // namespace zd::vault
