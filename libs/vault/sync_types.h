// What device sync exchanges with the vault: sealed records exactly as stored, the outcome of
// taking one from elsewhere, and the records a key rotation moves to new ids.
#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "base/bytes.h"
#include "base/secret.h"
#include "vault/vault_file.h"

namespace zd::vault {

// One record or tombstone as uploaded and downloaded: never opened on the way.
struct SealedRecord {
  std::string id;
  std::uint64_t rev = 0;
  bool deleted = false;
  std::string nonce;
  std::string ct;
  bool operator==(const SealedRecord&) const = default;
};

enum class ApplyOutcome {
  Applied,  // stored and written
  Stale,    // the local copy is as new or newer; nothing changed
  Invalid,  // not genuine under the vault key, or revision out of range; nothing changed
};

// A record that a rotation moved to a new id (a "hostkey" record, whose blind id depends on the key).
struct Reid {
  std::string new_id;
  std::string old_id;
  std::uint64_t old_rev = 0;
  bool operator==(const Reid&) const = default;
};

struct RotatedRecords {
  std::map<std::string, Sealed> records;
  std::vector<Reid> moved;
};

// Ids (with their revisions) that exist elsewhere but are not carried over: they become tombstones.
using RotationExtras = std::vector<std::pair<std::string, std::uint64_t>>;

// Device-local entries (name, plaintext) to store under the new key in the same write as a rotation.
using LocalEntries = std::vector<std::pair<std::string, Secret>>;
// Given the moved records, answers the entries to store (device sync updates its progress here).
using LocalEntryStep = std::function<LocalEntries(const std::vector<Reid>&)>;

}  // namespace zd::vault
