// Files received during a session: each grows in a hidden partial file beside its final place and
// gets its name only when every announced byte has arrived.
#pragma once
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/bytes.h"

namespace zd::remote_proto {

namespace files {

constexpr std::size_t NAME_LIMIT_BYTES = 200;
// Numbered copies "name (2).ext" up to this number, then one with the process id.
constexpr int LAST_COPY_NUMBER = 9'999;

// HOME's "Downloads" folder when it is one, else HOME itself; none without HOME.
std::optional<std::filesystem::path> downloads();
// The offered name without folders, control characters, ":" or leading dots, at most 200 bytes.
std::string safe_name(std::string_view offered);
// The folder joined with the name, or the first numbered copy of it that does not exist.
std::filesystem::path free_path(const std::filesystem::path& folder, std::string_view name);

}  // namespace files

// One file in transit; finish or cancel ends it. Destroyed otherwise it only closes the partial file.
class Incoming {
 public:
  static constexpr std::uint64_t SIZE_LIMIT_BYTES = 4'294'967'296;  // 4 GiB, inclusive

  static std::expected<Incoming, std::string> start(const std::filesystem::path& folder, std::string_view offered,
                                                    std::uint64_t size);
  // Answers the bytes written so far. More than announced is refused whole and written stays.
  std::expected<std::uint64_t, std::string> write(ByteView bytes);
  // Renames the partial file to the first free name at this moment; an incomplete file is removed.
  std::expected<std::filesystem::path, std::string> finish() &&;
  void cancel() &&;

  Incoming(Incoming&& o) noexcept;
  Incoming& operator=(Incoming&& o) noexcept;
  Incoming(const Incoming&) = delete;
  Incoming& operator=(const Incoming&) = delete;
  ~Incoming();

  const std::filesystem::path& final_path() const { return final_; }
  const std::filesystem::path& partial_path() const { return partial_; }
  std::uint64_t size() const { return size_; }
  std::uint64_t written() const { return written_; }

 private:
  Incoming(std::filesystem::path final_path, std::filesystem::path partial, std::uint64_t size, int fd)
      : final_(std::move(final_path)), partial_(std::move(partial)), size_(size), fd_(fd) {}
  void close_file();

  std::filesystem::path final_;
  std::filesystem::path partial_;
  std::uint64_t size_ = 0;
  std::uint64_t written_ = 0;
  int fd_ = -1;
};

}  // namespace zd::remote_proto
