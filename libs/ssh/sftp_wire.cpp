#include "ssh/sftp_wire.h"

#include "base/peer_words.h"
#include "base/unicode.h"

namespace zd::ssh::sftp {

Writer& Writer::u32(std::uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) buf_.push_back(static_cast<std::uint8_t>(v >> s));
  return *this;
}

Writer& Writer::u64(std::uint64_t v) {
  u32(static_cast<std::uint32_t>(v >> 32));
  return u32(static_cast<std::uint32_t>(v));
}

Writer& Writer::bytes(ByteView b) {
  u32(static_cast<std::uint32_t>(b.size()));
  buf_.insert(buf_.end(), b.begin(), b.end());
  return *this;
}

Writer& Writer::attrs(const Attrs& a) {
  std::uint32_t flags = 0;
  if (a.size) flags |= ATTR_SIZE;
  if (a.uid && a.gid) flags |= ATTR_UIDGID;
  if (a.permissions) flags |= ATTR_PERMISSIONS;
  if (a.atime && a.mtime) flags |= ATTR_ACMODTIME;
  u32(flags);
  if (flags & ATTR_SIZE) u64(*a.size);
  if (flags & ATTR_UIDGID) u32(*a.uid).u32(*a.gid);
  if (flags & ATTR_PERMISSIONS) u32(*a.permissions);
  if (flags & ATTR_ACMODTIME) u32(*a.atime).u32(*a.mtime);
  return *this;
}

Bytes Writer::finish() {
  auto n = static_cast<std::uint32_t>(buf_.size() - 4);
  for (int i = 0; i < 4; ++i) buf_[i] = static_cast<std::uint8_t>(n >> (24 - 8 * i));
  return std::move(buf_);
}

std::optional<std::uint8_t> Reader::u8() {
  if (b_.size() - pos_ < 1) return std::nullopt;
  return b_[pos_++];
}

std::optional<std::uint32_t> Reader::u32() {
  if (b_.size() - pos_ < 4) return std::nullopt;
  std::uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v = (v << 8) | b_[pos_++];
  return v;
}

std::optional<std::uint64_t> Reader::u64() {
  auto hi = u32();
  auto lo = u32();
  if (!hi || !lo) return std::nullopt;
  return (std::uint64_t{*hi} << 32) | *lo;
}

std::optional<ByteView> Reader::view() {
  auto n = u32();
  if (!n || b_.size() - pos_ < *n) return std::nullopt;
  ByteView v = b_.subspan(pos_, *n);
  pos_ += *n;
  return v;
}

std::optional<std::string> Reader::str() {
  auto v = view();
  if (!v) return std::nullopt;
  return std::string(as_chars(*v));
}

std::optional<Attrs> Reader::attrs() {
  auto flags = u32();
  if (!flags) return std::nullopt;
  Attrs a;
  if (*flags & ATTR_SIZE) {
    if (!(a.size = u64())) return std::nullopt;
  }
  if (*flags & ATTR_UIDGID) {
    if (!(a.uid = u32()) || !(a.gid = u32())) return std::nullopt;
  }
  if (*flags & ATTR_PERMISSIONS) {
    if (!(a.permissions = u32())) return std::nullopt;
  }
  if (*flags & ATTR_ACMODTIME) {
    if (!(a.atime = u32()) || !(a.mtime = u32())) return std::nullopt;
  }
  if (*flags & ATTR_EXTENDED) {
    auto count = u32();
    if (!count) return std::nullopt;
    for (std::uint32_t i = 0; i < *count; ++i)
      if (!view() || !view()) return std::nullopt;
  }
  return a;
}

std::string status_text(std::uint32_t code, std::string_view message) {
  // Shown in our sentences: the server's words without what would move, hide or run over them.
  constexpr std::size_t MAX_CHARS = 200;
  std::string said(unicode::trim(shown_words(message, MAX_CHARS, Controls::AsSpace)));
  if (!said.empty()) return said;
  switch (code) {
    case FX_OK:
      return "success";
    case FX_EOF:
      return "end of file";
    case FX_NO_SUCH_FILE:
      return "no such file";
    case FX_PERMISSION_DENIED:
      return "permission denied";
    case FX_BAD_MESSAGE:
      return "bad message";
    case FX_NO_CONNECTION:
      return "no connection";
    case FX_CONNECTION_LOST:
      return "connection lost";
    case FX_OP_UNSUPPORTED:
      return "operation unsupported";
    default:
      return "failure";
  }
}

}  // namespace zd::ssh::sftp
