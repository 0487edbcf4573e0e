// The pairing code and the sync recovery key as typed: each parser accepts a text exactly when the
// characters left after its own skipping spell a whole code in the Base32 alphabet, and a printed
// code always parses back to its bytes.
#include <string>

#include "sync-proto/codes.h"
#include "tests/fuzz/fuzz.h"

namespace {

using namespace zd;
using namespace zd::sync_proto;

std::string kept(std::string_view text, std::string_view skipped) {
  std::string out;
  for (char c : text) {
    if (skipped.find(c) != std::string_view::npos) continue;
    out += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
  }
  return out;
}

bool base32_chars(std::string_view s, std::size_t n) {
  if (s.size() != n) return false;
  for (char c : s)
    if (!((c >= 'A' && c <= 'Z') || (c >= '2' && c <= '7'))) return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text = as_chars({data, size});

  auto pairing = parse_pairing_secret(text);
  ZD_CHECK(pairing.has_value() == base32_chars(kept(text, std::string_view("- ", 2)), 16));
  if (pairing) {
    ZD_CHECK(kept(format_pairing_secret(pairing->reveal()), "-") == kept(text, std::string_view("- ", 2)));
  } else {
    ZD_CHECK(pairing.error() == ProtoError::CodeMismatch);
  }

  std::string key_chars = kept(text, std::string_view("\t\n\r -", 5));
  if (key_chars.size() == 36 && key_chars.starts_with("SYNC")) key_chars.erase(0, 4);
  auto recovery = parse_recovery_key(text);
  ZD_CHECK(recovery.has_value() == base32_chars(key_chars, 32));
  if (recovery) {
    std::string printed = format_recovery_key(recovery->reveal());
    ZD_CHECK(printed.size() == 44 && kept(printed, "-") == "SYNC" + key_chars);
  } else {
    ZD_CHECK(recovery.error() == ProtoError::Malformed);
  }

  if (size >= 20) {
    auto back = parse_recovery_key(format_recovery_key({data, 20}));
    ZD_CHECK(back && Bytes(back->reveal().begin(), back->reveal().end()) == Bytes(data, data + 20));
  }
  if (size >= 10) {
    auto back = parse_pairing_secret(format_pairing_secret({data, 10}));
    ZD_CHECK(back && Bytes(back->reveal().begin(), back->reveal().end()) == Bytes(data, data + 10));
  }
  return 0;
}
