// Base32 decoding accepts only the canonical text, unpadded or with exactly the padding that
// completes the last group, and every byte string survives encoding and decoding either way.
#include "base/base32.h"
#include "tests/fuzz/fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zd;
  std::string_view text = as_chars({data, size});
  if (auto decoded = b32_decode(text)) {
    bool padded = text.find('=') != std::string_view::npos;
    ZD_CHECK(b32_encode(*decoded, padded) == text);
  }
  for (bool pad : {false, true}) {
    auto back = b32_decode(b32_encode({data, size}, pad));
    ZD_CHECK(back && *back == Bytes(data, data + size));
  }
  return 0;
}
