#include "sync-client/error.h"

namespace zd::sync_client {

std::string SyncError::text() const {
  switch (kind_) {
    case Kind::Network: return "network error: " + detail_;
    case Kind::Server: return "server said " + std::to_string(status_) + ": " + detail_;
    case Kind::NotAllowed: return "this device is not allowed (revoked, unknown, or its clock is wrong)";
    case Kind::Message: return detail_;
    case Kind::Vault: return "vault error: " + detail_;
    case Kind::KeyRotated:
      return "another device replaced the vault key: enter your passphrase to switch to the new one";
  }
  return detail_;
}

SyncError ve(const vault::VaultError& e) { return SyncError::vault(e.text()); }
SyncError ve(sync_proto::ProtoError e) { return SyncError::vault(std::string(sync_proto::user_text(e))); }
SyncError ve(const JsonError& e) { return SyncError::vault(e.message); }

SyncError proto_message(sync_proto::ProtoError e) {
  return SyncError::message(std::string(sync_proto::user_text(e)));
}

}  // namespace zd::sync_client
