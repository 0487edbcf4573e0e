// The one failure type of every sync operation; text() is the sentence the user reads.
#pragma once
#include <cstdint>
#include <expected>
#include <string>
#include <variant>

#include "base/json.h"
#include "sync-proto/error.h"
#include "vault/error.h"

namespace zd::sync_client {

class SyncError {
 public:
  enum class Kind { Network, Server, NotAllowed, Message, Vault, KeyRotated };

  static SyncError network(std::string text) { return {Kind::Network, std::move(text)}; }
  static SyncError server(std::uint16_t status, std::string message) {
    SyncError e{Kind::Server, std::move(message)};
    e.status_ = status;
    return e;
  }
  static SyncError not_allowed() { return {Kind::NotAllowed, {}}; }
  static SyncError message(std::string sentence) { return {Kind::Message, std::move(sentence)}; }
  static SyncError vault(std::string text) { return {Kind::Vault, std::move(text)}; }
  static SyncError key_rotated(std::uint32_t epoch) {
    SyncError e{Kind::KeyRotated, {}};
    e.epoch_ = epoch;
    return e;
  }

  Kind kind() const { return kind_; }
  // The transport text, the server's message, the sentence or the wrapped vault text.
  const std::string& detail() const { return detail_; }
  std::uint16_t status() const { return status_; }
  std::uint32_t epoch() const { return epoch_; }
  std::string text() const;

 private:
  SyncError(Kind k, std::string d) : kind_(k), detail_(std::move(d)) {}
  Kind kind_;
  std::string detail_;
  std::uint16_t status_ = 0;
  std::uint32_t epoch_ = 0;
};

template <class T>
using SResult = std::expected<T, SyncError>;

inline std::unexpected<SyncError> fail(SyncError e) { return std::unexpected(std::move(e)); }

// Local storage failures, wrapped with their own text.
SyncError ve(const vault::VaultError& e);
SyncError ve(sync_proto::ProtoError e);
SyncError ve(const JsonError& e);

// A primitive's failure as a sentence of its own (randomness, malformed keys).
SyncError proto_message(sync_proto::ProtoError e);

}  // namespace zd::sync_client
