// The server identification a connection shows: printable characters only, at most 120 of them.
#pragma once
#include <string>
#include <string_view>

namespace zd::ssh {

// Invalid UTF-8 becomes U+FFFD; characters below U+0020 and from U+007F to U+009F are dropped.
std::string sanitize_banner(std::string_view identification);

// "SHA256:" and the unpadded standard Base64 of the SHA-256 of a public key blob.
std::string sha256_fingerprint(std::string_view key_blob);

}  // namespace zd::ssh
