#include "vault/error.h"

namespace zd::vault {

VaultError VaultError::unsupported_version(std::uint32_t v) {
  VaultError e(VaultErrc::UnsupportedVersion);
  e.version_ = v;
  return e;
}

VaultError VaultError::io(std::string system_text) {
  VaultError e(VaultErrc::Io);
  e.detail_ = std::move(system_text);
  return e;
}

VaultError VaultError::serialization(std::string json_text) {
  VaultError e(VaultErrc::Serialization);
  e.detail_ = std::move(json_text);
  return e;
}

std::string VaultError::text() const {
  switch (code_) {
    case VaultErrc::NotFound: return "vault does not exist";
    case VaultErrc::Exists: return "vault already exists";
    case VaultErrc::Locked: return "vault is locked";
    case VaultErrc::BadSecret: return "wrong passphrase or recovery key";
    case VaultErrc::ShortPassphrase:
      return "passphrase must be at least " + std::to_string(MIN_PASSPHRASE_CHARS) + " characters";
    case VaultErrc::Corrupt: return "vault file is corrupted or has been tampered with";
    case VaultErrc::UnsupportedVersion: return "unsupported vault format version " + std::to_string(version_);
    case VaultErrc::Io: return "io error: " + detail_;
    case VaultErrc::Serialization: return "serialization error: " + detail_;
    case VaultErrc::Crypto: return "crypto error";
  }
  return "crypto error";
}

}  // namespace zd::vault
