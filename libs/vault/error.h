// The vault's one error type. Its text() is the sentence the user sees, word for word.
#pragma once
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace zd::vault {

enum class VaultErrc {
  NotFound,
  Exists,
  Locked,
  BadSecret,
  ShortPassphrase,
  Corrupt,
  UnsupportedVersion,
  Io,
  Serialization,
  Crypto,
};

// A passphrase shorter than this (in Unicode scalar values) is refused when a vault is created.
constexpr std::size_t MIN_PASSPHRASE_CHARS = 8;

class VaultError {
 public:
  VaultError(VaultErrc code) : code_(code) {}  // NOLINT: a bare code converts on return
  static VaultError unsupported_version(std::uint32_t v);
  static VaultError io(std::string system_text);
  static VaultError serialization(std::string json_text);

  VaultErrc code() const { return code_; }
  std::string text() const;
  bool operator==(VaultErrc c) const { return code_ == c; }

 private:
  VaultErrc code_;
  std::uint32_t version_ = 0;
  std::string detail_;
};

template <class T>
using VResult = std::expected<T, VaultError>;

inline std::unexpected<VaultError> fail(VaultError e) { return std::unexpected(std::move(e)); }

}  // namespace zd::vault
