// The SFTP version 3 wire format: packet numbers, attribute sets, and a builder and a bounds-checked
// reader for packet bodies. No I/O here; the session on the connection's I/O thread frames and
// sends what this builds.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"

namespace zd::ssh::sftp {

enum : std::uint8_t {
  FXP_INIT = 1,
  FXP_VERSION = 2,
  FXP_OPEN = 3,
  FXP_CLOSE = 4,
  FXP_READ = 5,
  FXP_WRITE = 6,
  FXP_LSTAT = 7,
  FXP_FSTAT = 8,
  FXP_SETSTAT = 9,
  FXP_OPENDIR = 11,
  FXP_READDIR = 12,
  FXP_REMOVE = 13,
  FXP_MKDIR = 14,
  FXP_RMDIR = 15,
  FXP_REALPATH = 16,
  FXP_STAT = 17,
  FXP_RENAME = 18,
  FXP_STATUS = 101,
  FXP_HANDLE = 102,
  FXP_DATA = 103,
  FXP_NAME = 104,
  FXP_ATTRS = 105,
  FXP_EXTENDED = 200,
  FXP_EXTENDED_REPLY = 201,
};

enum : std::uint32_t {
  FX_OK = 0,
  FX_EOF = 1,
  FX_NO_SUCH_FILE = 2,
  FX_PERMISSION_DENIED = 3,
  FX_FAILURE = 4,
  FX_BAD_MESSAGE = 5,
  FX_NO_CONNECTION = 6,
  FX_CONNECTION_LOST = 7,
  FX_OP_UNSUPPORTED = 8,
};

enum : std::uint32_t {
  FXF_READ = 0x01,
  FXF_WRITE = 0x02,
  FXF_APPEND = 0x04,
  FXF_CREAT = 0x08,
  FXF_TRUNC = 0x10,
  FXF_EXCL = 0x20,
};

enum : std::uint32_t {
  ATTR_SIZE = 0x01,
  ATTR_UIDGID = 0x02,
  ATTR_PERMISSIONS = 0x04,
  ATTR_ACMODTIME = 0x08,
  ATTR_EXTENDED = 0x80000000,
};

constexpr std::uint32_t PROTOCOL_VERSION = 3;
constexpr std::uint32_t TYPE_MASK = 0170000;
constexpr std::uint32_t TYPE_FILE = 0100000;
constexpr std::uint32_t TYPE_DIR = 0040000;
constexpr std::uint32_t TYPE_LINK = 0120000;

struct Attrs {
  std::optional<std::uint64_t> size;
  std::optional<std::uint32_t> uid, gid;
  std::optional<std::uint32_t> permissions;
  std::optional<std::uint32_t> atime, mtime;

  // The type bits, 0 when no permissions were sent.
  std::uint32_t type() const { return permissions ? *permissions & TYPE_MASK : 0; }
  bool is_dir() const { return type() == TYPE_DIR; }
};

// One packet body under construction: type, then fields. `finish` prepends the length.
class Writer {
 public:
  explicit Writer(std::uint8_t type) {
    buf_.resize(4);
    u8(type);
  }
  Writer& u8(std::uint8_t v) {
    buf_.push_back(v);
    return *this;
  }
  Writer& u32(std::uint32_t v);
  Writer& u64(std::uint64_t v);
  Writer& str(std::string_view s) { return bytes(as_bytes(s)); }
  Writer& bytes(ByteView b);
  Writer& attrs(const Attrs& a);
  Bytes finish();

 private:
  Bytes buf_;
};

// Reads a packet body; every read fails (nullopt) past the end instead of reading out of bounds.
class Reader {
 public:
  explicit Reader(ByteView b) : b_(b) {}
  std::optional<std::uint8_t> u8();
  std::optional<std::uint32_t> u32();
  std::optional<std::uint64_t> u64();
  std::optional<std::string> str();
  // A string field without copying it; valid while the packet lives.
  std::optional<ByteView> view();
  std::optional<Attrs> attrs();
  bool at_end() const { return pos_ == b_.size(); }

 private:
  ByteView b_;
  std::size_t pos_ = 0;
};

// The server's sentence for a status (without controls or invisible characters, bounded), or a
// standard one when it sent none.
std::string status_text(std::uint32_t code, std::string_view message);

}  // namespace zd::ssh::sftp
