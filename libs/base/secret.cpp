#include "base/secret.h"

#include <sodium.h>

#include <cstring>
#include <new>

namespace zd {

Secret::Secret(std::size_t size) {
  reserve(size);
  if (size) std::memset(data_, 0, size);
  size_ = size;
}

Secret::Secret(ByteView bytes) {
  reserve(bytes.size());
  if (!bytes.empty()) std::memcpy(data_, bytes.data(), bytes.size());
  size_ = bytes.size();
}

Secret Secret::take(std::string&& text) {
  Secret s(as_bytes(text));
  wipe(text);
  return s;
}

Secret Secret::take(Bytes&& bytes) {
  Secret s{ByteView(bytes)};
  wipe(bytes);
  return s;
}

Secret::Secret(Secret&& o) noexcept : data_(o.data_), size_(o.size_), cap_(o.cap_) {
  o.data_ = nullptr;
  o.size_ = o.cap_ = 0;
}

Secret& Secret::operator=(Secret&& o) noexcept {
  if (this != &o) {
    clear();
    data_ = o.data_;
    size_ = o.size_;
    cap_ = o.cap_;
    o.data_ = nullptr;
    o.size_ = o.cap_ = 0;
  }
  return *this;
}

Secret::~Secret() { clear(); }

void Secret::reserve(std::size_t n) {
  if (n <= cap_) return;
  auto* fresh = static_cast<std::uint8_t*>(::operator new(n));
  if (size_) std::memcpy(fresh, data_, size_);
  if (data_) {
    sodium_memzero(data_, cap_);
    ::operator delete(data_);
  }
  data_ = fresh;
  cap_ = n;
}

void Secret::append(ByteView more) {
  if (more.empty()) return;
  if (size_ + more.size() > cap_) reserve(std::max(cap_ * 2, size_ + more.size()));
  std::memcpy(data_ + size_, more.data(), more.size());
  size_ += more.size();
}

void Secret::clear() {
  if (data_) {
    sodium_memzero(data_, cap_);
    ::operator delete(data_);
  }
  data_ = nullptr;
  size_ = cap_ = 0;
}

bool Secret::operator==(const Secret& o) const {
  return size_ == o.size_ && (size_ == 0 || sodium_memcmp(data_, o.data_, size_) == 0);
}

void wipe(std::string& s) {
  if (s.capacity()) sodium_memzero(s.data(), s.capacity());
  s.clear();
}

void wipe(Bytes& b) {
  if (b.capacity()) sodium_memzero(b.data(), b.capacity());
  b.clear();
}

}  // namespace zd
