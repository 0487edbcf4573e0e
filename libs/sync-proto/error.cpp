#include "sync-proto/error.h"

namespace zd::sync_proto {

std::string_view user_text(ProtoError e) {
  switch (e) {
    case ProtoError::NoRandomness:
      return "randomness unavailable";
    case ProtoError::Malformed:
      return "malformed key or signature";
    case ProtoError::BadSignature:
      return "bad signature";
    case ProtoError::DecryptionFailed:
      return "decryption failed";
    case ProtoError::CodeMismatch:
      return "the pairing code does not match";
  }
  return "malformed key or signature";
}

}  // namespace zd::sync_proto
