// Bytes that must not outlive their use: passphrases, passwords, codes and keys.
// The whole capacity is zeroed on release and before any reallocation; copies are explicit.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/bytes.h"

namespace zd {

class Secret {
 public:
  Secret() = default;
  explicit Secret(std::size_t size);                 // zero-filled
  explicit Secret(ByteView bytes);
  // Takes over the text and wipes the source string's buffer.
  static Secret take(std::string&& text);
  static Secret take(Bytes&& bytes);
  static Secret from(std::string_view text) { return Secret(as_bytes(text)); }

  Secret(const Secret&) = delete;
  Secret& operator=(const Secret&) = delete;
  Secret(Secret&& o) noexcept;
  Secret& operator=(Secret&& o) noexcept;
  ~Secret();

  Secret clone() const { return Secret(reveal()); }
  ByteView reveal() const { return {data_, size_}; }
  std::string_view reveal_text() const { return {reinterpret_cast<const char*>(data_), size_}; }
  std::uint8_t* data() { return data_; }
  std::size_t size() const { return size_; }
  std::size_t capacity() const { return cap_; }
  bool empty() const { return size_ == 0; }
  void append(ByteView more);
  void clear();  // zeroes and releases
  bool operator==(const Secret& o) const;

 private:
  void reserve(std::size_t n);
  std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t cap_ = 0;
};

// Overwrites a string's whole buffer, then empties it.
void wipe(std::string& s);
void wipe(Bytes& b);

}  // namespace zd
