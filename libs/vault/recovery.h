// Recovery keys: 160 random bits shown once as eight dash-separated groups of Base32, and the
// normalisation that lets the user type them back in any case, with or without spacing.
#pragma once
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/secret.h"
#include "vault/error.h"

namespace zd::vault {

constexpr std::size_t RECOVERY_KEY_BYTES = 20;

// "ABCD-EFGH-..." (39 characters) from 20 bytes.
std::string recovery_encode(ByteView raw);
// A fresh recovery key text from the system random source; Crypto when it fails.
VResult<std::string> new_recovery_key();
// Drops White_Space and "-", upper-cases ASCII letters, keeps everything else.
Secret recovery_normalize(std::string_view text);

}  // namespace zd::vault
