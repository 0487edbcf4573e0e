// Base64 decoding is canonical: any text it accepts is exactly what encoding its bytes gives, and
// every byte string survives encoding and decoding.
#include "base/base64.h"
#include "tests/fuzz/fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zd;
  std::string_view text = as_chars({data, size});
  if (auto decoded = b64_decode(text)) ZD_CHECK(b64_encode(*decoded) == text);
  auto back = b64_decode(b64_encode({data, size}));
  ZD_CHECK(back && *back == Bytes(data, data + size));
  return 0;
}
