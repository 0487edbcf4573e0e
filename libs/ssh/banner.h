// The server identification a connection shows: printable characters only, at most 120 of them.
#pragma once
#include <string>
#include <string_view>

namespace zd::ssh {

// Invalid UTF-8 becomes U+FFFD; control characters and the invisible ones that reorder or split
// what a reader sees are dropped (shown_words).
std::string sanitize_banner(std::string_view identification);

// A line a peer printed, fit to be quoted in a sentence: its terminal escape sequences (colours,
// titles, charset switches) removed, then sanitised as a banner, without spaces around it.
std::string quotable_line(std::string_view line);

// ` (it said "…")` around a line quotable_line gave, or nothing when it is empty. Its own quote
// marks are written \x22 (quoted_words), so that the quote ends only where this ends it.
std::string it_said(std::string_view line);

// "SHA256:" and the unpadded standard Base64 of the SHA-256 of a public key blob.
std::string sha256_fingerprint(std::string_view key_blob);

}  // namespace zd::ssh
