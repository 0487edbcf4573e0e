// Vault-key rotation: every record and local entry sealed again under a new key, both wraps and the
// check value made anew, and "hostkey" records moved to the blind ids the new key gives them.
// The new document is built aside; the file on disk is either the old vault or the rotated one.
#include <cerrno>
#include <map>
#include <optional>
#include <system_error>
#include <vector>

#include "base/fsutil.h"
#include "base/json.h"
#include "base/unicode.h"
#include "vault/kdf.h"
#include "vault/recovery.h"
#include "vault/sealing.h"
#include "vault/vault.h"

namespace zd::vault {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view HOSTKEY_KIND = "hostkey";

// Where the previous file is kept while a rotation is written: "vault.json" -> "vault.json.pre-rotation".
fs::path pre_rotation_path(const fs::path& vault) {
  return fs::path(vault).replace_extension("json.pre-rotation");
}

// The natural name of a "hostkey" record, "host:port" with the host lower-cased, which its blind id is
// made from; none when the record is of another kind or its host or port is not of the expected type.
std::optional<std::string> hostkey_name(const Record& rec) {
  if (rec.kind != HOSTKEY_KIND || !rec.data.is_object()) return std::nullopt;
  const Json* host = json::member(rec.data, "host");
  const Json* port = json::member(rec.data, "port");
  if (!host || !host->is_string() || !port) return std::nullopt;
  auto port_num = json::as_unsigned(*port, UINT64_MAX);
  if (!port_num) return std::nullopt;
  return unicode::to_lower(host->get<std::string>()) + ":" + std::to_string(*port_num);
}

// Copies the file as it is now beside it. The copy is written as a new private file and renamed into
// place, so it is never readable by others, even for a moment, and a link at its name is replaced,
// not followed.
VResult<void> keep_pre_rotation_copy(const fs::path& vault) {
  std::error_code ec;
  if (!fs::is_regular_file(vault, ec)) return {};
  auto text = read_file_text(vault);
  if (!text) return fail(text.error() == VaultErrc::NotFound ? VaultError::io(os_error_text(ENOENT)) : text.error());
  fs::path copy = pre_rotation_path(vault);
  if (auto w = write_secret_file(copy, as_bytes(*text)); !w) return fail(VaultError::io(w.error()));
  fs::permissions(copy, fs::perms::owner_read | fs::perms::owner_write, ec);  // best effort
  return {};
}

VResult<Sealed> tombstone_at(ByteView key, const std::string& id, std::uint64_t rev) {
  auto t = seal_tombstone(key, id, rev);
  if (!t) return fail(t.error());
  return Sealed{rev, true, std::move(t->nonce), std::move(t->ct)};
}

VResult<Sealed> record_at(ByteView key, const std::string& id, std::uint64_t rev, const Record& rec) {
  auto b = seal_record(key, id, rev, rec.kind, rec.data);
  if (!b) return fail(b.error());
  return Sealed{rev, false, std::move(b->nonce), std::move(b->ct)};
}

}  // namespace

VResult<RotatedRecords> Vault::rotated_records(ByteView new_key, const RotationExtras& extras) const {
  auto key = unlocked_key();
  if (!key) return fail(key.error());
  // First open every live record and find where each host key goes under the new key.
  struct Item {
    const std::string& id;
    const Sealed& s;
    std::optional<Record> rec;
    std::string moves_to;
  };
  std::vector<Item> items;
  // A new id can take only one record. Should two name the same host and port, the one found under
  // today's blind id moves (else the first in id order); the other keeps its own id, so nothing is
  // lost. A new id that is already taken moves nothing onto it.
  std::map<std::string, const std::string*> mover;
  for (const auto& [id, s] : file_.records) {
    if (!rev_writable(s.rev)) return fail(VaultErrc::Corrupt);
    Item item{id, s, std::nullopt, {}};
    if (!s.deleted) {
      auto rec = open_record(*key, id, s);
      if (!rec) return fail(rec.error());
      if (auto name = hostkey_name(*rec)) {
        std::string to = blind_id_with(new_key, HOSTKEY_KIND, *name);
        if (to != id && !file_.records.contains(to)) {
          auto [it, first] = mover.try_emplace(to, &id);
          if (!first && id == blind_id_with(*key, HOSTKEY_KIND, *name)) it->second = &id;
          item.moves_to = std::move(to);
        }
      }
      item.rec = std::move(*rec);
    }
    items.push_back(std::move(item));
  }

  RotatedRecords out;
  auto put = [&out](const std::string& id, VResult<Sealed> s) -> VResult<void> {
    if (!s) return fail(s.error());
    out.records.insert_or_assign(id, std::move(*s));
    return {};
  };
  for (const auto& [id, s, rec, to] : items) {
    if (s.deleted) {
      if (auto r = put(id, tombstone_at(new_key, id, s.rev + 1)); !r) return fail(r.error());
    } else if (!to.empty() && mover.at(to) == &id) {
      if (auto r = put(to, record_at(new_key, to, 1, *rec)); !r) return fail(r.error());
      if (auto r = put(id, tombstone_at(new_key, id, s.rev + 1)); !r) return fail(r.error());
      out.moved.push_back({to, id, s.rev});
    } else {
      if (auto r = put(id, record_at(new_key, id, s.rev + 1, *rec)); !r) return fail(r.error());
    }
  }
  for (const auto& [id, rev] : extras) {
    if (out.records.contains(id)) continue;
    if (!rev_writable(rev)) return fail(VaultErrc::Corrupt);
    if (auto r = put(id, tombstone_at(new_key, id, rev + 1)); !r) return fail(r.error());
  }
  return out;
}

VResult<std::vector<SealedRecord>> Vault::rotation_snapshot(ByteView new_key,
                                                            const RotationExtras& extras) const {
  auto rotated = rotated_records(new_key, extras);
  if (!rotated) return fail(rotated.error());
  std::vector<SealedRecord> out;
  out.reserve(rotated->records.size());
  for (auto& [id, s] : rotated->records)
    out.push_back({id, s.rev, s.deleted, std::move(s.nonce), std::move(s.ct)});
  return out;
}

VResult<std::string> Vault::apply_rotation(std::string_view passphrase, Secret new_key,
                                           const LocalEntryStep& step) {
  if (auto ok = verify_passphrase(passphrase); !ok) return fail(ok.error());
  ByteView key = key_->reveal();
  ByteView k = new_key.reveal();

  auto rotated = rotated_records(k, {});
  if (!rotated) return fail(rotated.error());
  VaultFile next;
  next.records = std::move(rotated->records);
  for (const auto& [name, blob] : file_.local) {
    auto plain = open_sealed(key, local_label(name), blob.nonce, blob.ct);
    if (!plain) return fail(VaultErrc::Corrupt);
    auto sealed = seal(k, local_label(name), plain->reveal());
    if (!sealed) return fail(sealed.error());
    next.local.insert_or_assign(name, std::move(*sealed));
  }
  if (step) {
    for (auto& [name, plain] : step(rotated->moved)) {
      auto sealed = seal(k, local_label(name), plain.reveal());
      if (!sealed) return fail(sealed.error());
      next.local.insert_or_assign(name, std::move(*sealed));
    }
  }
  auto recovery = new_recovery_key();
  if (!recovery) return fail(recovery.error());
  auto pass_wrap = wrap_vk(as_bytes(passphrase), k, PASSPHRASE_LABEL);
  if (!pass_wrap) return fail(pass_wrap.error());
  auto rec_wrap = wrap_vk(recovery_normalize(*recovery).reveal(), k, RECOVERY_LABEL);
  if (!rec_wrap) return fail(rec_wrap.error());
  auto check = make_check(k);
  if (!check) return fail(check.error());
  next.passphrase = std::move(*pass_wrap);
  next.recovery = std::move(*rec_wrap);
  next.check = std::move(*check);

  if (auto copied = keep_pre_rotation_copy(path_); !copied) return fail(copied.error());

  VaultFile before = std::exchange(file_, std::move(next));
  Secret old_key = std::move(*key_);
  key_.emplace(std::move(new_key));
  if (auto w = persist(); !w) {
    file_ = std::move(before);
    key_.emplace(std::move(old_key));  // zeroes the new key
    return fail(w.error());
  }
  return std::move(*recovery);
}

}  // namespace zd::vault
