// The open vault: the parsed "vault.json", where it lives, and the vault key while unlocked. Every
// change is written at once through a temporary file; a change whose write fails is undone in
// memory, so memory always mirrors the file. No locking inside: the owner serialises access.
#pragma once
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/json.h"
#include "base/secret.h"
#include "vault/error.h"
#include "vault/record.h"
#include "vault/sync_types.h"
#include "vault/vault_file.h"

namespace zd::vault {

// Revisions stop here; a write on a record already at this revision is refused as damage.
constexpr std::uint64_t REV_LIMIT = std::uint64_t{1} << 40;
// Whether a record stored at `rev` can take one more write (a put, a delete or a rotation). The
// same rule admits values pulled from elsewhere, so no pulled record can block a later rotation.
constexpr bool rev_writable(std::uint64_t rev) { return rev < REV_LIMIT; }

class Vault {
 public:
  struct Created;

  // Reads and checks the file; the result is locked.
  static VResult<Vault> open(std::filesystem::path path);
  // A new vault with a fresh key, written at once; answers it unlocked with its recovery key text.
  static VResult<Created> create(std::filesystem::path path, std::string_view passphrase);
  // The same around a key from elsewhere; `key` is zeroed on every path.
  static VResult<Created> create_with_key(std::filesystem::path path, std::string_view passphrase, Secret key);

  // A failed unlock leaves the earlier key state in place.
  VResult<void> unlock(std::string_view passphrase);
  VResult<void> unlock_with_recovery(std::string_view recovery_key);
  VResult<void> unlock_with_key(ByteView key);
  // Zeroes and drops the key; the document stays loaded.
  void lock();
  bool is_unlocked() const { return key_.has_value(); }

  // None for an absent id or a tombstone.
  VResult<std::optional<Record>> get(std::string_view id) const;
  // Live records of `kind` in id order; one damaged record of any kind fails the whole list.
  VResult<std::vector<Record>> list(std::string_view kind) const;
  // Answers the new revision.
  VResult<std::uint64_t> put(const std::string& id, std::string_view kind, const Json& data);
  // Leaves a sealed tombstone one revision higher; an absent id is no change.
  VResult<void> delete_record(const std::string& id);
  VResult<std::string> blind_id(std::string_view kind, std::string_view name) const;

  // Device-local entries: sealed under the vault key, never synchronised, no revisions.
  VResult<std::optional<Secret>> get_local(std::string_view name) const;
  VResult<void> put_local(const std::string& name, ByteView bytes);
  VResult<void> delete_local(const std::string& name);

  // Replaces the recovery wrap; only the new key text unlocks from then on.
  VResult<std::string> regenerate_recovery();
  // BadSecret unless the passphrase unwraps to the key held now.
  VResult<void> verify_passphrase(std::string_view passphrase) const;
  // Reseals tombstones that older versions stored with empty nonce and ct. Writes at most once.
  void upgrade_tombstones();

  VResult<void> persist() const;

  // Device sync and key rotation (sync_hooks.cpp, rotation.cpp).
  // Every record and tombstone as stored, in id order; works while locked.
  std::vector<SealedRecord> sealed_records() const;
  // Stores a newer genuine value from elsewhere; Stale when the local revision is as high or higher.
  VResult<ApplyOutcome> apply_sealed(const SealedRecord& r);
  // After a conflict: also takes an equal revision; every refusal is Invalid.
  VResult<ApplyOutcome> force_apply_sealed(const SealedRecord& r);
  // After a conflict found while pulling: takes a genuine value whatever the local revision.
  VResult<ApplyOutcome> replace_sealed(const SealedRecord& r);
  // Runs `op` with the file written once at its end instead of at each change it makes. When `op`
  // fails, or that one write fails, every change made inside is undone: memory mirrors the file.
  VResult<void> write_once(const std::function<VResult<void>(Vault&)>& op);
  VResult<bool> is_genuine(const SealedRecord& r) const;
  // A copy of the vault key; writes a check value first when the file has none.
  VResult<Secret> export_key();
  VResult<Secret> key() const;
  // Every record sealed again under `new_key`, one revision up; "hostkey" records move to their new
  // blind ids. The vault itself is not changed.
  VResult<RotatedRecords> rotated_records(ByteView new_key, const RotationExtras& extras) const;
  VResult<std::vector<SealedRecord>> rotation_snapshot(ByteView new_key, const RotationExtras& extras) const;
  // Re-keys the whole vault in one write after copying the old file aside; answers the new recovery
  // key. On any failure the vault (memory and file) stays as it was. `new_key` is zeroed.
  VResult<std::string> apply_rotation(std::string_view passphrase, Secret new_key, const LocalEntryStep& step);

  const std::filesystem::path& path() const { return path_; }
  const VaultFile& file() const { return file_; }

 private:
  Vault(std::filesystem::path path, VaultFile file) : path_(std::move(path)), file_(std::move(file)) {}
  VResult<ByteView> unlocked_key() const;
  enum class Take { Newer, NotOlder, Any };
  VResult<ApplyOutcome> take_sealed(const SealedRecord& r, Take take);
  void install_key(Secret key);
  // The revision a new write of `id` takes; Corrupt when the stored one is at the limit.
  VResult<std::uint64_t> next_rev(const std::string& id) const;
  enum class Replace { Yes, No };
  VResult<void> write(Replace replace) const;
  // Stores `value` (or removes the entry when none) and writes; puts the old entry back on failure.
  template <class Map>
  VResult<void> store_and_persist(Map& map, const std::string& key, std::optional<typename Map::mapped_type> value);

  std::filesystem::path path_;
  VaultFile file_;
  std::optional<Secret> key_;
  bool holding_writes_ = false;  // inside write_once
};

struct Vault::Created {
  Vault vault;
  std::string recovery_key;
};

}  // namespace zd::vault
