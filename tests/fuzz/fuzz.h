// What every harness shares: the libFuzzer entry point and a reader of choices from the input.
// Properties are checked with ZD_CHECK, which aborts: a finding under libFuzzer, a failed replay in
// the unit tests.
#pragma once
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/bytes.h"
#include "base/check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace zd::fuzz {

// Takes bytes off the front of the input for choices, leaving the rest as the text under test.
class Input {
 public:
  Input(const std::uint8_t* data, std::size_t size) : rest_(data, size) {}

  std::uint8_t byte() {
    if (rest_.empty()) return 0;
    std::uint8_t b = rest_.front();
    rest_ = rest_.subspan(1);
    return b;
  }
  ByteView bytes(std::size_t n) {
    n = std::min(n, rest_.size());
    ByteView out = rest_.first(n);
    rest_ = rest_.subspan(n);
    return out;
  }
  ByteView rest() const { return rest_; }
  std::string_view rest_text() const { return as_chars(rest_); }

 private:
  ByteView rest_;
};

}  // namespace zd::fuzz
