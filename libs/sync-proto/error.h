// The one error type of the device-identity and envelope formats; its text is the user's sentence.
#pragma once
#include <string_view>

namespace zd::sync_proto {

enum class ProtoError {
  NoRandomness,
  Malformed,
  BadSignature,
  DecryptionFailed,
  CodeMismatch,
};

std::string_view user_text(ProtoError e);

}  // namespace zd::sync_proto
