// The failure of the remote-desktop wire formats: a wrapped primitive failure or one of our own
// kinds. text() is the sentence the user sees, word for word.
#pragma once
#include <expected>
#include <string_view>

#include "sync-proto/error.h"

namespace zd::remote_proto {

using sync_proto::ProtoError;

enum class RemoteErrc {
  Proto,         // the wrapped ProtoError speaks
  NotForMe,
  Clock,
  Malformed,
  BadId,
  BadCode,
  CodeMismatch,
};

class RemoteError {
 public:
  RemoteError(RemoteErrc code) : code_(code) {}                     // NOLINT: a bare kind converts
  RemoteError(ProtoError e) : code_(RemoteErrc::Proto), proto_(e) {}  // NOLINT: so does a primitive's

  RemoteErrc code() const { return code_; }
  ProtoError proto() const { return proto_; }
  std::string_view text() const;
  bool operator==(RemoteErrc c) const { return code_ == c; }

 private:
  RemoteErrc code_;
  ProtoError proto_ = ProtoError::Malformed;
};

template <class T>
using RResult = std::expected<T, RemoteError>;

inline std::unexpected<RemoteError> fail(RemoteError e) { return std::unexpected(e); }

}  // namespace zd::remote_proto
