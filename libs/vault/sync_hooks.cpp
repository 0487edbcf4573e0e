// The vault's side of device sync: sealed records leave and arrive exactly as stored. A value from
// elsewhere is taken only when it is newer and opens under the vault key at its own id and revision.
#include "vault/sealing.h"
#include "vault/vault.h"

namespace zd::vault {
namespace {

bool genuine(ByteView vk, const SealedRecord& r) {
  if (r.deleted) return is_tombstone(vk, r.id, r.rev, r.nonce, r.ct);
  // Opening is not enough: a holder of the key can seal anything, and one value that is no record
  // would make every later listing of the vault fail.
  return open_record(vk, r.id, Sealed{r.rev, r.deleted, r.nonce, r.ct}).has_value();
}

}  // namespace

std::vector<SealedRecord> Vault::sealed_records() const {
  std::vector<SealedRecord> out;
  out.reserve(file_.records.size());
  for (const auto& [id, s] : file_.records) out.push_back({id, s.rev, s.deleted, s.nonce, s.ct});
  return out;
}

VResult<bool> Vault::is_genuine(const SealedRecord& r) const {
  auto key = unlocked_key();
  if (!key) return fail(key.error());
  return genuine(*key, r);
}

VResult<ApplyOutcome> Vault::apply_sealed(const SealedRecord& r) { return take_sealed(r, Take::Newer); }

VResult<ApplyOutcome> Vault::force_apply_sealed(const SealedRecord& r) { return take_sealed(r, Take::NotOlder); }

VResult<ApplyOutcome> Vault::replace_sealed(const SealedRecord& r) { return take_sealed(r, Take::Any); }

VResult<ApplyOutcome> Vault::take_sealed(const SealedRecord& r, Take take) {
  auto key = unlocked_key();
  if (!key) return fail(key.error());
  if (!rev_writable(r.rev)) return ApplyOutcome::Invalid;
  auto it = file_.records.find(r.id);
  if (it != file_.records.end()) {
    // A forced take (the other side won a conflict) also replaces an equal revision.
    bool older = take == Take::Newer ? r.rev <= it->second.rev : take == Take::NotOlder && r.rev < it->second.rev;
    if (older) return take == Take::Newer ? ApplyOutcome::Stale : ApplyOutcome::Invalid;
  }
  if (!genuine(*key, r)) return ApplyOutcome::Invalid;

  std::optional<Sealed> before;
  if (it != file_.records.end()) before = it->second;
  file_.records.insert_or_assign(r.id, Sealed{r.rev, r.deleted, r.nonce, r.ct});
  if (auto w = persist(); !w) {
    // Memory keeps mirroring the file.
    if (before)
      file_.records.insert_or_assign(r.id, std::move(*before));
    else
      file_.records.erase(r.id);
    return fail(w.error());
  }
  return ApplyOutcome::Applied;
}

VResult<Secret> Vault::key() const {
  auto key = unlocked_key();
  if (!key) return fail(key.error());
  return Secret(*key);
}

VResult<Secret> Vault::export_key() {
  auto key = unlocked_key();
  if (!key) return fail(key.error());
  if (!file_.check) {
    // Without a check value the exported key could not unlock this vault later.
    auto check = make_check(*key);
    if (!check) return fail(check.error());
    file_.check = std::move(*check);
    if (auto w = persist(); !w) {
      file_.check.reset();
      return fail(w.error());
    }
  }
  return Secret(*key);
}

}  // namespace zd::vault
