// Folder listings: MLSD facts and the two LIST forms (Unix "ls -l" and DOS/Windows), each line turned
// into an Entry, and the order the file browser shows.
#pragma once
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zd::ftp {

// One remote folder entry; the same fields as an SFTP listing's entry.
struct Entry {
  std::string name;
  std::string kind;  // "dir", "file", "symlink" or "other"
  std::uint64_t size = 0;
  std::optional<std::uint32_t> mtime;  // seconds since the epoch; none before 1970 or unknown
  std::uint32_t mode = 0;              // the twelve permission bits (with set-uid, set-gid, sticky)
  std::string perms;                   // "drwxr-x---", or empty for an MLSD line without a mode
  std::optional<std::string> user, group;  // numeric ids in decimal
  bool is_link = false;
  bool operator==(const Entry&) const = default;
};

// What a parser read off one line.
struct Parsed {
  std::string name;
  enum class Kind { Dir, File, Link, Other } kind = Kind::File;
  std::uint64_t size = 0;
  std::optional<std::int64_t> mtime;  // seconds since the epoch, may be negative
  std::optional<std::uint32_t> mode;  // twelve bits
  std::optional<std::uint32_t> uid, gid;
};

// `now` decides the year of a Unix line that gives only month, day and time.
std::optional<Parsed> parse_mlsd(std::string_view line);
std::optional<Parsed> parse_unix(std::string_view line, std::time_t now);
std::optional<Parsed> parse_dos(std::string_view line);

Entry to_entry(const Parsed& p, bool from_mlsd);

// Every line of a listing body (CRLF or LF) through the parsers; lines none accepts are skipped,
// "." and ".." dropped; folders first, then by lower-cased name, stable. `lists_itself` learns
// whether a folder line named "." was among them.
std::vector<Entry> parse_listing(std::string_view body, bool mlsd, std::time_t now, bool* lists_itself = nullptr);
void list_order(std::vector<Entry>& entries);

// "d", "l" or "-", then rwx three times with "-" for each missing bit.
std::string perm_string(std::uint32_t mode, bool is_dir, bool is_link);

}  // namespace zd::ftp
