// Texts the user reads and types: the pairing code (10 bytes, "XXXX-XXXX-XXXX-XXXX") and the sync
// recovery key (20 bytes, "SYNC-" and eight groups of four), both RFC 4648 Base32.
// Each has its own forgiving parser; the two differ on purpose in what they skip.
#pragma once
#include <expected>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/secret.h"
#include "sync-proto/error.h"

namespace zd::sync_proto {

std::string format_pairing_secret(ByteView secret);
// Skips "-" and spaces only, accepts lower case; anything else, or not 16 characters, is CodeMismatch.
std::expected<Secret, ProtoError> parse_pairing_secret(std::string_view text);

std::string format_recovery_key(ByteView secret);
// Skips tabs, line breaks, spaces and "-", accepts lower case and an optional "SYNC" prefix;
// anything else, or not 32 characters, is Malformed.
std::expected<Secret, ProtoError> parse_recovery_key(std::string_view text);

}  // namespace zd::sync_proto
