// Hexadecimal decoding: accepted text is the encoding of its bytes up to letter case, and every byte
// string survives encoding and decoding.
#include "base/hex.h"
#include "tests/fuzz/fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zd;
  std::string_view text = as_chars({data, size});
  if (auto decoded = hex_decode(text)) {
    std::string lower(text);
    for (char& c : lower)
      if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
    ZD_CHECK(hex_encode(*decoded) == lower);
  }
  auto back = hex_decode(hex_encode({data, size}));
  ZD_CHECK(back && *back == Bytes(data, data + size));
  return 0;
}
